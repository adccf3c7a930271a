#!/bin/bash
# Runs in the guest for static-feasibility.sh, as root, from the test disk
# (its directory is $1): installs the snap quollex-static and runs its cases,
# as root and as uid 1000, with marks in the kernel log around each. Writes
# into out/: cases.txt (the cases in order), cases/<case>.out and .status,
# sandbox.txt (snapd's view of the sandbox).
set -u
disk=$1
out=$disk/out
snap=quollex-static
shm=/dev/shm/snap.$snap.x
mkdir -p "$out/cases"
mark() { echo "quollex-mark: $*" >/dev/kmsg; }
echo 0 >/proc/sys/kernel/printk_ratelimit

snap wait system seed.loaded
snap debug sandbox-features >"$out/sandbox.txt" 2>&1
mark "install"
snap install --dangerous "$disk/$snap.snap" || exit 1
useradd -m -u 1000 quollex-user
cd /tmp || exit 1

# run_case CASE USER COMMAND...: COMMAND as USER (root or quollex-user).
run_case() {
  local name=$1 user=$2
  shift 2
  echo "$name" >>"$out/cases.txt"
  mark "begin $name"
  if [ "$user" = root ]; then
    timeout 300 "$@" >"$out/cases/$name.out" 2>&1
  else
    timeout 300 runuser -u "$user" -- "$@" >"$out/cases/$name.out" 2>&1
  fi
  echo $? >"$out/cases/$name.status"
  sleep 0.5
  mark "end $name"
}

# shellcheck disable=SC2016 # the commands are the snap's shell's
for user in root quollex-user; do
  rm -f "$shm" /dev/shm/x
  run_case "busybox-bare-$user" "$user" snap run $snap.bare busybox sh -c \
    'echo hello >/dev/shm/x && echo wrote'
  run_case "busybox-sh-$user" "$user" snap run $snap.load busybox sh -c \
    'echo hello >/dev/shm/x && read line </dev/shm/x && echo "read back: $line"'
  run_case "busybox-cat-$user" "$user" snap run $snap.load busybox cat /dev/shm/x
  run_case "busybox-ls-$user" "$user" snap run $snap.load busybox ls -l /dev/shm
  run_case "busybox-exec-$user" "$user" snap run $snap.load busybox sh -c '(cat /dev/shm/x)'
  run_case "busybox-subshell-$user" "$user" snap run $snap.load busybox sh -c \
    '(read line </dev/shm/x; echo "subshell read: $line"); echo "subshell status $?"'
  rm -f "$shm"
  run_case "go-bare-$user" "$user" snap run $snap.bare static-go
  run_case "go-load-$user" "$user" snap run $snap.load static-go
  rm -f "$shm"
  run_case "go-exec-$user" "$user" snap run $snap.load static-go exec
  ls -la /dev/shm >"$out/cases/shm-after-$user.txt" 2>&1
done
# Signals meeting a call the supervisor holds (100 ms, between its open and
# the hand-over), with the filter's wait killable and not.
rm -f "$shm"
run_case go-signals-killable root env QUOLLEX_LOAD_HOLD_MS=100 \
  snap run $snap.load static-go signals
rm -f "$shm"
run_case go-signals-interruptible root env QUOLLEX_LOAD_HOLD_MS=100 QUOLLEX_LOAD_INTERRUPTIBLE=1 \
  snap run $snap.load static-go signals
rm -f "$shm"
exit 0
