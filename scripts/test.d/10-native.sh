#!/bin/bash
# Native build with warnings as errors, formatting and lint checks, and the
# whole CTest suite (every case in a private /dev/shm).
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/native"

cmake -S . -B "$build" -DQUOLLEX_WERROR=ON
cmake --build "$build" -j "$QUOLLEX_JOBS"

echo "--- clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "--- clang-tidy"
git ls-files 'semaphores/*.cpp' | xargs clang-tidy -p "$build" --quiet

echo "--- ctest"
ctest --test-dir "$build" -j "$QUOLLEX_JOBS" --output-on-failure --no-tests=error
