#!/bin/sh
# Counts the instructions of one call on every road, ours against the C
# library's own, with valgrind's callgrind.
#
#   count-instructions.sh TESTBOX BENCH LIBRARY [SECONDS]
#
# Each road and side runs alone under callgrind, for at least SECONDS of
# benchmark time (default 0.5). The figure is the inclusive instruction count
# of the road's call (sem_open, or sem_unlink on the unlink roads) made by the
# benchmark program, divided by the number of those calls: a mean over all of
# them, the first one included (on our side it also resolves the next
# definition with dlsym, spread over thousands of calls). On the create roads
# it is the sem_open(O_CREAT) of the cycle.
set -eu

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: count-instructions.sh TESTBOX BENCH LIBRARY [SECONDS]" >&2
  exit 2
fi
testbox=$1
bench=$2
library=$3
seconds=${4:-0.5}
profile=$(mktemp)
trap 'rm -f "$profile"' EXIT

# count ROAD SIDE CALL [TESTBOX OPTION]...
count() {
  road=$1
  side=$2
  call=$3
  shift 3
  if [ "$side" = libc ]; then callee=libc.so.6; else callee=$library; fi
  "$testbox" --private-shm "$@" -- env LD_PRELOAD="$library" \
    valgrind --tool=callgrind --callgrind-out-file="$profile" \
    --compress-strings=no --compress-pos=no \
    "$bench" --benchmark_filter="^$road/$side(/|\$)" \
    --benchmark_min_time="$seconds" >/dev/null 2>&1
  # Calls made from the benchmark program's own code to CALL in the side's
  # object (whatever its symbol version); the line after "calls=" holds their
  # inclusive cost. A call without "cob=" stays in the caller's object.
  awk -v road="$road" -v side="$side" -v want="$call" -v bench="$bench" -v callee="$callee" '
    function base(path) { sub(/.*\//, "", path); return path }
    /^ob=/ { ob = base(substr($0, 4)); next }
    /^fn=/ { cob = ""; next }
    /^cob=/ { cob = base(substr($0, 5)); next }
    /^cfn=/ { cfn = substr($0, 5); sub(/@.*/, "", cfn); next }
    /^calls=/ {
      split(substr($0, 7), c, " ")
      take = ob == base(bench) && cfn == want && (cob == "" ? ob : cob) == base(callee)
      getline
      if (take) { calls += c[1]; cost += $2 }
      cob = ""
      next
    }
    END {
      if (calls == 0) { printf "%-22s %-8s %-10s %8s %8s\n", road, side, want, "-", "-"; exit }
      printf "%-22s %-8s %-10s %8d %8.0f\n", road, side, want, calls, cost / calls
    }
  ' "$profile"
}

printf "%-22s %-8s %-10s %8s %8s\n" road side call calls "Ir/call"
for road in pass_through_open open_inside open_inside_with_create create_cycle_link; do
  count "$road" libc sem_open
  count "$road" quollex sem_open
done
count create_cycle_rename quollex sem_open --deny link=EPERM --deny linkat=EPERM
for road in unlink_inside pass_through_unlink; do
  count "$road" libc sem_unlink
  count "$road" quollex sem_unlink
done
