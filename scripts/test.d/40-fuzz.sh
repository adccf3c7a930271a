#!/bin/bash
# Fuzzing of the names that reach the libraries: builds the libFuzzer targets
# with clang, replays the seed corpora, then fuzzes each for a bounded time
# (QUOLLEX_FUZZ_SECONDS, 60 by default, for the semaphore names;
# QUOLLEX_FUZZ_PATHS_SECONDS, the same by default, for the files library's
# paths, shared out among the environments its target fuzzes under one by
# one; QUOLLEX_FUZZ_RELATIVE_SECONDS, the same by default, for its relative
# paths from working directories and descriptors, shared out the same way;
# QUOLLEX_FUZZ_PATTERNS_SECONDS, the same by default, for the keep patterns
# against fnmatch) in a private /dev/shm, and prints what each run
# covered. A crash leaves its input in the build tree: add it to
# fuzz/corpus once the library is mended, so that the replay keeps it mended.
# Packages: base.txt fuzz.txt
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/fuzz"
seconds="${QUOLLEX_FUZZ_SECONDS:-60}"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/err"; then
  cat "$probe/err" >&2
  if [ "${CI:-}" = true ]; then
    echo "fuzz: clang++ cannot build a libFuzzer target; failing, since CI=true" >&2
    exit 1
  fi
  echo "fuzz: clang++ cannot build a libFuzzer target; stage skipped"
  exit 0
fi

cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUOLLEX_WERROR=ON \
  -DCMAKE_REQUIRE_FIND_PACKAGE_Seccomp=ON
cmake --build "$build" -j "$QUOLLEX_JOBS"

echo "--- seed corpus replay"
ctest --test-dir "$build" --output-on-failure --no-tests=error

echo "--- fuzzing for $seconds s"
run="$build/run"
rm -rf "$run" "$build/corpus"
mkdir -p "$run" "$build/corpus"
log="$run/fuzz.log"
status=0
(cd "$run" && "$build/testbox/testbox" --private-shm -- "$build/quollex-fuzz-names" \
  -dict="$QUOLLEX_ROOT/fuzz/names.dict" -max_len=1024 -max_total_time="$seconds" \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$run/" \
  "$build/corpus" "$QUOLLEX_ROOT/fuzz/corpus") >"$log" 2>&1 || status=$?

# report LOG: what a run covered.
report() {
  local final
  grep -E '^quollex-fuzz:|^INFO: (Loaded|seed corpus)' "$1" || true
  # One line for each run (the paths target runs once per environment).
  final=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$1" || true)
  printf 'final: %s\n' "${final:-none}" | sed '2,$s/^/final: /'
  grep -E '^stat::|^Done ' "$1" || true
}
report "$log"
echo "corpus: $(find "$build/corpus" -type f | wc -l) new inputs, $(find fuzz/corpus -type f | wc -l) seeds"

# The files library's paths: every call the target makes stops at the
# recorder, which the target proves on canaries before the first input. A
# second net under it: the run sees the whole file system read-only but for
# its own two directories and its private /dev/shm, so that a call that did
# get past the recorder could not rename or remove anything of the machine's.
paths_seconds="${QUOLLEX_FUZZ_PATHS_SECONDS:-$seconds}"
echo "--- fuzzing the files library's paths for $paths_seconds s"
paths_run="$build/paths-run"
rm -rf "$paths_run" "$build/paths-corpus"
mkdir -p "$paths_run" "$build/paths-corpus"
paths_log="$paths_run/fuzz.log"
paths_status=0
# shellcheck disable=SC2016
(cd "$paths_run" && "$build/testbox/testbox" --private-shm -- sh -c '
  mount --bind "$1" "$1" && mount --bind "$2" "$2" && mount -o remount,bind,ro / ||
    { echo "quollex-fuzz: cannot make the file system read-only around the run" >&2; exit 1; }
  shift 2
  exec "$@"' sh "$paths_run" "$build/paths-corpus" "$build/quollex-fuzz-paths" \
  -dict="$QUOLLEX_ROOT/fuzz/paths.dict" -max_len=8192 -max_total_time="$paths_seconds" \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$paths_run/" \
  "$build/paths-corpus" "$QUOLLEX_ROOT/fuzz/paths-corpus") >"$paths_log" 2>&1 || paths_status=$?
report "$paths_log"
echo "corpus: $(find "$build/paths-corpus" -type f | wc -l) new inputs, $(find fuzz/paths-corpus -type f | wc -l) seeds"

# The files library's relative paths, from working directories and
# descriptors the target opens in its private /dev/shm: the same nets.
relative_seconds="${QUOLLEX_FUZZ_RELATIVE_SECONDS:-$seconds}"
echo "--- fuzzing the files library's relative paths for $relative_seconds s"
relative_run="$build/relative-run"
rm -rf "$relative_run" "$build/relative-corpus"
mkdir -p "$relative_run" "$build/relative-corpus"
relative_log="$relative_run/fuzz.log"
relative_status=0
# shellcheck disable=SC2016
(cd "$relative_run" && "$build/testbox/testbox" --private-shm -- sh -c '
  mount --bind "$1" "$1" && mount --bind "$2" "$2" && mount -o remount,bind,ro / ||
    { echo "quollex-fuzz: cannot make the file system read-only around the run" >&2; exit 1; }
  shift 2
  exec "$@"' sh "$relative_run" "$build/relative-corpus" "$build/quollex-fuzz-relative" \
  -dict="$QUOLLEX_ROOT/fuzz/relative.dict" -max_len=8192 -max_total_time="$relative_seconds" \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$relative_run/" \
  "$build/relative-corpus" "$QUOLLEX_ROOT/fuzz/relative-corpus") >"$relative_log" 2>&1 ||
  relative_status=$?
report "$relative_log"
echo "corpus: $(find "$build/relative-corpus" -type f | wc -l) new inputs, $(find fuzz/relative-corpus -type f | wc -l) seeds"

# The keep-pattern matcher against the C library's fnmatch: a pure function,
# no file is touched.
patterns_seconds="${QUOLLEX_FUZZ_PATTERNS_SECONDS:-$seconds}"
echo "--- fuzzing the keep-pattern matcher for $patterns_seconds s"
patterns_run="$build/patterns-run"
rm -rf "$patterns_run" "$build/patterns-corpus"
mkdir -p "$patterns_run" "$build/patterns-corpus"
patterns_log="$patterns_run/fuzz.log"
patterns_status=0
(cd "$patterns_run" && "$build/quollex-fuzz-patterns" \
  -dict="$QUOLLEX_ROOT/fuzz/patterns.dict" -max_len=512 -max_total_time="$patterns_seconds" \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$patterns_run/" \
  "$build/patterns-corpus" "$QUOLLEX_ROOT/fuzz/patterns-corpus") >"$patterns_log" 2>&1 ||
  patterns_status=$?
report "$patterns_log"
echo "corpus: $(find "$build/patterns-corpus" -type f | wc -l) new inputs, $(find fuzz/patterns-corpus -type f | wc -l) seeds"

# stopped WHAT STATUS LOG RUN: how a fuzzer that stopped did so, and the
# inputs it left.
stopped() {
  [ "$2" -ne 0 ] || return 0
  echo "--- the $1 fuzzer stopped with status $2" >&2
  tail -n 60 "$3" >&2
  for artifact in "$4"/crash-* "$4"/leak-* "$4"/timeout-* "$4"/oom-*; do
    [ -e "$artifact" ] || continue
    echo "input $artifact:" >&2
    od -A d -c "$artifact" | head -n 40 >&2
  done
}
stopped paths "$paths_status" "$paths_log" "$paths_run"
stopped relative "$relative_status" "$relative_log" "$relative_run"
stopped names "$status" "$log" "$run"
stopped patterns "$patterns_status" "$patterns_log" "$patterns_run"
[ "$status" -eq 0 ] && [ "$paths_status" -eq 0 ] && [ "$relative_status" -eq 0 ] &&
  [ "$patterns_status" -eq 0 ]
