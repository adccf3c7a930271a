// quollex: whether the process runs under CI (CI=true), where the project's
// tools and tests count what they cannot run as a failure, never a skip.
// For the tools and the tests; the preload libraries never read CI.
#pragma once

#include <cstdlib>
#include <cstring>

namespace quollex {

inline bool under_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace quollex
