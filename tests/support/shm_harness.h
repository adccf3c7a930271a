// Runs shmclient, the POSIX shared-memory fixture, as a real process with the
// shared-memory library preloaded the way a packager preloads it, and tells
// how to put a command under the rules a snap applies to /dev/shm.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace quollex::test {

struct shm_invocation {
  std::vector<std::string> args;  // shmclient operations
  std::vector<std::string> env;   // NAME=VALUE, the whole environment besides LD_PRELOAD
  // none: the C library alone; library: the shared-memory library; recorded:
  // the library, then the recorder as its next definition.
  enum preload preload = preload::recorded;
  std::vector<std::string> preload_ahead;  // libraries ahead of the library under test
  std::vector<std::string> box;            // testbox options; empty: no testbox of its own
};

// Runs shmclient as `inv` says and waits for it.
result run_shm(const shm_invocation &inv);

// Paths of the built artefacts.
const char *shm_library_path();
const char *shm_client_path();
const char *testbox_path();

// The testbox options that put a command under a snap's /dev/shm rules for
// the snap instance `instance`: names in /dev/shm other than the instance's
// fail with EACCES; with `links_denied`, hard links to its semaphore names
// too (as older snapd releases had it). `refusals`, when not empty, names a
// file in which the box counts what it refused.
std::vector<std::string> snap_rules(const std::string &instance, bool links_denied,
                                    const std::string &refusals = "");

// Whether testbox can enforce a snap's rules here; `why` says why not.
bool snap_rules_available(std::string *why);

// True under CI=true, where a test that cannot run is a failure.
bool under_ci();

}  // namespace quollex::test

// Skips the test when testbox cannot apply a snap's rules (fails under CI).
#define REQUIRE_SNAP_RULES()                                  \
  do {                                                        \
    std::string why_not_;                                     \
    if (!::quollex::test::snap_rules_available(&why_not_)) {  \
      if (::quollex::test::under_ci()) {                      \
        FAIL() << "snap rules unavailable: " << why_not_;     \
      }                                                       \
      GTEST_SKIP() << "snap rules unavailable: " << why_not_; \
    }                                                         \
  } while (0)
