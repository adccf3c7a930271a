#!/bin/bash
# The semaphore library's races, longer than CTest's: semstress on the link
# road, the rename road and under a snap's /dev/shm rules, many processes and
# threads for a while each, with the library preloaded in a private /dev/shm. Reuses the native
# stage's build tree.
# Packages: base.txt
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/native"
seconds=${QUOLLEX_STRESS_SECONDS:-20}

# shellcheck disable=SC2086
cmake -S . -B "$build" -DQUOLLEX_WERROR=ON $QUOLLEX_REQUIRE >/dev/null
cmake --build "$build" -j "$QUOLLEX_JOBS" --target semstress quollex-semaphores testbox >/dev/null

library="$build/semaphores/libquollex-semaphores.so"
testbox="$build/testbox/testbox"
stress="$build/tests/semaphores/semstress"
passed=0
failed=0
# The roads: hard links allowed; links denied by another kind of sandbox
# (EPERM), the rename road; and a snap's /dev/shm rules, current and older
# snapd's (which also refuses the hard link to sem.snap.*), judged by name.
for road in link rename snap old-snap; do
  confinement=()
  case $road in
    rename) confinement=(--deny link=EPERM --deny linkat=EPERM) ;;
    snap) confinement=(--snap-rules stress) ;;
    old-snap) confinement=(--snap-rules stress --links denied) ;;
  esac
  if "$testbox" --private-shm "${confinement[@]}" -- \
    env SNAP_NAME=stress LD_PRELOAD="$library" \
    "$stress" --processes 16 --threads 4 --seconds "$seconds" --label "$road-road"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "races: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
