#!/bin/sh
# Runs the benchmark of the shared-memory or the files library in a private
# /dev/shm with that library preloaded, and prints every road's median time as
# a ratio to the C library's own call.
#
#   run-ratios.sh shm|files TESTBOX BENCH LIBRARY OUTDIR [BENCHMARK OPTION]...
#
# Repetitions: QUOLLEX_BENCH_REPETITIONS (default 60), interleaved at random,
# each of at least QUOLLEX_BENCH_MIN_TIME seconds (default 0.05), as for the
# semaphore roads (run-bench.sh).
set -eu

if [ $# -lt 5 ]; then
  echo "usage: run-ratios.sh shm|files TESTBOX BENCH LIBRARY OUTDIR [BENCHMARK OPTION]..." >&2
  exit 2
fi
kind=$1
testbox=$2
bench=$3
library=$4
out=$5
shift 5
# The roads of each benchmark: label, road, target ratio ("-" for none).
case $kind in
  shm)
    title="shared memory"
    roads='shm_open+close (outside)|pass_through_open|1.03
shm_open+close (inside)|open_inside|1.04
shm_unlink (outside)|pass_through_unlink|1.03
shm_unlink (inside)|unlink_inside|1.04'
    ;;
  files)
    title="files"
    roads='open + close outside /dev/shm|open_close|1.01
stat outside /dev/shm|stat_path|1.01
stat /dev/null (looked at, not mapped)|stat_device|-
stat in /dev/shm (mapped)|stat_shm|-'
    ;;
  *)
    echo "run-ratios.sh: no benchmark named $kind" >&2
    exit 2
    ;;
esac
repetitions=${QUOLLEX_BENCH_REPETITIONS:-60}
min_time=${QUOLLEX_BENCH_MIN_TIME:-0.05}
mkdir -p "$out"

echo "== $title" >&2
"$testbox" --private-shm -- env LD_PRELOAD="$library" "$bench" \
  --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out_format=csv --benchmark_out="$out/$kind.csv" "$@"

# Median rows of Google Benchmark's CSV: "road/side[/manual_time]_median",...,real_time,...
awk -F, -v roads="$roads" '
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
      printf "%-40s %10s %10s %8s %8s  %s\n", label, "-", "-", "-", target, "no figures"
      return
    }
    r = q / l
    verdict = target == "-" ? "" : (r <= target + 0 ? "met" : "missed")
    printf "%-40s %10.1f %10.1f %8.3f %8s  %s\n", label, l, q, r, target, verdict
  }
  END {
    printf "%-40s %10s %10s %8s %8s\n", "road (median real time, ns)", "libc", "quollex", "ratio", "target"
    n = split(roads, line, "\n")
    for (i = 1; i <= n; i++) {
      split(line[i], field, "|")
      row(field[1], field[2], field[3])
    }
  }
' "$out/$kind.csv" | tee "$out/$kind-ratios.txt"
