#!/bin/bash
# Longer race runs than CTest's: semstress on the link road and on the rename
# road, many processes and threads for a while each, with the library
# preloaded in a private /dev/shm. Reuses the native stage's build tree.
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/native"
seconds=${QUOLLEX_STRESS_SECONDS:-20}

# shellcheck disable=SC2086
cmake -S . -B "$build" -DQUOLLEX_WERROR=ON $QUOLLEX_REQUIRE >/dev/null
cmake --build "$build" -j "$QUOLLEX_JOBS" --target semstress quollex-semaphores testbox >/dev/null

library="$build/semaphores/libquollex-semaphores.so"
testbox="$build/testbox/testbox"
stress="$build/tests/semstress"
passed=0
failed=0
for road in link rename; do
  denials=()
  if [ "$road" = rename ]; then
    denials=(--deny link=EPERM --deny linkat=EPERM)
  fi
  if "$testbox" --private-shm "${denials[@]}" -- \
    env SNAP_NAME=stress LD_PRELOAD="$library" \
    "$stress" --processes 16 --threads 4 --seconds "$seconds" --label "$road-road"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "races: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
