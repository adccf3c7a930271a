# Shared part of the cross toolchain files (cmake/<triple>.cmake): a Linux
# target with the GNU C library, built with Debian's cross compiler
# (g++-<triple>) and run under qemu-user. Each toolchain file sets
#
#   QUOLLEX_CROSS_TRIPLE       GNU triple, also the multiarch directory name
#   QUOLLEX_CROSS_PROCESSOR    CMAKE_SYSTEM_PROCESSOR
#   QUOLLEX_CROSS_DEBIAN_ARCH  Debian's name of the architecture (the package's
#                              Architecture field, the :<arch> of its packages)
#   QUOLLEX_CROSS_QEMU         qemu-user's name for the processor
#   QUOLLEX_CROSS_LOADER       the dynamic loader's file name
#   QUOLLEX_CROSS_MACHINE      readelf's name of the machine (its "Machine:" line)
#
# and then includes this file. The toolchain files are the table of the
# architectures the project is built for: scripts/architectures reads it for
# the cross stage, the package lists and the tests (a new architecture is its
# toolchain file and its cross compiler's line in .ci/packages/cross.txt).
#
# Libraries for the target that the build links (GoogleTest) come from the
# multiarch directories (libgtest-dev:<arch> installs into /usr/lib/<triple>),
# or, where QUOLLEX_GTEST_SOURCE_DIR is set, are built from GoogleTest's
# sources with the cross compiler.
#
# The programs built for the tests run on the cross compiler's own runtime,
# /usr/<triple>/lib (libc6-<arch>-cross, libstdc++6-<arch>-cross, which come
# with the cross compiler): tests/CMakeLists.txt gives each of them that
# directory's loader as its interpreter and the directory as its run path
# (QUOLLEX_CROSS_RUNTIME). qemu's -L would do the same without touching the
# programs, but qemu 7.2 hangs every guest fork child under -L, and the tests
# fork. The libraries themselves, and so the package, are linked as for the
# target machine. QUOLLEX_QEMU_PREFIX hands qemu a root (-L) all the same.
if(NOT QUOLLEX_CROSS_TRIPLE)
  message(FATAL_ERROR "cmake/cross-linux-gnu.cmake is included by a toolchain file")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUOLLEX_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${QUOLLEX_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${QUOLLEX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUOLLEX_CROSS_TRIPLE}-g++)

# The target's files live beside the host's under / (multiarch), so there is no
# separate sysroot; programs the build runs are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(QUOLLEX_CROSS_RUNTIME /usr/${QUOLLEX_CROSS_TRIPLE}/lib)
set(QUOLLEX_CROSS_INTERPRETER ${QUOLLEX_CROSS_RUNTIME}/${QUOLLEX_CROSS_LOADER})

# The emulator by absolute path: the tests start it with execve.
find_program(QUOLLEX_QEMU_${QUOLLEX_CROSS_PROCESSOR}
             NAMES qemu-${QUOLLEX_CROSS_QEMU}-static qemu-${QUOLLEX_CROSS_QEMU}
             DOC "qemu-user for ${QUOLLEX_CROSS_PROCESSOR}, which runs the tests")
set(quollex_qemu "${QUOLLEX_QEMU_${QUOLLEX_CROSS_PROCESSOR}}")
if(NOT quollex_qemu)
  message(FATAL_ERROR "qemu-${QUOLLEX_CROSS_QEMU}-static not found (Debian: qemu-user-static); "
                      "the ${QUOLLEX_CROSS_PROCESSOR} tests run under it")
endif()
# No -E here: the tests hand the guest its LD_PRELOAD themselves.
set(CMAKE_CROSSCOMPILING_EMULATOR "${quollex_qemu}")
if(QUOLLEX_QEMU_PREFIX)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L "${QUOLLEX_QEMU_PREFIX}")
endif()

# Debian's multiarch library directory, which GNUInstallDirs picks by itself
# only in a native build (with the prefix /usr); the package needs it.
set(CMAKE_INSTALL_LIBDIR lib/${QUOLLEX_CROSS_TRIPLE} CACHE PATH "Object code libraries (lib/<triple>)")
