#!/bin/bash
# Cross build for 64-bit Arm (aarch64-linux-gnu) with warnings as errors, and
# the whole CTest suite under qemu-user: the library, the fixtures and the test
# programs are aarch64 and run on Debian's arm64 runtime (multiarch); testbox
# (private /dev/shm, seccomp denials) is built native, so its filters bind the
# emulator's own system calls. Outside CI a machine without the cross tools
# skips this stage; under CI that is a failure.
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/aarch64"

missing=()
for tool in aarch64-linux-gnu-gcc aarch64-linux-gnu-g++ qemu-aarch64-static readelf; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
for file in /usr/lib/aarch64-linux-gnu/cmake/GTest/GTestConfig.cmake \
  /lib/ld-linux-aarch64.so.1 /usr/lib/aarch64-linux-gnu/libstdc++.so.6; do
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

# The benchmarks are measured natively; there is no arm64 Google Benchmark here.
# The cross build looks for GoogleTest and the build machine's libseccomp
# (for testbox, built for the host on its own); the clients that need Boost
# or Fast DDS are not registered in a cross build, so asking for those would
# only earn CMake's warning about unused variables.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DQUOLLEX_WERROR=ON -DQUOLLEX_BENCHMARKS=OFF \
  -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON -DCMAKE_REQUIRE_FIND_PACKAGE_Seccomp=ON
cmake --build "$build" -j "$QUOLLEX_JOBS"

echo "--- machines"
# Every registered library and its client (the list the build writes), and
# the launcher the tests run under.
binaries=()
while read -r _ library client _; do
  binaries+=("$library")
  [ "$client" = - ] || binaries+=("$client")
done <"$build/quollex-libraries.txt"
for binary in "${binaries[@]}" "$build/launcher/quollex-run" "$build/tests/host-tools/testbox"; do
  printf '%-60s %s\n' "${binary#"$build"/}" \
    "$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')"
done

echo "--- ctest ($(qemu-aarch64-static --version | head -n 1))"
ctest --test-dir "$build" -j "$QUOLLEX_JOBS" --output-on-failure --no-tests=error
