#!/bin/sh
# Statically linked programs through quollex-run, on the supervised road:
# busybox-static, a static Go program and raw system calls create, list,
# rename and remove files in /dev/shm and open a shared-memory file by its
# path, with the sandbox's names on disk and the program's own in what it
# sees. Run inside a private /dev/shm (testbox --private-shm); MODE is
# "private" (no snap rules: the names on disk are looked at) or "rules"
# (under testbox --snap-rules --supervised-program, where every name outside
# the sandbox's is refused).
#
#   static-programs.sh MODE TESTBOX LAUNCHER GO_PROGRAM RAW_CALLS BUSYBOX
set -eu
mode=$1 testbox=$2 launcher=$3 go_program=$4 raw_calls=$5 busybox=$6
me=static-programs
instance=static-case
export SNAP_INSTANCE_NAME=$instance
unset SNAP_NAME QUOLLEX_DEBUG LD_PRELOAD || true
failures=0
fail() {
  echo "$me: FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_same() { # WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    fail "$1: expected"
    printf '%s\n' "$2" | sed 's/^/    /' >&2
    echo "  got" >&2
    printf '%s\n' "$3" | sed 's/^/    /' >&2
  fi
}
shm_names() { find /dev/shm -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '; }

# Under the rules, the program runs in testbox's judge; without, as it is.
if [ "$mode" = rules ]; then
  run() { "$testbox" --snap-rules "$instance" --supervised-program -- "$@"; }
  bare() { "$testbox" --snap-rules "$instance" -- "$@"; }
else
  run() { "$@"; }
  bare() { "$@"; }
fi
rm -rf /dev/shm/* 2>/dev/null || true
touch /dev/shm/somebody-else

# --- busybox, one applet per process --------------------------------------
bb() { run "$launcher" "$busybox" "$@"; }
bb sh -c 'echo hello >/dev/shm/bb.txt' || fail "busybox creates /dev/shm/bb.txt"
bb mkdir /dev/shm/bb.d || fail "busybox mkdir"
bb sh -c 'echo inner >/dev/shm/bb.d/inner' || fail "busybox creates a file in its directory"
[ "$mode" = rules ] ||
  expect_same "the names on disk" "snap.$instance.bb.d snap.$instance.bb.txt somebody-else " "$(shm_names)"
expect_same "busybox ls /dev/shm" "bb.d
bb.txt" "$(bb ls /dev/shm)"
bb mv /dev/shm/bb.txt /dev/shm/bb.moved || fail "busybox mv"
expect_same "busybox cat of the moved file" hello "$(bb cat /dev/shm/bb.moved)"
expect_same "busybox stat" "/dev/shm/bb.moved 6" "$(bb stat -c '%n %s' /dev/shm/bb.moved)"
expect_same "busybox cat of a missing file" "cat: can't open '/dev/shm/bb.txt': No such file or directory" \
  "$(bb cat /dev/shm/bb.txt 2>&1)"
# Relative to a working directory in /dev/shm (the shell's own redirections
# and read, in its process).
# shellcheck disable=SC2016 # expanded by busybox's shell
expect_same "busybox sh in /dev/shm, relative paths" "hello
bb.d bb.moved" "$(bb sh -c 'cd /dev/shm && read -r line <bb.moved && echo "$line" && echo *')"
bb rm /dev/shm/bb.moved || fail "busybox rm"
bb rm -r /dev/shm/bb.d || fail "busybox rm -r"
[ "$mode" = rules ] || expect_same "the names on disk after busybox" "somebody-else " "$(shm_names)"

# --- the Go program ----------------------------------------------------------
expect_same "the Go program" "created /dev/shm/go.txt
listed: go.d go.txt
renamed to /dev/shm/go.renamed size 14
read back: \"written by Go\\n\"
shared memory holds \"shared\"
left: " "$(run "$launcher" "$go_program" 2>&1)"
expect_same "the names on disk after Go" "somebody-else " "$(shm_names)"

# --- raw calls, against the C library alone ------------------------------------
# The reference runs outside any sandbox in an empty /dev/shm; through the
# launcher the program sees the same (somebody else's file hidden).
rm -f /dev/shm/somebody-else
reference=$(env -u SNAP_INSTANCE_NAME "$raw_calls" 2>&1)
touch /dev/shm/somebody-else
expect_same "raw calls through the launcher, against the C library alone" "$reference" \
  "$(run "$launcher" "$raw_calls" 2>&1)"
expect_same "the names on disk after the raw calls" "somebody-else " "$(shm_names)"

# --- without quollex ----------------------------------------------------------------
if [ "$mode" = rules ]; then
  out=$(bare "$busybox" sh -c 'echo x >/dev/shm/bare.txt' 2>&1) && fail "busybox without quollex was not refused"
  case $out in *"Permission denied"*) ;; *) fail "busybox without quollex: $out" ;; esac
  out=$(bare "$go_program" 2>&1) && fail "the Go program without quollex was not refused"
  case $out in *"permission denied"*) ;; *) fail "the Go program without quollex: $out" ;; esac
fi
rm -f /dev/shm/somebody-else
[ "$failures" -eq 0 ] || exit 1
echo "$me ($mode): every case as expected"
