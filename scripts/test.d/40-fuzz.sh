#!/bin/bash
# Fuzzing of the names that reach the library: builds the libFuzzer target
# with clang, replays the seed corpus, then fuzzes for a bounded time
# (QUOLLEX_FUZZ_SECONDS, 60 by default) in a private /dev/shm, and prints what
# the run covered. A crash leaves its input in the build tree: add it to
# fuzz/corpus once the library is mended, so that the replay keeps it mended.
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

grep -E '^quollex-fuzz:|^INFO: (Loaded|seed corpus)' "$log" || true
final=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
echo "final: ${final:-none}"
grep -E '^stat::|^Done ' "$log" || true
echo "corpus: $(find "$build/corpus" -type f | wc -l) new inputs, $(find fuzz/corpus -type f | wc -l) seeds"

if [ "$status" -ne 0 ]; then
  echo "--- the fuzzer stopped with status $status" >&2
  tail -n 60 "$log" >&2
  for artifact in "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-*; do
    [ -e "$artifact" ] || continue
    echo "input $artifact:" >&2
    od -A d -c "$artifact" | head -n 40 >&2
  done
  exit 1
fi
