// Test programs remove and list what they find in /dev/shm. They do so only
// in a /dev/shm that testbox made for them: on a developer's machine the real
// one holds other programs' semaphores and shared memory.
#pragma once

#include "common/quollex-ci.h"

namespace quollex::test {

// True under CI=true, where a test that cannot run is a failure.
using quollex::under_ci;

// True when /dev/shm is the private one testbox --private-shm mounted for
// this process tree (it names that file system in QUOLLEX_PRIVATE_SHM).
bool in_private_shm();

// Returns when in_private_shm(). Otherwise says so on standard error and
// exits with CTest's skip code, 77, or with 1 under CI=true, where a test
// that cannot run is a failure.
void require_private_shm(const char *program);

}  // namespace quollex::test
