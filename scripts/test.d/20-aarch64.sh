#!/bin/bash
# Cross build for 64-bit Arm (aarch64-linux-gnu) with warnings as errors, and
# the whole CTest suite under qemu-user: the fixtures, the library and the
# test programs are aarch64; testbox (private /dev/shm, seccomp) is native.
# Outside CI a machine without the cross tools skips this stage.
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/aarch64"

missing=()
for tool in aarch64-linux-gnu-gcc aarch64-linux-gnu-g++ qemu-aarch64-static; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
for file in /usr/lib/aarch64-linux-gnu/cmake/GTest/GTestConfig.cmake \
  /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1; do
  [ -e "$file" ] || missing+=("$file")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "aarch64: missing ${missing[*]} (see docs/arm64.md)"
  if [ "${CI:-}" = true ]; then
    echo "aarch64: failing, since CI=true"
    exit 1
  fi
  echo "aarch64: stage skipped"
  exit 0
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DQUOLLEX_WERROR=ON -DQUOLLEX_BENCHMARKS=OFF
cmake --build "$build" -j "$QUOLLEX_JOBS"

echo "--- sizes and machine"
file -L "$build/semaphores/libquollex-semaphores.so" "$build/tests/semclient" \
  "$build/tests/host-tools/testbox"

echo "--- ctest (aarch64 under $(qemu-aarch64-static --version | head -n 1))"
ctest --test-dir "$build" -j "$QUOLLEX_JOBS" --output-on-failure --no-tests=error
