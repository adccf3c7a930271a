# Cross build for 64-bit little-endian POWER (ppc64el) Linux with the GNU C library, using Debian's cross
# compiler (g++-powerpc64le-linux-gnu); the tests run under qemu-ppc64le-static.
#
#   cmake -S . -B build-ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake
#
# What the variables mean, and how the tests find their runtime, is said in
# cross-linux-gnu.cmake.
set(QUOLLEX_CROSS_TRIPLE powerpc64le-linux-gnu)
set(QUOLLEX_CROSS_PROCESSOR ppc64le)
set(QUOLLEX_CROSS_DEBIAN_ARCH ppc64el)
set(QUOLLEX_CROSS_QEMU ppc64le)
set(QUOLLEX_CROSS_LOADER ld64.so.2)
set(QUOLLEX_CROSS_MACHINE "PowerPC64")
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
