# Cross build for IBM Z (s390x), big-endian, Linux with the GNU C library, using Debian's cross
# compiler (g++-s390x-linux-gnu); the tests run under qemu-s390x-static.
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
#
# What the variables mean, and how the tests find their runtime, is said in
# cross-linux-gnu.cmake.
set(QUOLLEX_CROSS_TRIPLE s390x-linux-gnu)
set(QUOLLEX_CROSS_PROCESSOR s390x)
set(QUOLLEX_CROSS_DEBIAN_ARCH s390x)
set(QUOLLEX_CROSS_QEMU s390x)
set(QUOLLEX_CROSS_LOADER ld64.so.1)
set(QUOLLEX_CROSS_MACHINE "IBM S/390")
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
