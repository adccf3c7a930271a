# Cross build for 64-bit Arm Linux with the GNU C library, using Debian's cross
# compiler (g++-aarch64-linux-gnu). Libraries for the target, GoogleTest among
# them, come from the multiarch directories (libgtest-dev:arm64 installs into
# /usr/lib/aarch64-linux-gnu). Programs built here run under qemu-user.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The emulated programs run on Debian's arm64 runtime from multiarch
# (libc6:arm64, libstdc++6:arm64: /lib/ld-linux-aarch64.so.1 and
# /usr/lib/aarch64-linux-gnu), found the way an arm64 machine finds it.
# QUOLLEX_AARCH64_PREFIX hands qemu another root for them (-L), such as the
# cross compiler's /usr/aarch64-linux-gnu; qemu 7.2 hangs every guest fork
# child under -L, though, and the tests fork.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's files live beside the host's under / (multiarch), so there is no
# separate sysroot; programs the build runs are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The emulator by absolute path: the tests start it with execve.
find_program(QUOLLEX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64
             DOC "qemu-user for aarch64, which runs the tests")
if(NOT QUOLLEX_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64-static not found (Debian: qemu-user-static); "
                      "the aarch64 tests run under it")
endif()
# No -E here: the tests hand the guest its LD_PRELOAD themselves.
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUOLLEX_QEMU_AARCH64}")
if(QUOLLEX_AARCH64_PREFIX)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L "${QUOLLEX_AARCH64_PREFIX}")
endif()
