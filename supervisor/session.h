// What a supervisor's session does whichever way the command's calls reach
// it: the judge of one stopped call (its path read from the caller's memory,
// resolved, judged by the rules, noted and observed), the command started
// under the keeper with its probe, and the end. The listener's session
// (session.cpp) and the tracer's (trace_session.cpp) differ only in how a
// call is stopped and answered.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "keeper.h"
#include "rules.h"
#include "secure_mode.h"
#include "supervisor.h"

namespace supervisor {

// A call the filter stops, by its number on this machine.
struct known_call {
  int nr;
  const call_shape *shape;
};
std::vector<known_call> known_calls();

// One call of the command's, stopped: the calling thread, the call's number
// and its six arguments.
struct stopped_call {
  pid_t pid = 0;
  int nr = -1;
  uint64_t args[6] = {};
};

class call_judge {
 public:
  call_judge(const snap_rules &rules, std::string shm, std::vector<known_call> calls)
      : rules_(rules), shm_(std::move(shm)), calls_(std::move(calls)) {}

  // The answer to `call`, and in `*refused` what a refusal notes.
  // `waiting` tells whether the caller still waits for the answer.
  verdict decide(const stopped_call &call, const std::function<bool()> &waiting,
                 std::string *refused);
  // Once the caller is on its way again: an environment edited for an exec
  // put back, the refusal noted, the observer told.
  void finish(const verdict &v, const std::string &refused);

  bool probing = true;  // the box's own probe, not yet the command
  bool probe_refused = false;
  std::string probe_name;
  int probe_error = EACCES;  // what the probe's call gets when refused

 private:
  verdict decide_with(const stopped_call &call, const call_shape &shape, const std::string &caller,
                      int mem, const std::function<bool()> &waiting, std::string *refused);
  void observe(const stopped_call &stopped, const call_shape &shape, const target &first,
               const target &second, uint64_t flags, const verdict &v);
  int look_up(const std::string &caller, int mem, const uint64_t *args, const call_shape &shape,
              uint64_t flags, bool follow_last, target *t, std::string *unreadable,
              bool second = false);
  void run_as_really_run(const stopped_call &call, const std::string &path, uint64_t envp,
                         const std::function<bool()> &waiting);
  void note_refusal(const std::string &line) const;

  const snap_rules &rules_;
  std::string shm_;
  std::vector<known_call> calls_;
  bool observed_ = false;
  judged_call observed_call_;
  environment_edit edit_;
  std::vector<std::string> explained_;
};

// The command, started: its first process under the keeper, the socket its
// probe reports on, the pipe the keeper tells its status on.
struct command {
  keeper_handle keeper;
  pid_t pid = -1;
  int sock = -1;
  int report = -1;
};

// How the command's first process puts itself under the filter.
enum class stopping {
  listener,  // a listener of its own, handed over the socket
  tracer,    // calls traced: it waits on the socket for the tracer first
};

// Forks the keeper and the command's first process, which calls `prepare`,
// installs the filter and probes it, then waits for the word to run `argv`.
// 0, or the status to return after saying why the command cannot start.
int start_command(const snap_rules &rules, const std::vector<known_call> &calls, stopping how,
                  const std::function<void()> &prepare, char **argv, command *out);

// Reads the probe's report once it arrives on `cmd->sock`: when it proves
// that the rules bind, the command is told to run and "" returned; else why
// the rules cannot be judged.
std::string probe_failure(const snap_rules &rules, call_judge *j, command *cmd);

// Reads the command's status from the keeper once it has ended.
int command_status(const command &cmd);

// The time processes left behind are still judged (snap_rules::linger_ms).
struct linger {
  bool started = false;
  timespec end{};
  void start(int linger_ms);
  // Milliseconds left; -1: no end.
  int left(int linger_ms) const;
};

int exit_status(int status);
int cannot_enforce(const snap_rules &rules, const std::string &why, keeper_handle *keeper);

// Judges `argv` with a tracer instead of a listener (snap_rules::supervised_program).
int run_traced(const snap_rules &rules, const std::function<void()> &prepare, char **argv);

}  // namespace supervisor
