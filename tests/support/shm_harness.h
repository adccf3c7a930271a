// The shared-memory library's defaults for the one harness (harness.h):
// shmclient, the POSIX shared-memory fixture, with the shared-memory library
// preloaded and its recorder as the next definition.
#pragma once

#include "harness.h"

namespace quollex::test {

// An invocation whose `library` run_shm() sets; `box` holds testbox options
// (snap_rules(...), say).
using shm_invocation = invocation;

// Runs shmclient as `inv` says, with the shared-memory library, and waits for it.
inline result run_shm(invocation inv) {
  inv.library = library::shared_memory;
  return run(inv);
}

inline const char *shm_library_path() { return library_path(library::shared_memory); }

}  // namespace quollex::test
