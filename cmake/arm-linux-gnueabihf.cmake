# Cross build for 32-bit Arm with hardware floating point (armhf) Linux with the GNU C library, using Debian's cross
# compiler (g++-arm-linux-gnueabihf); the tests run under qemu-arm-static.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# What the variables mean, and how the tests find their runtime, is said in
# cross-linux-gnu.cmake.
set(QUOLLEX_CROSS_TRIPLE arm-linux-gnueabihf)
set(QUOLLEX_CROSS_PROCESSOR armv7l)
set(QUOLLEX_CROSS_DEBIAN_ARCH armhf)
set(QUOLLEX_CROSS_QEMU arm)
set(QUOLLEX_CROSS_LOADER ld-linux-armhf.so.3)
set(QUOLLEX_CROSS_MACHINE "ARM")
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
