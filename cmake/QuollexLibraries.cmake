# The preload libraries, one registration each, in the launcher's LD_PRELOAD
# order (see quollex_register_library in QuollexPreload.cmake). A library
# added here is built, packaged, launched, fuzzed, cross-checked, sanitized,
# recorded and shape-checked with the others.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/QuollexPreload.cmake)

quollex_register_library(semaphores TARGET quollex-semaphores
  SOURCE semaphores/preload-semaphores.cpp CALLS semaphores/calls.def CLIENT semclient)
quollex_register_library(shared-memory TARGET quollex-shared-memory
  SOURCE shared-memory/preload-shared-memory.cpp CALLS shared-memory/calls.def CLIENT shmclient)
quollex_register_library(files TARGET quollex-files
  SOURCE files/preload-files.cpp CALLS files/calls.def CLIENT fileclient)
