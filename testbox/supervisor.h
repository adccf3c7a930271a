// The rules a snap's confinement applies to /dev/shm, enforced by name on a
// command and every process it starts: a seccomp filter hands each system
// call that names a path to a supervisor in testbox, which judges the name
// as the snap's AppArmor profile does and lets the call go on or fails it.
#pragma once

#include <functional>
#include <string>

namespace testbox {

struct snap_rules {
  std::string instance;  // the snap instance whose names are allowed
  bool links_allowed =
      true;              // false: hard links to sem.snap.<instance>.* refused, as on older snapd
  int refusals_fd = -1;  // when not negative, every refusal is written here, one line each
};

// Runs the program `argv` (PATH searched) under `rules`: forks; the child
// calls `prepare` (identity, limits, further filters), loads the filter and
// hands its listener to this process, proves that the rules bind (a denied
// name must fail with EACCES, an unjudged one must not), then runs the
// program. This process judges every call until the child ends, and returns
// what testbox exits with: the child's status (128 + signal when killed), or,
// when the rules cannot be enforced, 77 (1 under CI=true) after saying why.
int run_under_snap_rules(const snap_rules &rules, const std::function<void()> &prepare,
                         char **argv);

}  // namespace testbox
