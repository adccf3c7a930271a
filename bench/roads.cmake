# The roads of roads.h: the instructions one call adds on each (under
# callgrind) and the stack each uses, with the C library alone and with the
# libraries. Neither program needs Google Benchmark; both run under testbox.
find_package(Threads REQUIRED)
add_executable(stack-use ${CMAKE_CURRENT_SOURCE_DIR}/stack-use.cpp)
target_link_libraries(stack-use PRIVATE Threads::Threads)

include(CheckIncludeFileCXX)
check_include_file_cxx(valgrind/callgrind.h QUOLLEX_HAVE_CALLGRIND_H)
if(QUOLLEX_HAVE_CALLGRIND_H)
  add_executable(road-instructions ${CMAKE_CURRENT_SOURCE_DIR}/road-instructions.cpp)
else()
  message(STATUS "quollex: road-instructions left out: no valgrind/callgrind.h (Debian: valgrind)")
endif()

if(TARGET testbox)
  # QUOLLEX_BENCH_BEFORE=DIR in the environment of the build adds the figures
  # of the libraries built in DIR (an earlier version) to both tables.
  set(quollex_road_libraries
      $<TARGET_FILE:quollex-semaphores> $<TARGET_FILE:quollex-shared-memory>
      $<TARGET_FILE:quollex-files>)

  # cmake --build build --target bench-stack: the stack of each road.
  add_custom_target(bench-stack
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/measure-stack.sh
            ${QUOLLEX_TESTBOX} $<TARGET_FILE:stack-use> ${quollex_road_libraries}
    DEPENDS stack-use quollex-semaphores quollex-shared-memory quollex-files testbox
    USES_TERMINAL
    VERBATIM)

  # cmake --build build --target bench-road-instructions: the instructions of
  # one call on each road (needs valgrind).
  if(TARGET road-instructions)
    add_custom_target(bench-road-instructions
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/count-road-instructions.sh
              ${QUOLLEX_TESTBOX} $<TARGET_FILE:road-instructions> ${quollex_road_libraries}
      DEPENDS road-instructions quollex-semaphores quollex-shared-memory quollex-files testbox
      USES_TERMINAL
      VERBATIM)
  endif()
endif()
