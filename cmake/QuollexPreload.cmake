# quollex_add_preload_library(TARGET SOURCE...)
#
# A library made to be preloaded (LD_PRELOAD) into somebody else's process:
# only what its sources mark with default visibility is exported, it carries
# no soname, no exceptions and no RTTI, and it is linked by the C driver, so
# that it needs nothing of libstdc++ or libgcc_s at run time. Every symbol it
# uses must be resolved at link time (-z defs) from the C library alone.
include_guard(GLOBAL)
include(CheckFunctionExists)
include(CheckCXXCompilerFlag)

# dlsym lives in libc since glibc 2.34; older ones keep it in libdl.
check_function_exists(dlsym QUOLLEX_DLSYM_IN_LIBC)
# On 64-bit Arm, GCC calls libgcc's atomics, which bring a constructor of
# their own (it asks the kernel which instructions the processor has): the
# atomics are made inline instead.
check_cxx_compiler_flag(-mno-outline-atomics QUOLLEX_NO_OUTLINE_ATOMICS)

function(quollex_add_preload_library target)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    NO_SONAME ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE C)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  if(QUOLLEX_NO_OUTLINE_ATOMICS)
    target_compile_options(${target} PRIVATE -mno-outline-atomics)
  endif()
  target_link_options(${target} PRIVATE
    -Wl,--as-needed -Wl,-z,defs -Wl,-z,relro -Wl,-z,now)
  if(NOT QUOLLEX_DLSYM_IN_LIBC)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()

# quollex_register_library(NAME TARGET target SOURCE file CALLS file [CLIENT target])
#
# Registers a preload library: NAME (its directory, and the launcher's name
# for it), the target that builds it, its one source and its table of calls
# (calls.def, relative to the project's root), and the test fixture that
# drives it. Everything that handles "every library" reads the registration:
# the build, packaging and the launcher (QUOLLEX_PRELOAD_LIBRARIES, in
# LD_PRELOAD order), the fuzz build's instrumented copies, the recorders and
# the export checks (from the table), and the stage scripts (through the
# list the build writes, quollex-libraries.txt). The registrations
# themselves are in QuollexLibraries.cmake.
function(quollex_register_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET;SOURCE;CALLS;CLIENT" "")
  if(NOT arg_TARGET OR NOT arg_SOURCE OR NOT arg_CALLS)
    message(FATAL_ERROR "quollex_register_library(${name}): TARGET, SOURCE and CALLS are needed")
  endif()
  get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY QUOLLEX_PRELOAD_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY QUOLLEX_LIBRARY_${name}_TARGET ${arg_TARGET})
  set_property(GLOBAL PROPERTY QUOLLEX_LIBRARY_${name}_SOURCE ${root}/${arg_SOURCE})
  set_property(GLOBAL PROPERTY QUOLLEX_LIBRARY_${name}_CALLS ${root}/${arg_CALLS})
  set_property(GLOBAL PROPERTY QUOLLEX_LIBRARY_${name}_CLIENT "${arg_CLIENT}")
  get_property(all GLOBAL PROPERTY QUOLLEX_PRELOAD_LIBRARIES)
  set(QUOLLEX_PRELOAD_LIBRARIES ${all} PARENT_SCOPE)
endfunction()

# quollex_library(OUT NAME KEY): the registered KEY (TARGET, SOURCE, CALLS,
# CLIENT) of library NAME.
function(quollex_library out name key)
  get_property(value GLOBAL PROPERTY QUOLLEX_LIBRARY_${name}_${key})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

