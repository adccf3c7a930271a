#!/bin/sh
# Runs shm-bench in a private /dev/shm and prints every road's median time as
# a ratio to the C library's own call.
#
#   run-shm-bench.sh TESTBOX BENCH LIBRARY OUTDIR [BENCHMARK OPTION]...
#
# Repetitions: QUOLLEX_BENCH_REPETITIONS (default 60), interleaved at random,
# each of at least QUOLLEX_BENCH_MIN_TIME seconds (default 0.05), as for the
# semaphore roads.
set -eu

if [ $# -lt 4 ]; then
  echo "usage: run-shm-bench.sh TESTBOX BENCH LIBRARY OUTDIR [BENCHMARK OPTION]..." >&2
  exit 2
fi
testbox=$1
bench=$2
library=$3
out=$4
shift 4
repetitions=${QUOLLEX_BENCH_REPETITIONS:-60}
min_time=${QUOLLEX_BENCH_MIN_TIME:-0.05}
mkdir -p "$out"

echo "== shared memory" >&2
"$testbox" --private-shm -- env LD_PRELOAD="$library" "$bench" \
  --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out_format=csv --benchmark_out="$out/shm.csv" "$@"

# Median rows of Google Benchmark's CSV: "road/side[/manual_time]_median",...,real_time,...
awk -F, '
  $1 ~ /_median"?$/ {
    name = $1
    gsub(/"/, "", name)
    sub(/_median$/, "", name)
    sub(/\/manual_time$/, "", name)
    split(name, part, "/")
    t[part[1], part[2]] = $3
  }
  function row(label, road, target,   l, q, r, verdict) {
    l = t[road, "libc"]
    q = t[road, "quollex"]
    if (l == "" || q == "") {
      printf "%-34s %12s %12s %8s %8s  %s\n", label, "-", "-", "-", target, "no figures"
      return
    }
    r = q / l
    verdict = target == "-" ? "" : (r <= target + 0 ? "met" : "missed")
    printf "%-34s %12.0f %12.0f %8.3f %8s  %s\n", label, l, q, r, target, verdict
  }
  END {
    printf "%-34s %12s %12s %8s %8s\n", "road (median real time, ns)", "libc", "quollex", "ratio", "target"
    row("shm_open+close (outside)", "pass_through_open", "1.03")
    row("shm_open+close (inside)", "open_inside", "1.04")
    row("shm_unlink (outside)", "pass_through_unlink", "1.03")
    row("shm_unlink (inside)", "unlink_inside", "1.04")
  }
' "$out/shm.csv" | tee "$out/shm-ratios.txt"
