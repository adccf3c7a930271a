// The keeper: no process of the command outlives the supervisor.
//
// Between the supervisor and the command stands a keeper, the supervisor's
// child and the child subreaper of everything the command starts: what the
// command leaves behind (a daemon in a session of its own, a process that
// ignores SIGTERM) stays below it, a descendant of the supervisor. It hears
// of the supervisor's end through a pipe that only the supervisor holds, so
// that any end, SIGKILL included, reaches it; it then kills every process
// below it and exits. Its own end kills the command (PR_SET_PDEATHSIG). It
// has a process group of its own, so that a signal to the supervisor's group
// does not end it before its work; the command stays in the supervisor's
// group, the terminal's.
#pragma once

#include <sys/types.h>

#include <functional>

namespace supervisor {

// Runs in the keeper, the supervisor's new child: reads the life pipe's end
// `life` (whose other end only the supervisor holds), forks the command's
// first process, which calls `start` (never returning) with the keeper's
// pid, in the process group `group`; writes its pid, then its wait status
// once it ends, to `report`. `handed` is the command's alone: closed here
// once the command has it. `tool` begins its messages.
[[noreturn]] void keeper(int life, int report, pid_t group, const char *tool, int handed,
                         const std::function<void(pid_t keeper)> &start);

// The supervisor's side of the keeper.
struct keeper_handle {
  pid_t pid = -1;
  int life = -1;

  // Ends every process of the command's, and the keeper.
  void end();
};

}  // namespace supervisor
