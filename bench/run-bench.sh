#!/bin/sh
# Runs semaphore-bench on every road, each run in a private /dev/shm, and
# prints every road's median time as a ratio to the C library's own call.
#
#   run-bench.sh TESTBOX BENCH LIBRARY OUTDIR [BENCHMARK OPTION]...
#
# Three runs of the one program, then a fourth for the stack a create uses:
#   plain         every road but the rename road;
#   links-denied  the rename road, with link and linkat failing with EPERM;
#   filtered      create_cycle_link under a seccomp filter of the same size
#                 that denies symlink and symlinkat instead: the C library's
#                 reference for the rename road, where its own sem_open
#                 cannot create at all.
# Repetitions: QUOLLEX_BENCH_REPETITIONS (default 60), interleaved at random,
# each of at least QUOLLEX_BENCH_MIN_TIME seconds (default 0.05): many short
# repetitions let both sides of a road meet the same load on a busy machine.
set -eu

if [ $# -lt 4 ]; then
  echo "usage: run-bench.sh TESTBOX BENCH LIBRARY OUTDIR [BENCHMARK OPTION]..." >&2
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

# run NAME FILTER [TESTBOX OPTION]...
run() {
  name=$1
  filter=$2
  shift 2
  echo "== $name" >&2
  # shellcheck disable=SC2086 # $extra is split on blanks on purpose
  "$testbox" --private-shm "$@" -- env LD_PRELOAD="$library" "$bench" \
    --benchmark_filter="$filter" \
    --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out_format=csv --benchmark_out="$out/$name.csv" \
    $extra
}
# Further options for every run; split on blanks.
extra="$*"

run plain '-(create_cycle_rename|create_stack)'
run links-denied create_cycle_rename --deny link=EPERM --deny linkat=EPERM
run filtered create_cycle_link --deny symlink=EPERM --deny symlinkat=EPERM

# The stack one create uses (a counter, not a time): one repetition is enough.
echo "== stack" >&2
"$testbox" --private-shm -- env LD_PRELOAD="$library" "$bench" --benchmark_filter=create_stack \
  --benchmark_out_format=csv --benchmark_out="$out/stack.csv" >/dev/null
awk -F, '$1 ~ /create_stack/ {
  name = $1; gsub(/"/, "", name); sub(/\/iterations:1$/, "", name)
  for (i = 1; i <= NF; i++) if (h[i] == "stack_bytes") v = $i
  printf "%-34s %8d bytes of stack\n", name, v
} $1 == "name" { for (i = 1; i <= NF; i++) { h[i] = $i; gsub(/"/, "", h[i]) } }' "$out/stack.csv" | tee "$out/stack.txt" >&2

# Median rows of Google Benchmark's CSV: "road/side[/manual_time]_median",...,real_time,...
awk -F, '
  function median(file, road, side) {
    return t[file, road, side]
  }
  FNR == 1 { file = FILENAME; sub(/.*\//, "", file); sub(/\.csv$/, "", file) }
  $1 ~ /_median"?$/ {
    name = $1
    gsub(/"/, "", name)
    sub(/_median$/, "", name)
    sub(/\/manual_time$/, "", name)
    n = split(name, part, "/")
    t[file, part[1], part[2]] = $3
  }
  function row(label, lfile, lroad, qfile, qroad, target,   l, q, r, verdict) {
    l = median(lfile, lroad, "libc")
    q = median(qfile, qroad, "quollex")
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
    row("pass-through open (outside)", "plain", "pass_through_open", "plain", "pass_through_open", "1.03")
    row("open existing (inside)", "plain", "open_inside", "plain", "open_inside", "1.05")
    row("open existing with O_CREAT (inside)", "plain", "open_inside_with_create", "plain", "open_inside_with_create", "-")
    row("create cycle, link road", "plain", "create_cycle_link", "plain", "create_cycle_link", "1.08")
    row("create cycle, rename road", "filtered", "create_cycle_link", "links-denied", "create_cycle_rename", "1.08")
    row("sem_unlink (inside)", "plain", "unlink_inside", "plain", "unlink_inside", "-")
    row("sem_unlink pass-through (outside)", "plain", "pass_through_unlink", "plain", "pass_through_unlink", "-")
    row("create cycle, link road, filtered", "filtered", "create_cycle_link", "filtered", "create_cycle_link", "-")
  }
' "$out/plain.csv" "$out/links-denied.csv" "$out/filtered.csv" | tee "$out/ratios.txt"
