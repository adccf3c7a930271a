# The preload libraries, one registration each, in the launcher's LD_PRELOAD
# order (see quollex_register_library in QuollexPreload.cmake). A library
# added here is built, packaged, launched, checked (quollex-check),
# cross-checked, sanitized, recorded, shape-checked and run by the safety
# tests with the others, and built instrumented for fuzzing
# (quollex-<name>-fuzz); what a fuzz target feeds it is that target's own
# (fuzz/), as each library's inputs are. Its client fixture is
# tests/fixtures/<CLIENT>.cpp, its tests tests/<name>/. Nothing else lists
# the libraries (the library_lists test).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/QuollexPreload.cmake)

quollex_register_library(semaphores TARGET quollex-semaphores
  SOURCE semaphores/preload-semaphores.cpp CALLS semaphores/calls.def CLIENT semclient)
quollex_register_library(shared-memory TARGET quollex-shared-memory
  SOURCE shared-memory/preload-shared-memory.cpp CALLS shared-memory/calls.def CLIENT shmclient)
quollex_register_library(files TARGET quollex-files
  SOURCE files/preload-files.cpp CALLS files/calls.def CLIENT fileclient)
