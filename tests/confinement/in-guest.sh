#!/bin/bash
# Runs in the guest, as root, from the test disk (its directory is $1):
# installs the snap quollex-confined and runs the clients as its apps: each
# once through the launcher (the app "run", command-chain), once without the
# libraries ("bare"), some also with LD_PRELOAD set by the app ("env"), the
# programs that live in /dev/shm also as uid 1000; then the probe. Writes
# into out/ on the disk:
#   cases/<case>.out, cases/<case>.status   each case's output and exit status
#   cases/<case>.labels                     the AppArmor labels of the snap's
#                                           processes seen while it ran
#   probe.out                               the probe's lines
#   profile-shm.txt, confinement.txt        the generated profile's /dev/shm
#                                           rules, snapd's view of AppArmor
#   snapd-journal.txt, install-tasks.txt    snapd's log, its steps installing
#                                           the snap
# and marks in the kernel log ("quollex-mark: ...") between which the host
# finds each case's AppArmor lines. Judging is the host's: verdict.sh, and
# check-host.sh, which runs each case again under quollex-check there.
set -u
disk=$1
out=$disk/out
snap=quollex-confined
mkdir -p "$out/cases"

mark() { echo "quollex-mark: $*" >/dev/kmsg; }
# Every denial is to be seen: no rate limit on the kernel's messages.
echo 0 >/proc/sys/kernel/printk_ratelimit

snap wait system seed.loaded
snap debug confinement >"$out/confinement.txt" 2>&1
snap debug sandbox-features >>"$out/confinement.txt" 2>&1
mark "install"
if ! snap install --dangerous "$disk/$snap.snap"; then
  echo "cannot install $snap"
  exit 1
fi
snap tasks --abs-time --last=install >"$out/install-tasks.txt" 2>&1
grep -h '/dev/shm\|/{dev,run}/shm' /var/lib/snapd/apparmor/profiles/snap.$snap.run \
  >"$out/profile-shm.txt" || true

# The apps run from a directory their profile allows.
cd /tmp || exit 1

# run_case CASE COMMAND: COMMAND (a shell command) with the snap's processes'
# labels sampled from outside while it runs (the profile does not let an app
# read its own).
run_case() {
  local name=$1 command=$2 pid
  mark "begin $name"
  timeout 240 bash -c "$command" >"$out/cases/$name.out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    grep -h "^snap\.$snap\." /proc/[0-9]*/attr/current 2>/dev/null
    sleep 0.2
  done | sort -u >"$out/cases/$name.labels"
  wait "$pid"
  echo $? >"$out/cases/$name.status"
  # The kernel's audit lines may trail the process a little.
  sleep 0.5
  mark "end $name"
}

# The cases: the clients (bin/client's names; dds is its publisher and
# subscriber at once; inotify is inotifywait on /dev/shm), each run by the
# app of one variant.
clients="jobs mp-sem mp-shm mp-heap boost-sem boost-shm dds inotify"
# LD_PRELOAD set by the app: the C program, Python and C++ ones.
env_clients="jobs mp-heap boost-shm"
command_of() {
  local client=$1 app=$snap.$2
  if [ "$client" = dds ]; then
    echo "snap run $app dds-sub & sub=\$!; snap run $app dds-pub; pub=\$?;" \
      "wait \$sub; sub=\$?; echo pub \$pub sub \$sub; [ \$pub = 0 ] && [ \$sub = 0 ]"
  else
    echo "snap run $app $client"
  fi
}

# --- Programs that live in /dev/shm ----------------------------------------
# A venv made there (pip --version, a C extension module imported from it)
# and make building and running a program there, each as root and as uid
# 1000 (the user quollex, made here: the image has none), by the app given:
# the cases <client>-<app> and <client>@1000-<app>. Without the libraries
# also venv-control: the venv made in the snap's own /tmp, where the profile
# allows it. pip asks for things the profile refuses wherever the venv is (an
# IPv6 socket, the listing of /etc), and the verdict takes those, and only
# those, as pip's own in the venv's cases. It also reads /etc/debian_version,
# which the profile refuses too, and pip 23.0.1 (bookworm's ensurepip) then
# fails, as it would in any strict snap (its distro module takes only a
# missing file): the guest's file is set aside while these cases run (the
# root is a snapshot, thrown away).
builders="venv make"
useradd --create-home --uid 1000 --shell /bin/sh quollex
run_builders() {
  local app=$1 client
  mv /etc/debian_version /etc/debian_version.quollex
  for client in $builders; do
    run_case "$client-$app" "snap run $snap.$app $client"
    run_case "$client@1000-$app" "runuser -u quollex -- snap run $snap.$app $client"
  done
  [ "$app" != bare ] || run_case venv-control "snap run $snap.bare venv /tmp/quollex-venv"
  mv /etc/debian_version.quollex /etc/debian_version
}
# ---------------------------------------------------------------------------

mark "with begin"
for client in $clients; do
  run_case "$client-run" "$(command_of "$client" run)"
done
for client in $env_clients; do
  run_case "$client-env" "$(command_of "$client" env)"
done
run_builders run
# Statically linked programs, each step its own process through the
# launcher (a child that busybox's shell forks is not supervised): create,
# list, rename, read, remove, and a shared-memory file opened by its path.
static_steps() { # APP
  local app=$snap.$1
  echo "snap run $app sh -c 'echo hello >/dev/shm/bb.txt' &&" \
    "snap run $app ls /dev/shm && snap run $app mv /dev/shm/bb.txt /dev/shm/bb.moved &&" \
    "snap run $app cat /dev/shm/bb.moved && snap run $app rm /dev/shm/bb.moved"
}
run_case "busybox-run" "$(static_steps busybox-run)"
run_case "go-run" "snap run $snap.go-run"
mark "with end"
ls -A /dev/shm >"$out/shm-after-with.txt"

/snap/$snap/current/bin/probe plant $snap
mark "probe begin"
snap run $snap.probe >"$out/probe.out" 2>&1
echo $? >"$out/probe.status"
sleep 1
mark "probe end"
/snap/$snap/current/bin/probe clean $snap

mark "without begin"
for client in $clients; do
  run_case "$client-bare" "$(command_of "$client" bare)"
done
run_builders bare
run_case "busybox-bare" "$(static_steps busybox-bare)"
run_case "go-bare" "snap run $snap.go-bare"
mark "without end"
ls -A /dev/shm >"$out/shm-left.txt"
journalctl -b -o short-monotonic -u snapd >"$out/snapd-journal.txt" 2>&1
exit 0
