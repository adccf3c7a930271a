// The supervisor's session through a tracer, for a command that makes a
// seccomp listener of its own (quollex-load's supervisor thread), which the
// kernel refuses under a filter that already has one (EBUSY). The filter
// stops the same calls as the listener's session with SECCOMP_RET_TRACE;
// this process, attached to the command's first process before the filter
// is loaded (PTRACE_SEIZE, following every clone, fork, vfork and exec),
// judges each stopped call with the same judge (session.h) and refuses one
// by skipping it (system call number -1) with the error as its return value,
// which the kernel leaves as the call's result.
//
// What it judges and what it cannot. Where filters give a call different
// actions, the kernel takes the one of highest precedence, and a listener's
// (SECCOMP_RET_USER_NOTIF) outranks a tracer's: a call the command's own
// filter hands to its listener does not stop here. The listener may make
// the call itself from a thread outside its filter (under this filter only:
// that call stops here and is judged), answer it without a call, or continue
// it (SECCOMP_USER_NOTIF_FLAG_CONTINUE), which takes it to the kernel past
// every filter: a continued call is not judged. Every call the command's
// own filter lets through is judged here as without it. Under quollex-load:
// every call its supervisor thread makes is judged, every call of the
// program's it continues is not.
//
// The command is traced, so it cannot trace in turn (a debugger, strace),
// and a clone with CLONE_UNTRACED escapes. Written for x86_64 (its
// registers); elsewhere the rules cannot be judged this way.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session.h"

namespace supervisor {

#ifndef __x86_64__

int run_traced(const snap_rules &rules, const std::function<void()> & /*prepare*/,
               char ** /*argv*/) {
  return cannot_enforce(rules,
                        "a supervised program is judged through a tracer, written for x86_64 "
                        "only: not supported on this machine",
                        nullptr);
}

#else

namespace {

constexpr long trace_options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                               PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;

void resume(pid_t pid, int sig = 0) {
  // ESRCH: killed meanwhile; its end is reported like any.
  // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the signal as its data
  ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
}

class tracer {
 public:
  tracer(const snap_rules &rules, call_judge *j, command *cmd)
      : rules_(rules), judge_(j), cmd_(cmd) {
    traced.insert(cmd->pid);
  }

  // Every thread traced and not yet ended.
  std::set<pid_t> traced;

  // Takes in every report waiting, or with `block` waits for one; false
  // when no process is left to report.
  bool reap(bool block) {
    int status = 0;
    for (pid_t pid = 0; (pid = waitpid(-1, &status, __WALL | (block ? 0 : WNOHANG))) != 0;) {
      if (pid < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno != ECHILD;
      }
      reported(pid, status);
      if (block) {
        return true;
      }
    }
    return true;
  }

 private:
  void reported(pid_t pid, int status) {
    if (pid == cmd_->keeper.pid) {
      cmd_->keeper.pid = -1;  // its report pipe tells the rest
      return;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      traced.erase(pid);
      return;
    }
    if (!WIFSTOPPED(status)) {
      return;
    }
    traced.insert(pid);  // a new child's first stop may come before its parent's event
    const int sig = WSTOPSIG(status);
    const int event = (status >> 16) & 0xff;
    unsigned long message = 0;
    switch (event) {
      case PTRACE_EVENT_SECCOMP:
        answer(pid);
        return;
      case PTRACE_EVENT_FORK:
      case PTRACE_EVENT_VFORK:
      case PTRACE_EVENT_CLONE:
        if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message) == 0) {
          traced.insert(static_cast<pid_t>(message));
        }
        resume(pid);
        return;
      case PTRACE_EVENT_EXEC:
        // A thread other than the leader that executes takes the leader's
        // id; its own is gone without a report.
        if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message) == 0 &&
            static_cast<pid_t>(message) != pid) {
          traced.erase(static_cast<pid_t>(message));
        }
        resume(pid);
        return;
      case PTRACE_EVENT_STOP:
        // A stop of the whole process stays one until SIGCONT; anything else
        // (a new child's first stop, the end of a stop) goes on.
        if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
          ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
        } else {
          resume(pid);
        }
        return;
      default:
        resume(pid, sig);  // a signal on its way: delivered as it was
        return;
    }
  }

  void answer(pid_t pid) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
      return;  // killed meanwhile
    }
    stopped_call call;
    call.pid = pid;
    call.nr = static_cast<int>(regs.orig_rax);
    const unsigned long long args[6] = {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9};
    for (size_t i = 0; i < 6; ++i) {
      call.args[i] = args[i];
    }
    std::string refused;
    // A stopped tracee waits for its answer until it is killed.
    const verdict v = judge_->decide(
        call, [] { return true; }, &refused);
    if (!v.go_on && !rules_.report_only) {
      regs.orig_rax = static_cast<unsigned long long>(-1LL);
      regs.rax = static_cast<unsigned long long>(-static_cast<long long>(v.error));
      if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) {
        return;  // killed meanwhile
      }
    }
    resume(pid);
    judge_->finish(v, refused);
  }

  const snap_rules &rules_;
  call_judge *judge_;
  command *cmd_;
};

// Ends every process of the command's and the keeper. A traced process's
// end reaches its parent only once its tracer has taken it in: the keeper,
// which waits for each process it kills, is waited for here while every
// report is taken in.
void end_traced(tracer *t, command *cmd) {
  if (cmd->keeper.life >= 0) {
    close(cmd->keeper.life);
    cmd->keeper.life = -1;
  }
  while (cmd->keeper.pid > 0 && t->reap(true)) {
  }
  cmd->keeper.pid = -1;
}

}  // namespace

int run_traced(const snap_rules &rules, const std::function<void()> &prepare, char **argv) {
  const char *tool = rules.tool;
  bool ok = false;
  std::string shm = real_path("/dev/shm", &ok);
  if (!ok) {
    return cannot_enforce(rules, "there is no /dev/shm", nullptr);
  }
  const std::vector<known_call> calls = known_calls();
  command cmd;
  if (const int failed = start_command(rules, calls, stopping::tracer, prepare, argv, &cmd)) {
    return failed;
  }
  // Every stop is told by SIGCHLD, read from a descriptor: its default
  // action here whatever was inherited (an ignored SIGCHLD tells nothing).
  struct sigaction told {};
  told.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &told, nullptr);
  sigset_t chld;
  sigset_t old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  const int ended = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (ended < 0) {
    const int error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return cannot_enforce(rules, std::string("signalfd: ") + strerror(error), &cmd.keeper);
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the options as its data
  if (ptrace(PTRACE_SEIZE, cmd.pid, nullptr, reinterpret_cast<void *>(trace_options)) != 0) {
    const int error = errno;
    close(ended);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return cannot_enforce(rules,
                          std::string("the command cannot be traced (ptrace: ") + strerror(error) +
                              "; Yama's ptrace_scope 3, or 2 without CAP_SYS_PTRACE, forbids "
                              "it)",
                          &cmd.keeper);
  }
  call_judge sup(rules, shm, calls);
  sup.probe_name = joined(shm, "testbox-probe." + std::to_string(cmd.pid));
  sup.probe_error = rules.report_only ? ENOENT : EACCES;
  tracer t(rules, &sup, &cmd);
  const char attached = 'a';
  std::string failure;
  if (write(cmd.sock, &attached, 1) != 1) {
    failure = "the command cannot be started";
  }

  int status = 0;
  const int linger_ms = rules.linger_ms;
  linger lingering;
  while (failure.empty()) {
    t.reap(false);
    int timeout = -1;
    if (lingering.started) {
      timeout = lingering.left(linger_ms);
      if (t.traced.empty() || timeout == 0) {
        break;
      }
    }
    pollfd fds[3] = {{ended, POLLIN, 0},
                     {sup.probing ? cmd.sock : -1, POLLIN, 0},
                     {lingering.started ? -1 : cmd.report, POLLIN, 0}};
    const int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "%s: poll: %s\n", tool, strerror(errno));
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (read(ended, &info, sizeof info) > 0) {
      }
    }
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      failure = probe_failure(rules, &sup, &cmd);
    }
    if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      status = command_status(cmd);
      lingering.start(linger_ms);
    }
  }
  end_traced(&t, &cmd);
  close(cmd.report);
  close(ended);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (!failure.empty()) {
    return cannot_enforce(rules, failure, nullptr);
  }
  return exit_status(status);
}

#endif

}  // namespace supervisor
