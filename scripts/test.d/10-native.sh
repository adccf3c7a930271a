#!/bin/bash
# Native build with warnings as errors, formatting and lint checks, and the
# whole CTest suite (every case in a private /dev/shm).
# Packages: base.txt clients.txt packaging.txt
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/native"

# shellcheck disable=SC2086
cmake -S . -B "$build" -DQUOLLEX_WERROR=ON $QUOLLEX_REQUIRE -DCMAKE_REQUIRE_FIND_PACKAGE_benchmark=ON
cmake --build "$build" -j "$QUOLLEX_JOBS"

echo "--- registration"
# clang-tidy's header filter (.clang-tidy) takes in every registered
# library's directory (the list the build writes).
filter=$(sed -n "s/^HeaderFilterRegex: *'\(.*\)'\$/\1/p" .clang-tidy)
while read -r name _; do
  echo "./$name/calls.def" | grep -Eq "$filter" || {
    echo ".clang-tidy: HeaderFilterRegex '$filter' leaves out $name/" >&2
    exit 1
  }
  echo "registered: $name"
done <"$build/quollex-libraries.txt"

echo "--- clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "--- clang-tidy"
# Every tracked C++ source this build compiles.
git ls-files '*.cpp' | while read -r file; do
  grep -q "\"file\": \"$QUOLLEX_ROOT/$file\"" "$build/compile_commands.json" && echo "$file"
done | xargs -P "$QUOLLEX_JOBS" -n 1 clang-tidy -p "$build" --quiet 2>&1 |
  # Its count of the warnings it suppressed in system headers is not a finding.
  sed -E '/^[0-9]+ warnings? generated\.$/d'

echo "--- ctest"
ctest --test-dir "$build" -j "$QUOLLEX_JOBS" --output-on-failure --no-tests=error
