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
