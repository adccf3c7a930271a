#!/bin/bash
# Cross builds for every other architecture a snap is built for, with
# warnings as errors, and the whole CTest suite of each under qemu-user: the
# libraries, the launcher, the fixtures and the test programs are built for
# the target and run on the cross compiler's runtime (/usr/<triple>/lib);
# testbox (private /dev/shm, seccomp denials) is built native, so its filters
# bind the emulator's own system calls. Each architecture's build also makes
# its Debian package (cpack -G DEB), which is checked by
# packaging/tests/cross-package-test.sh.
#
#   QUOLLEX_CROSS="armhf s390x" scripts/test cross    only these
#
# Prints the time each architecture took. Outside CI a machine without an
# architecture's cross tools skips it; under CI that is a failure.
# Packages: base.txt cross.txt packaging.txt
set -uo pipefail
cd "$QUOLLEX_ROOT" || exit 1

# Debian's name, the GNU triple (the toolchain file), qemu's name, where
# GoogleTest comes from: the table the toolchain files make.
table=$(scripts/architectures) || exit 1
mapfile -t architectures <<<"$table"
wanted=${QUOLLEX_CROSS:-$(cut -d ' ' -f 1 <<<"$table" | tr '\n' ' ')}
for arch in $wanted; do
  grep -q "^$arch " <<<"$table" || {
    echo "cross: no toolchain file for '$arch' (scripts/architectures lists them)" >&2
    exit 1
  }
done

# One architecture: configure, build, show the machines, run ctest, package.
cross_one() {
  local arch=$1 triple=$2 qemu=$3 gtest=$4
  local build="$QUOLLEX_BUILD_ROOT/cross-$arch"
  local missing=()
  for tool in "$triple-gcc" "$triple-g++" "qemu-$qemu-static" readelf; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  for file in "/usr/$triple/lib/libc.so.6" "/usr/$triple/lib/libstdc++.so.6"; do
    [ -e "$file" ] || missing+=("$file")
  done
  if [ "$gtest" = multiarch ] && [ ! -e "/usr/lib/$triple/cmake/GTest/GTestConfig.cmake" ]; then
    missing+=("libgtest-dev:$arch")
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "$arch: missing ${missing[*]} (see docs/architectures.md)"
    if [ "${CI:-}" = true ]; then
      echo "$arch: failing, since CI=true"
      return 1
    fi
    echo "$arch: skipped"
    return 2
  fi

  # The benchmarks are measured natively. The prefix is the package's. The
  # cross build looks for GoogleTest (unless its toolchain file builds it
  # from Debian's sources) and the build machine's libseccomp (for testbox); the
  # clients that need Boost or Fast DDS are not registered in a cross build,
  # so asking for those would only earn CMake's warning about unused
  # variables.
  local require=(-DCMAKE_REQUIRE_FIND_PACKAGE_Seccomp=ON)
  [ "$gtest" = source ] || require+=(-DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON)
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/$triple.cmake" \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUOLLEX_WERROR=ON -DQUOLLEX_BENCHMARKS=OFF \
    "${require[@]}" || return 1
  cmake --build "$build" -j "$QUOLLEX_JOBS" || return 1
  phases="build $((SECONDS - start)) s"

  echo "--- $arch: machines"
  # Every registered library and its client (the list the build writes),
  # the launcher, and testbox, which is the build machine's.
  local binaries=() library client
  while read -r _ library client _; do
    binaries+=("$library")
    [ "$client" = - ] || binaries+=("$client")
  done <"$build/quollex-libraries.txt"
  for binary in "${binaries[@]}" "$build/launcher/quollex-run" "$build/tests/host-tools/testbox"; do
    printf '%-50s %s\n' "${binary#"$build"/}" \
      "$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')"
  done

  echo "--- $arch: ctest ($("qemu-$qemu-static" --version | head -n 1))"
  local tests_start=$SECONDS
  ctest --test-dir "$build" -j "$QUOLLEX_JOBS" --output-on-failure --no-tests=error || return 1
  phases="$phases, tests $((SECONDS - tests_start)) s"

  echo "--- $arch: package"
  local package_start=$SECONDS
  (cd "$build" && rm -f ./*.deb && cpack -G DEB) || return 1
  sh packaging/tests/cross-package-test.sh "$arch" "$triple" "$build"/quollex_*.deb \
    "$build/quollex-libraries.txt" || return 1
  phases="$phases, package $((SECONDS - package_start)) s"
}

# The architectures run side by side (QUOLLEX_CROSS_PARALLEL, default all at
# once): most of each one's time is its tests under the emulator, which keep
# few cores busy at a time. Each one's output is kept apart and shown in
# turn, with its result and the time each part took.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
parallel=${QUOLLEX_CROSS_PARALLEL:-5}
running=0
order=()
for entry in "${architectures[@]}"; do
  read -r arch triple qemu gtest _ <<<"$entry"
  case " $wanted " in *" $arch "*) ;; *) continue ;; esac
  order+=("$arch")
  (
    start=$SECONDS
    phases=""
    cross_one "$arch" "$triple" "$qemu" "$gtest"
    status=$?
    echo "$status $((SECONDS - start)) $phases" >"$logs/$arch.result"
  ) >"$logs/$arch.log" 2>&1 &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

summary=()
failed=0
failed_names=()
for arch in "${order[@]}"; do
  echo "=== cross: $arch ==="
  cat "$logs/$arch.log"
  read -r status took phases <"$logs/$arch.result" || { status=1 took=0 phases=""; }
  case $status in
    0) summary+=("$arch: passed ($took s: $phases)") ;;
    2) summary+=("$arch: skipped, cross tools missing") ;;
    *)
      summary+=("$arch: FAILED ($took s${phases:+: $phases})")
      failed=$((failed + 1))
      failed_names+=("$arch")
      ;;
  esac
done

echo "=== cross: summary ==="
printf '%s\n' "${summary[@]}"
if [ "$failed" -gt 0 ]; then
  echo "cross: failed on ${failed_names[*]}"
fi
[ "$failed" -eq 0 ]
