// Programs that run in secure mode.
//
// A set-user-ID or set-group-ID program (or one given file capabilities)
// run by an ordinary user runs with its owner's rights and AT_SECURE: the
// loader ignores LD_PRELOAD and removes it from the environment, so the
// program makes its names with the C library alone. Under the filter it
// would not (a filter sets no_new_privs: the program keeps the caller's
// rights, and the libraries would load), so the supervisor takes LD_PRELOAD
// out of the environment the call hands the kernel, and the program runs as
// it really would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace supervisor {

// Why the program at `path`, run by the caller (`caller` is /proc/<tid>),
// runs in secure mode: one line; empty when it does not.
std::string secure_mode(const std::string &path, const std::string &caller);

// An environment taken out of LD_PRELOAD, to be put back once the kernel
// has read it: the caller's memory may be its parent's too (vfork,
// posix_spawn), and an exec that fails returns to it.
struct environment_edit {
  int mem = -1;  // the caller's memory as it is at the call; gone with a successful exec
  uint64_t at = 0;
  std::vector<uintptr_t> original;  // the pointers, the final null included
  pid_t pid = 0;
  pid_t parent = 0;
  bool shared = false;  // the memory is the parent's too
  bool known = true;    // kcmp tells when it no longer is
};

// Takes every LD_PRELOAD entry out of the environment at `envp` in the
// memory of the stopped thread `pid`; false when there is none (or it
// cannot be done).
bool strip_preload(pid_t pid, uint64_t envp, environment_edit *edit);

// Puts the environment back once the call has gone on and the exec is
// over: when the caller's old memory is gone (the exec succeeded in a
// memory of its own), when it no longer shares its parent's (a vfork
// child's exec succeeded), when the caller is gone, or else after ten
// seconds (an exec that failed).
void restore_environment(environment_edit *edit);

}  // namespace supervisor
