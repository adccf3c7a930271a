#!/bin/bash
# The whole CTest suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (GCC): the library, the fixtures, the test programs and the launcher. The
# sanitized library needs GCC's ASan runtime, which must be the first library
# of every process it is preloaded into: the harness puts it first in each
# fixture's LD_PRELOAD (QUOLLEX_TEST_PRELOAD_FIRST).
# Packages: base.txt sanitizers.txt clients.txt
set -euo pipefail
cd "$QUOLLEX_ROOT"
build="$QUOLLEX_BUILD_ROOT/asan"

runtime=$(gcc -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
  if [ "${CI:-}" = true ]; then
    echo "sanitizers: GCC's ASan runtime is missing; failing, since CI=true" >&2
    exit 1
  fi
  echo "sanitizers: GCC's ASan runtime is missing; stage skipped"
  exit 0
fi
runtime=$(readlink -f "$runtime")

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
# GCC's flow analysis under the sanitizers warns about libstdc++'s own
# <regex> internals (maybe-uninitialized); that warning alone is turned off.
# shellcheck disable=SC2086
cmake -S . -B "$build" -DQUOLLEX_WERROR=ON -DQUOLLEX_BENCHMARKS=OFF $QUOLLEX_REQUIRE \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -Wno-maybe-uninitialized" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
cmake --build "$build" -j "$QUOLLEX_JOBS"

# Every registered library (the list the build writes) is the sanitized one.
while read -r name library _; do
  readelf -d "$library" | grep -q 'NEEDED.*libasan' || {
    echo "sanitizers: $name ($library) is not built with AddressSanitizer" >&2
    exit 1
  }
  echo "sanitized: $name"
done <"$build/quollex-libraries.txt"

export QUOLLEX_TEST_PRELOAD_FIRST="$runtime"
# Any report ends the process with a failure; leaks are reported at exit.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:detect_invalid_pointer_pairs=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="exitcode=23"

# Tests that cannot hold in a sanitized build, and why:
#   *library_shape           the sanitized libraries need libasan and libubsan
#   packaging.launcher       preloads the library into the shell and into
#                            programs with no ASan runtime ahead of it; the
#                            launcher and the check run sanitized below
#   (the table cases run twice, the second time as "<case>.unprivileged")
#   *WhenNoNextDefinitionExists  a dlsym that finds nothing also starves the
#                            ASan runtime, which resolves the C library through it
#   *RefusesANullNameInsideASandbox  the ASan runtime's own sem_open and
#                            sem_unlink stand ahead of the library and read the
#                            name first: a null name crashes there
#   *Client.*, *PythonSharedMemory.*, BoostInterprocess.*, stress_*
#                            their preload lines do not put the ASan runtime
#                            first; the races run below with it first instead
#   check.*                  quollex-check preloads the libraries as the
#                            launcher does, without the ASan runtime ahead
#                            (run below with the check itself sanitized)
#   secure_execution         asks which object sem_open resolves to: in a
#                            sanitized process that is the ASan runtime
#   heap.*                   counts allocations with an allocator of its own in
#                            front of the C library's, where ASan's must stand
#   *ACreateFitsASmallSignalStack*  on an 8 KiB signal stack the ASan
#                            runtime's own signal handling overruns it, with the
#                            C library's own call as with ours (it then loops on
#                            DEADLYSIGNAL); the unsanitized stages run it
#   Safety/*AltStack8K_*     the same 8 KiB signal stack: the C library's own
#                            sem_open fails there under ASan
#   Safety/*_Launcher_*      the launcher puts the libraries ahead of the ASan
#                            runtime, as in packaging.launcher
#   Safety/*ForkWithLocksHeld_*  ASan's allocator takes no lock around fork:
#                            a fork child of a parent whose other thread was in
#                            malloc (the fixture's holders allocate) hangs in
#                            its own next malloc (opendir, scandir, ftw), with
#                            the C library alone as with the libraries
#   Safety/*Thread16K_Files_InSandbox*  on a 16 KiB thread the C library's
#                            own glob64 takes 15 KiB under ASan (its frames
#                            grow by their redzones), so glob through the
#                            library overruns it; the unsanitized stages run it
#   Table/Tools.*_launcher, packaging.doc-output
#                            the launcher puts the libraries ahead of the ASan
#                            runtime, as in packaging.launcher
#   Table/Tools.*/make_*     make itself reads past a buffer of its own
#                            (strndup in read_all_makefiles), which the ASan
#                            runtime preloaded into it reports
#   Table/SecureMode.*, the supervisor's cases as an ordinary user
#   (At/KilledTestbox.*.unprivileged, Table/SnapRules.*.unprivileged)
#                            run the sanitized test program itself with an
#                            LD_PRELOAD ahead of the ASan runtime, or
#                            set-user-ID, where the sanitizer's end-of-run leak
#                            check cannot stop the process and exits 1
#   files_redirections_*     its objects are built with the sanitizer and
#                            so bind the ASan runtime's entry points too
#   static_programs_*        statically linked programs through the launcher:
#                            the loader in front of them, never sanitized,
#                            gets the sanitized libraries without the ASan
#                            runtime (as in packaging.launcher)
excluded='^(Safety/.*(AltStack8K|_Launcher_|ForkWithLocksHeld_|Thread16K_Files_InSandbox).*|Table/Tools\..*(_launcher|/make_).*|Table/SecureMode\..*|(At/KilledTestbox|Table/SnapRules)\..*\.unprivileged|files_redirections_.*|static_programs_.*|.*library_shape|packaging\.(launcher|doc-output)|.*WhenNoNextDefinitionExists(\.unprivileged)?|.*RefusesANullNameInsideASandbox(\.unprivileged)?|.*Client\..*|.*(PythonSharedMemory|BoostInterprocess)\..*|stress_.*|secure_execution|heap\..*|check\..*|.*ACreateFitsASmallSignalStack.*)$'
echo "--- ctest (ASan + UBSan), excluding: $excluded"
ctest --test-dir "$build" -N | tail -n 1
ctest --test-dir "$build" -j "$QUOLLEX_JOBS" --output-on-failure --no-tests=error -E "$excluded"

# The launcher and the check themselves sanitized (QUOLLEX_SANITIZE_TOOLS),
# with the libraries they preload as they are: their own tests, the
# launcher's environment building and the check's report among them. The
# runtimes are linked in, so that an inherited LD_PRELOAD may stand ahead.
tools="$QUOLLEX_BUILD_ROOT/asan-tools"
# shellcheck disable=SC2086
cmake -S . -B "$tools" -DQUOLLEX_WERROR=ON -DQUOLLEX_BENCHMARKS=OFF $QUOLLEX_REQUIRE \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DQUOLLEX_SANITIZE_TOOLS="$flags -static-libasan -static-libubsan"
cmake --build "$tools" -j "$QUOLLEX_JOBS"
for tool in launcher/quollex-run check/quollex-check; do
  # grep reads all of nm's output: with -q it would stop early, and nm's
  # SIGPIPE fail the pipeline.
  nm "$tools/$tool" | grep ' __asan_init' >/dev/null || {
    echo "sanitizers: $tool is not built with AddressSanitizer" >&2
    exit 1
  }
  echo "sanitized: $tool"
done
echo "--- ctest (the launcher and the check under ASan + UBSan)"
QUOLLEX_TEST_PRELOAD_FIRST='' QUOLLEX_TOOLS_SANITIZED=1 \
  ctest --test-dir "$tools" -j "$QUOLLEX_JOBS" --output-on-failure --no-tests=error \
  -R '^(packaging\.launcher|check\..*)$'

# Races on both roads with the sanitized library and a sanitized client.
seconds=${QUOLLEX_SANITIZER_STRESS_SECONDS:-5}
library="$build/semaphores/libquollex-semaphores.so"
for road in link rename; do
  denials=()
  if [ "$road" = rename ]; then
    denials=(--deny link=EPERM --deny linkat=EPERM)
  fi
  echo "--- races, $road road (ASan + UBSan)"
  "$build/testbox/testbox" --private-shm "${denials[@]}" -- \
    env SNAP_NAME=stress LD_PRELOAD="$runtime:$library" \
    "$build/tests/semaphores/semstress" --processes 8 --threads 4 --seconds "$seconds" --label "$road-road-sanitized"
done
