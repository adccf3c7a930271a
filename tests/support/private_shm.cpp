#include "private_shm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace quollex::test {

void require_private_shm(const char *program) {
  const char *expected = getenv("QUOLLEX_PRIVATE_SHM");
  struct stat st {};
  const bool have_shm = stat("/dev/shm", &st) == 0;
  char actual[32];
  snprintf(actual, sizeof actual, "%llu", static_cast<unsigned long long>(st.st_dev));
  if (expected != nullptr && have_shm && strcmp(expected, actual) == 0) {
    return;
  }
  const char *ci = getenv("CI");
  const bool under_ci = ci != nullptr && strcmp(ci, "true") == 0;
  fprintf(stderr,
          "%s: not run: /dev/shm is not a private one made by testbox, and this program removes "
          "what it finds there; run it through ctest, or as testbox --private-shm -- %s "
          "(%s)\n",
          program, program, under_ci ? "failing, since CI=true" : "skipped");
  exit(under_ci ? 1 : 77);
}

}  // namespace quollex::test
