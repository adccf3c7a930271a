#!/bin/sh
# The cost quollex-check adds to each system call that names a path: the
# same open run plain and under the check (reporting only, no library
# preloaded, so that only the supervisor's cost is in the figure), for a
# name in /dev/shm it judges (and reports) and for one outside it that is
# stopped and let go unjudged. Every run in a private /dev/shm of its own.
#
#   check-cost.sh TESTBOX CHECK CHECK_CALLS [COUNT]
#
# Prints one line per case: the median of QUOLLEX_BENCH_REPETITIONS (default
# 5) runs of COUNT (default 20000) calls each, in nanoseconds per call.
set -eu
[ $# -ge 3 ] || {
  echo "usage: check-cost.sh TESTBOX CHECK CHECK_CALLS [COUNT]" >&2
  exit 2
}
testbox=$1 check=$2 calls=$3 count=${4:-20000}
repetitions=${QUOLLEX_BENCH_REPETITIONS:-5}

median() {
  sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

# measure PATH [CHECK_WORDS]: the median ns per call.
measure() {
  path=$1
  shift
  i=0
  while [ "$i" -lt "$repetitions" ]; do
    "$testbox" --private-shm -- "$@" "$calls" "$count" "$path" 2>/dev/null
    i=$((i + 1))
  done | median
}

printf '%s\n' "quollex-check's cost per call: open(2) of a missing name, $count calls x $repetitions runs, median ns/call"
printf '%s\n' "$(uname -srm), $(nproc) CPUs"
printf '%-36s %10s %10s %10s\n' case plain checked added
for path in /dev/shm/check-bench-missing /nonexistent/check-bench; do
  plain=$(measure "$path")
  checked=$(measure "$path" "$check" --instance bench --without semaphores,shared-memory,files \
    --report /dev/null --)
  case $path in
    /dev/shm/*) label="judged: a name in /dev/shm" ;;
    *) label="unjudged: a name outside /dev/shm" ;;
  esac
  printf '%-36s %10s %10s %10s\n' "$label" "$plain" "$checked" "$((checked - plain))"
done
