// The rules a snap's confinement applies to /dev/shm, judged by name on a
// command and every process it starts: a seccomp filter hands each system
// call that names a path to a supervisor, which judges the name as the
// snap's AppArmor profile does and lets the call go on or fails it (testbox
// --snap-rules), or only notes what the rules would say and lets every call
// go on (quollex-check).
//
// Its rooms: rules.h (the rules as logic: what each call does with its
// names, names resolved as the kernel resolves them, the answers),
// session.cpp (the filter, the calls answered, the command run),
// trace_session.cpp (the same through a tracer, for a command that makes a
// listener of its own), session.h (what the two share),
// keeper.h (no process of the command's outlives the supervisor),
// secure_mode.h (set-user-ID programs run as they really run) and
// private_shm.cpp (a private /dev/shm in namespaces of its own).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace supervisor {

// One call that named something in /dev/shm, as the supervisor judged it.
struct judged_call {
  const char *call = "";       // the system call's name
  pid_t pid = 0;               // the calling thread
  std::string program;         // its name (/proc/<tid>/comm), read while it waits
  std::string path;            // the resolved name
  std::string path2;           // the new name of a link or a rename; empty otherwise
  std::string text;            // the path as the caller gave it (relative, say)
  std::string text2;           // the same for path2
  bool refused = false;        // by the rules: the call fails in the snap
  bool path_refused = false;   // the name is outside the rules
  bool path2_refused = false;  // the new name is outside the rules (or its link refused)
  int error = 0;               // the errno the call gets in the snap; 0 when allowed
  uint64_t flags = 0;          // the call's flags (open's, linkat's, renameat2's)
};

struct snap_rules {
  std::string instance;  // the snap instance whose names are allowed
  bool links_allowed =
      true;              // false: hard links to sem.snap.<instance>.* refused, as on older snapd
  int refusals_fd = -1;  // when not negative, every refusal is written here, one line each
  // Every call goes on as if unsupervised: the rules are judged, never
  // applied. Nothing is created in /dev/shm to prove that the filter binds.
  bool report_only = false;
  // Called for every call of the command's that names something in /dev/shm
  // (listing /dev/shm aside), in the order the calls arrive.
  std::function<void(const judged_call &)> observe;
  // How long processes the command leaves behind are still judged once it
  // has ended, in milliseconds, before they are killed; negative: until the
  // last of them ends.
  int linger_ms = 5000;
  // Told, once per program, why a program the command runs would run in
  // secure mode (AT_SECURE), where the loader ignores LD_PRELOAD, so that it
  // runs here without it; unset: the line goes to standard error.
  std::function<void(const std::string &why)> explain;
  const char *tool = "testbox";  // the program's name, in its messages
  // The status when the rules cannot be judged; negative: 77 (1 under CI=true).
  int unavailable_status = -1;
  // The command may make a listener of its own (a supervised program run by
  // quollex-load): its calls are stopped for a tracer, this process, instead
  // of a listener, which the kernel allows only one of per filter chain. A
  // call the command's own listener answers is not seen here (see
  // trace_session.cpp). x86_64 only; elsewhere the rules cannot be judged.
  bool supervised_program = false;
};

// Runs the program `argv` (PATH searched) under `rules`: forks; the child
// calls `prepare` (identity, limits, further filters), loads the filter and
// hands its listener to this process, proves that the rules bind (a denied
// name must be seen refused, an unjudged one must not fail), then runs the
// program. This process judges every call until the child ends (and the
// processes it left, see linger_ms), and returns the child's status (128 +
// signal when killed), or, when the rules cannot be judged,
// unavailable_status after saying why. No process of the command's outlives
// this one, however it ends (SIGKILL included): the processes it starts stay
// its descendants (whose memory it may read where Yama's ptrace_scope is 1),
// and are killed when it returns or dies.
int run_under_snap_rules(const snap_rules &rules, const std::function<void()> &prepare,
                         char **argv);

// Gives this process a mount namespace of its own with a fresh, empty tmpfs
// on /dev/shm (mode 1777, as a real /dev/shm): as root directly, otherwise
// inside a user namespace that maps the caller to root, or to itself when
// `keep_identity` (so that a program it runs holds no capability). Returns
// nullptr, or what failed, with errno telling why and `*hint` (never null)
// what may help.
const char *enter_private_shm(bool keep_identity, const char **hint);

}  // namespace supervisor
