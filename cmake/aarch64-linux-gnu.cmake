# Cross build for 64-bit Arm (arm64) Linux with the GNU C library, using Debian's cross
# compiler (g++-aarch64-linux-gnu); the tests run under qemu-aarch64-static.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# What the variables mean, and how the tests find their runtime, is said in
# cross-linux-gnu.cmake.
set(QUOLLEX_CROSS_TRIPLE aarch64-linux-gnu)
set(QUOLLEX_CROSS_PROCESSOR aarch64)
set(QUOLLEX_CROSS_DEBIAN_ARCH arm64)
set(QUOLLEX_CROSS_QEMU aarch64)
set(QUOLLEX_CROSS_LOADER ld-linux-aarch64.so.1)
set(QUOLLEX_CROSS_MACHINE "AArch64")
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
