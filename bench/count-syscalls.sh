#!/bin/sh
# Counts the system calls of one call on every road, ours against the C
# library's own, with strace.
#
#   count-syscalls.sh TESTBOX BENCH LIBRARY
#
# Each road and side runs as a single benchmark iteration under strace -f; the
# iteration is what lies between the benchmark's last two reads of the thread's
# CPU clock. The unlink roads make their semaphore's file with open and close
# inside the iteration, outside the measured time: those two are left out.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: count-syscalls.sh TESTBOX BENCH LIBRARY" >&2
  exit 2
fi
testbox=$1
bench=$2
library=$3
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT

# count ROAD SIDE [TESTBOX OPTION]...
count() {
  road=$1
  side=$2
  shift 2
  "$testbox" --private-shm "$@" -- env LD_PRELOAD="$library" \
    strace -f -qq -o "$trace" "$bench" --benchmark_filter="^$road/$side(/|\$)" \
    --benchmark_min_time=0 >/dev/null 2>&1
  awk -v road="$road" -v side="$side" '
    { sub(/^[0-9]+ +/, "") }
    /^clock_gettime\(CLOCK_THREAD_CPUTIME_ID/ {
      if (++clock % 2 == 1) { n = 0; seq = ""; inside = 1; skip_close = 0 } else { inside = 0; last_n = n; last_seq = seq }
      next
    }
    !inside { next }
    /O_WRONLY\|O_CREAT\|O_CLOEXEC, 0600/ { skip_close = 1; next }
    skip_close && /^close\(/ { skip_close = 0; next }
    {
      name = $0
      sub(/\(.*/, "", name)
      if (/= -1 E[A-Z]+/) { err = $0; sub(/.*= -1 /, "", err); sub(/ .*/, "", err); name = name "=" err }
      seq = seq (n++ ? " " : "") name
    }
    END { printf "%-22s %-8s %3d  %s\n", road, side, last_n, last_seq }
  ' "$trace"
}

printf "%-22s %-8s %3s  %s\n" road side n "system calls of one call"
for road in pass_through_open open_inside open_inside_with_create create_cycle_link unlink_inside pass_through_unlink; do
  count "$road" libc
  count "$road" quollex
done
count create_cycle_rename quollex --deny link=EPERM --deny linkat=EPERM
