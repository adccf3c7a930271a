# The test launcher for the machine that runs the tests, in a cross build:
# testbox/ configured and built as a project of its own with the host's
# compiler (no toolchain file), so testbox is native and its seccomp filter
# binds the emulator's own system calls. Defines QUOLLEX_TESTBOX (empty when
# the host lacks libseccomp), and every program of this directory depends on
# the build of it.
include(ExternalProject)

# The host's libseccomp, not the target's: looked for outside the find root.
# Read whether it is required before looking, so that CMake counts the
# variable as used (and does not warn about it) when the library is found.
set(quollex_require_host_seccomp "${CMAKE_REQUIRE_FIND_PACKAGE_Seccomp}")
find_path(QUOLLEX_HOST_SECCOMP_INCLUDE seccomp.h NO_CMAKE_FIND_ROOT_PATH)
mark_as_advanced(QUOLLEX_HOST_SECCOMP_INCLUDE)
if(NOT QUOLLEX_HOST_SECCOMP_INCLUDE)
  if(quollex_require_host_seccomp)
    message(FATAL_ERROR "libseccomp for the build machine not found (Debian: libseccomp-dev)")
  endif()
  message(STATUS "quollex: tests left out: they run under testbox, which needs the build "
                 "machine's libseccomp (Debian: libseccomp-dev)")
  set(QUOLLEX_TESTBOX "")
  return()
endif()

set(QUOLLEX_HOST_CXX_COMPILER "" CACHE FILEPATH
    "C++ compiler for the test tools that run on the build machine (default: the host's c++)")

set(host_tools_args -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_REQUIRE_FIND_PACKAGE_Seccomp=ON)
if(QUOLLEX_HOST_CXX_COMPILER)
  list(APPEND host_tools_args -DCMAKE_CXX_COMPILER=${QUOLLEX_HOST_CXX_COMPILER})
endif()
if(QUOLLEX_WERROR)
  list(APPEND host_tools_args "-DCMAKE_CXX_FLAGS=-Werror")
endif()

ExternalProject_Add(quollex-host-tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/testbox
  BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/host-tools
  CMAKE_ARGS ${host_tools_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/host-tools/testbox)

set(QUOLLEX_TESTBOX ${CMAKE_CURRENT_BINARY_DIR}/host-tools/testbox)

# Test programs start testbox (and CTest starts them through it), so each one
# waits for it. Run once the directory has defined its targets.
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(FATAL_ERROR "a cross build of the tests needs CMake 3.19 or later")
endif()
function(quollex_depend_on_host_tools)
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "quollex-host-tools")
      add_dependencies(${target} quollex-host-tools)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quollex_depend_on_host_tools)
