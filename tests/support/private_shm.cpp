/*
 * Compares the device number of /dev/shm with the one named in the environment, and ends the
 * program when they differ.
 */
#include "private_shm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace quollex::test {

bool in_private_shm() {
  const char *expected = getenv("QUOLLEX_PRIVATE_SHM");
  struct stat st {};
  if (expected == nullptr || stat("/dev/shm", &st) != 0) {
    return false;
  }
  // A 64-bit number needs at most 20 digits and the terminating null, so it is not cut short.
  char actual[32];
  snprintf(actual, sizeof actual, "%llu", static_cast<unsigned long long>(st.st_dev));
  // Compared as text: device 42 matches "42", not "042" or "0x2a".
  return strcmp(expected, actual) == 0;
}

void require_private_shm(const char *program) {
  if (in_private_shm()) {
    return;
  }
  const bool ci = under_ci();
  fprintf(stderr,
          "%s: not run: /dev/shm is not a private one made by testbox, and this program removes "
          "what it finds there; run it through ctest, or as testbox --private-shm -- %s "
          "(%s)\n",
          program, program, ci ? "failing, since CI=true" : "skipped");
  exit(ci ? 1 : 77);
}

}  // namespace quollex::test
