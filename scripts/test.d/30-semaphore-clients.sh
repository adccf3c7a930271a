#!/bin/bash
# The semaphore library's real clients (Python's multiprocessing and
# concurrent.futures, Apache httpd, a Boost.Interprocess program) on every
# road, the snap's rules among them, run by an ordinary user without
# capabilities (the shared-memory and files libraries' clients run cases as
# an ordinary user within the native stage): the native stage runs
# them as whoever runs the suite (root, in CI); here testbox --unprivileged
# runs them as nobody (or, started by anyone else, as that user), with copies
# of the programs that user can reach, four shards at a time, each in a
# private /dev/shm of its own. Reuses the native stage's build tree.
# Packages: base.txt clients.txt
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/native"

# shellcheck disable=SC2086
cmake -S . -B "$build" -DQUOLLEX_WERROR=ON $QUOLLEX_REQUIRE >/dev/null
cmake --build "$build" -j "$QUOLLEX_JOBS" --target clients_test boost_client quollex-semaphores \
  testbox >/dev/null

shards=4
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for ((shard = 0; shard < shards; shard++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
    sh testbox/as-ordinary-user.sh "$build/testbox/testbox" \
    QUOLLEX_TEST_SEMAPHORES_LIBRARY="$build/semaphores/libquollex-semaphores.so" \
    QUOLLEX_TEST_CLIENTS_DIR="$QUOLLEX_ROOT/tests/clients" \
    QUOLLEX_TEST_BOOST_CLIENT="$build/tests/semaphores/boost_client" \
    -- "$build/tests/semaphores/clients_test" --gtest_brief=1 >"$logs/$shard.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((shard = 0; shard < shards; shard++)); do
  if ! wait "${pids[$shard]}"; then
    failed=$((failed + 1))
    echo "--- shard $shard failed:"
    cat "$logs/$shard.log"
  fi
done
passed=$(awk '/^\[  PASSED  \] [0-9]+ tests?\./ {n += $4} END {print n + 0}' "$logs"/*.log)
user=$(id -un)
[ "$(id -u)" -ne 0 ] || user=nobody
echo "clients as $user: $passed passed in $shards shards, $failed shards failed"
[ "$failed" -eq 0 ]
