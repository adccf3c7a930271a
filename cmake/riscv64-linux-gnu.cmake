# Cross build for 64-bit RISC-V (riscv64) Linux with the GNU C library, using Debian's cross
# compiler (g++-riscv64-linux-gnu); the tests run under qemu-riscv64-static.
#
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake
#
# What the variables mean, and how the tests find their runtime, is said in
# cross-linux-gnu.cmake.
set(QUOLLEX_CROSS_TRIPLE riscv64-linux-gnu)
set(QUOLLEX_CROSS_PROCESSOR riscv64)
set(QUOLLEX_CROSS_DEBIAN_ARCH riscv64)
set(QUOLLEX_CROSS_QEMU riscv64)
set(QUOLLEX_CROSS_LOADER ld-linux-riscv64-lp64d.so.1)
set(QUOLLEX_CROSS_MACHINE "RISC-V")
# Debian 12 has no riscv64 in its archive, so no libgtest-dev:riscv64:
# GoogleTest is built from the sources in Debian's googletest package.
set(QUOLLEX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built with the cross compiler for the tests")
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
