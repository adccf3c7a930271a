// The supervisor's session: a seccomp filter stops each system call that
// names a path and hands it to this supervisor (through a listener here,
// through a tracer in trace_session.cpp; session.h is what both share), which reads the path from
// the caller's memory, resolves it as the kernel would (from the caller's
// working directory or directory descriptor, through /proc/<tid>; symbolic
// links followed where the call follows them), and answers as the rules
// (rules.h) say: go on (the kernel then does the call itself), or fail with
// the errno the confined call would get. The supervisor runs in the same
// mount namespace as the command, so a path means the same to both.
// Reporting only, it lets every call go on, whatever the rules say, and only
// tells its observer.
//
// This is a test tool, not a security boundary: the caller's memory and the
// file system may change between the supervisor's look and the kernel's
// (another thread rewriting the path, a rename in between). Programs under
// test do not play such games; a hostile one could slip past.
//
// The supervisor stays responsive and bounded: every answer is computed
// from a few look-ups, and an unexpected failure fails the call with EACCES
// rather than leaving the caller waiting. The one wait is for the exec of a
// program run in secure mode (secure_mode.h): milliseconds when it
// succeeds, ten seconds at most when it fails.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/quollex-ci.h"
#include "keeper.h"
#include "rules.h"
#include "secure_mode.h"
#include "session.h"
#include "supervisor.h"

namespace supervisor {
namespace {

constexpr int exit_skipped = 77;

using quollex::under_ci;

// ---- The caller's side of a call

// Reads a NUL-terminated path from the caller's memory: 0 and the path, or
// the errno the kernel would give (EFAULT, ENAMETOOLONG), or -1 when the
// memory cannot be read at all.
int read_path(int mem, uint64_t address, std::string *out) {
  if (address == 0) {
    return EFAULT;
  }
  constexpr uint64_t page = 4096;
  out->clear();
  while (out->size() < PATH_MAX) {
    char buf[page];
    const uint64_t at = address + out->size();
    const size_t want = page - at % page;
    const ssize_t n = pread(mem, buf, want, static_cast<off_t>(at));
    if (n <= 0) {
      return out->empty() && errno != EIO ? -1 : EFAULT;
    }
    const void *end = memchr(buf, '\0', static_cast<size_t>(n));
    if (end != nullptr) {
      out->append(buf, static_cast<size_t>(static_cast<const char *>(end) - buf));
      return 0;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return ENAMETOOLONG;
}

// Reads the path of an AF_UNIX socket address `length` bytes long: 0 and the
// path (empty when the address names no file: another family, an abstract
// or unnamed socket, a length the kernel refuses itself), EFAULT, or -1 when
// the memory cannot be read at all.
int read_unix_path(int mem, uint64_t address, uint64_t length, std::string *out) {
  out->clear();
  sockaddr_un sa{};
  constexpr size_t path_at = offsetof(sockaddr_un, sun_path);
  if (address == 0 || length <= path_at || length > sizeof sa) {
    return 0;
  }
  const ssize_t n = pread(mem, &sa, length, static_cast<off_t>(address));
  if (n != static_cast<ssize_t>(length)) {
    return n < 0 && errno != EIO ? -1 : EFAULT;
  }
  if (sa.sun_family != AF_UNIX || sa.sun_path[0] == '\0') {
    return 0;
  }
  out->assign(sa.sun_path, strnlen(sa.sun_path, length - path_at));
  return 0;
}

}  // namespace

verdict call_judge::decide(const stopped_call &call, const std::function<bool()> &waiting,
                           std::string *refused) {
  observed_ = false;
  const call_shape *shape = nullptr;
  for (const auto &c : calls_) {
    if (c.nr == call.nr) {
      shape = c.shape;
    }
  }
  if (shape == nullptr) {
    *refused = "syscall-" + std::to_string(call.nr) + " (not known to the supervisor)";
    return fail(EACCES);
  }
  const std::string caller = "/proc/" + std::to_string(call.pid);
  const int mem = open((caller + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    *refused = std::string(shape->name) + " (the caller's memory cannot be read)";
    return fail(EACCES);
  }
  const verdict v = decide_with(call, *shape, caller, mem, waiting, refused);
  close(mem);
  return v;
}

void call_judge::finish(const verdict &v, const std::string &refused) {
  if (edit_.mem >= 0) {
    restore_environment(&edit_);
  }
  if (!v.go_on && !refused.empty()) {
    note_refusal(refused);
  }
  // The observer hears of the call once the caller is on its way again.
  if (observed_) {
    observed_ = false;
    rules_.observe(observed_call_);
  }
}

verdict call_judge::decide_with(const stopped_call &call, const call_shape &shape,
                                const std::string &caller, int mem,
                                const std::function<bool()> &waiting, std::string *refused) {
  const auto *args = call.args;
  auto flags = static_cast<uint64_t>(shape.fixed_flags);
  if (shape.flags_arg >= 0 && !shape.how) {
    flags |= args[shape.flags_arg];
  }
  if (shape.how) {
    uint64_t how_flags = 0;
    if (pread(mem, &how_flags, sizeof how_flags, static_cast<off_t>(args[shape.flags_arg])) !=
        static_cast<ssize_t>(sizeof how_flags)) {
      return go_on;  // the kernel answers EFAULT itself
    }
    flags |= how_flags;
  }
  if (shape.what == action::open && shape.flags_arg >= 0 && !shape.how) {
    flags &= 0xffffffffU;  // open's flags are an int
  }

  target first;
  target second;
  std::string unreadable;
  // AT_EMPTY_PATH is a flag of the *at calls only (open's O_DSYNC shares its bit).
  const bool at_flags = shape.last == follow::at_follow || shape.last == follow::at_nofollow;
  const int got = look_up(caller, mem, args, shape, at_flags ? flags : 0,
                          follows_last(shape.last, flags), &first, &unreadable);
  if (got != 0) {
    return got < 0 ? go_on : fail(got);
  }
  if (shape.path2_arg >= 0) {
    const int got2 = look_up(caller, mem, args, shape, 0, false, &second, &unreadable, true);
    if (got2 != 0) {
      return got2 < 0 ? go_on : fail(got2);
    }
  }
  if (!unreadable.empty()) {
    *refused = std::string(shape.name) + " (" + unreadable + ")";
    return fail(EACCES);
  }
  const verdict v = judge(rules_, shape, first, shape.path2_arg >= 0 ? &second : nullptr, flags);
  if (shape.envp_arg >= 0 && !probing && (v.go_on || rules_.report_only)) {
    run_as_really_run(call, first.path, args[shape.envp_arg], waiting);
  }
  if (!probing && rules_.observe) {
    observe(call, shape, first, second, flags, v);
  }
  if (!v.go_on) {
    *refused = shape.name;
    if (first_refused(rules_, shape, first)) {
      *refused += " " + first.path;
    }
    if (shape.path2_arg >= 0 && !(shape.what == action::link ? link_allowed(rules_, second)
                                                             : name_allowed(rules_, second))) {
      *refused += " " + second.path;
    }
    if (probing && first.path == probe_name && v.error == probe_error) {
      probe_refused = true;
    }
  }
  return v;
}

// Keeps a call on a name in /dev/shm for the observer.
void call_judge::observe(const stopped_call &stopped, const call_shape &shape, const target &first,
                         const target &second, uint64_t flags, const verdict &v) {
  const bool two = shape.path2_arg >= 0;
  const bool listing =
      shape.what == action::open && first.itself && (flags & O_TMPFILE) != O_TMPFILE;
  if ((!first.judged || listing) && !(two && second.judged)) {
    return;
  }
  judged_call &call = observed_call_;
  call = judged_call{};
  call.call = shape.name;
  call.pid = stopped.pid;
  call.path = first.path;
  call.text = first.text;
  call.path_refused = first_refused(rules_, shape, first);
  if (two) {
    call.path2 = second.path;
    call.text2 = second.text;
    call.path2_refused =
        !(shape.what == action::link ? link_allowed(rules_, second) : name_allowed(rules_, second));
  }
  call.refused = !v.go_on;
  call.error = v.go_on ? 0 : v.error;
  call.flags = flags;
  // Read now: a thread may be gone by the time the observer hears of it.
  const int comm =
      open(("/proc/" + std::to_string(stopped.pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  char name[64] = {};
  ssize_t n = comm >= 0 ? read(comm, name, sizeof name - 1) : -1;
  if (comm >= 0) {
    close(comm);
  }
  while (n > 0 && name[n - 1] == '\n') {
    --n;
  }
  call.program = n > 0 ? std::string(name, static_cast<size_t>(n)) : "?";
  observed_ = true;
}

// Resolves the call's first path argument (its second with `second`): 0
// and `*t` filled; -1 when the kernel will fail the call by itself before
// judging any name (a bad descriptor, a missing directory, an empty path)
// or when the argument names no file (a socket address of another kind);
// or an errno to answer with.
int call_judge::look_up(const std::string &caller, int mem, const uint64_t *args,
                        const call_shape &shape, uint64_t flags, bool follow_last, target *t,
                        std::string *unreadable, bool second) {
  const int dirfd_arg = second ? shape.dirfd2_arg : shape.dirfd_arg;
  const int path_arg = second ? shape.path2_arg : shape.path_arg;
  std::string text;
  const int got = shape.address_len_arg >= 0
                      ? read_unix_path(mem, args[path_arg], args[shape.address_len_arg], &text)
                      : read_path(mem, args[path_arg], &text);
  if (got < 0) {
    *unreadable = "the caller's memory cannot be read";
    return 0;
  }
  if (got == EFAULT) {
    return -1;
  }
  if (got != 0) {
    return got;
  }
  if (text.empty() && shape.what == action::exec && (flags & AT_EMPTY_PATH) != 0) {
    // fexecve: the program is the descriptor's file, judged by its name.
    const std::string fd = caller + "/fd/" + std::to_string(static_cast<int>(args[dirfd_arg]));
    if (!read_link(fd, &text) || text.empty() || text[0] != '/') {
      return -1;  // EBADF, or a file of no directory (a memfd): nothing to judge
    }
  }
  if (text.empty()) {
    if ((flags & AT_EMPTY_PATH) == 0) {
      return -1;  // ENOENT
    }
    // The descriptor's own file (linkat of an unnamed file, say): nothing
    // to judge here, but a new name given with it still is.
    t->exists = true;
    return 0;
  }
  std::string base;
  if (text[0] != '/') {
    const int dirfd = dirfd_arg >= 0 ? static_cast<int>(args[dirfd_arg]) : AT_FDCWD;
    const std::string link =
        dirfd == AT_FDCWD ? caller + "/cwd" : caller + "/fd/" + std::to_string(dirfd);
    if (!read_link(link, &base)) {
      if (dirfd == AT_FDCWD) {
        *unreadable = "the caller's working directory cannot be read";
        return 0;
      }
      return -1;  // EBADF
    }
    if (base.empty() || base[0] != '/') {
      return -1;  // ENOTDIR: not a directory of any file system
    }
  }
  t->text = text;
  return resolve(shm_, caller, base, text, follow_last, t) ? 0 : -1;
}

// A program that runs in secure mode runs without LD_PRELOAD, and the
// reason is told once per program.
void call_judge::run_as_really_run(const stopped_call &call, const std::string &path, uint64_t envp,
                                   const std::function<bool()> &waiting) {
  const std::string why = secure_mode(path, "/proc/" + std::to_string(call.pid));
  if (why.empty() || !waiting()) {
    return;
  }
  strip_preload(call.pid, envp, &edit_);
  if (std::find(explained_.begin(), explained_.end(), path) != explained_.end()) {
    return;
  }
  explained_.push_back(path);
  if (rules_.explain) {
    rules_.explain(why);
  } else {
    fprintf(stderr, "%s: %s\n", rules_.tool, why.c_str());
  }
}

void call_judge::note_refusal(const std::string &line) const {
  if (probing || rules_.refusals_fd < 0) {
    return;
  }
  const std::string out = line + "\n";
  if (write(rules_.refusals_fd, out.data(), out.size()) < 0) {
    fprintf(stderr, "%s: cannot note a refusal: %s\n", rules_.tool, strerror(errno));
  }
}

// ---- Starting the command under the filter

// ---- Starting the command under the filter

std::vector<known_call> known_calls() {
  std::vector<known_call> out;
  const uint32_t arch = seccomp_arch_native();
  for (const auto &shape : call_shapes()) {
    int nr = seccomp_syscall_resolve_name(shape.name);
    if (nr == __NR_SCMP_ERROR && strcmp(shape.name, "fchmodat2") == 0 &&
        (arch == SCMP_ARCH_X86_64 || arch == SCMP_ARCH_AARCH64)) {
      nr = fchmodat2_number;
    }
    if (nr >= 0) {
      out.push_back({nr, &shape});
    }
  }
  return out;
}

namespace {

constexpr char run_word = 'g';       // the supervisor to the command: the probe passed, run
constexpr char attached_word = 'a';  // the tracer to the command: attached, go on

bool send_fd(int sock, int fd) {
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

int receive_fd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  const cmsghdr *cmsg = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
    return -1;
  }
  int fd = -1;
  memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

// What the child's probe saw: the errno of an open the rules refuse, and of
// one they do not judge (0 when it worked).
struct probe_report {
  int refused = 0;
  int unjudged = 0;
};

std::string probe_path() { return "/dev/shm/testbox-probe." + std::to_string(getpid()); }

[[noreturn]] void child(const std::vector<known_call> &calls, int sock, stopping how,
                        bool report_only, const std::function<void()> &prepare, char **argv,
                        pid_t keeper, const char *tool) {
  char word = 0;
  // Traced: the tracer attaches before the command changes its identity,
  // and is there before the first call it traces.
  if (how == stopping::tracer && (read(sock, &word, 1) != 1 || word != attached_word)) {
    _exit(1);
  }
  prepare();
  // After prepare: a change of identity clears the parent-death signal.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != keeper) {
    _exit(1);  // the keeper is gone already
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    fprintf(stderr, "%s: seccomp_init failed\n", tool);
    _exit(1);
  }
  const uint32_t action = how == stopping::tracer ? SCMP_ACT_TRACE(0) : SCMP_ACT_NOTIFY;
  for (const auto &c : calls) {
    const int rc = seccomp_rule_add(ctx, action, c.nr, 0);
    if (rc != 0) {
      fprintf(stderr, "%s: cannot stop %s for the supervisor: %s\n", tool, c.shape->name,
              strerror(-rc));
      _exit(1);
    }
  }
  int rc = seccomp_load(ctx);
  if (how == stopping::listener) {
    const int listener = rc == 0 ? seccomp_notify_fd(ctx) : -1;
    if (rc != 0 || listener < 0) {
      fprintf(stderr, "%s: a filter that stops calls for a supervisor cannot be loaded: %s\n", tool,
              strerror(rc != 0 ? -rc : -listener));
      _exit(1);
    }
    if (!send_fd(sock, listener)) {
      _exit(1);
    }
    close(listener);
  } else if (rc != 0) {
    fprintf(stderr, "%s: a filter that stops calls for a tracer cannot be loaded: %s\n", tool,
            strerror(-rc));
    _exit(1);
  }

  // Enforcing, a new name the rules refuse must fail with EACCES; reporting,
  // the probe creates nothing: a missing name opened must reach the
  // supervisor, and fail with ENOENT as it does unsupervised.
  probe_report report;
  const std::string probe = probe_path();
  const int probe_flags =
      report_only ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  const int denied = open(probe.c_str(), probe_flags, 0600);
  report.refused = denied < 0 ? errno : 0;
  if (denied >= 0) {
    close(denied);
    if (!report_only) {
      unlink(probe.c_str());
    }
  }
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  report.unjudged = root < 0 ? errno : 0;
  if (root >= 0) {
    close(root);
  }
  if (write(sock, &report, sizeof report) != static_cast<ssize_t>(sizeof report) ||
      read(sock, &word, 1) != 1 || word != run_word) {
    _exit(1);
  }
  close(sock);
  execvp(argv[0], argv);
  fprintf(stderr, "%s: cannot run %s: %s\n", tool, argv[0], strerror(errno));
  _exit(127);
}

// The command's first process, for the signal handler that passes on the
// signals meant for it.
pid_t command_pid = -1;

void forward_signal(int sig) {
  if (command_pid > 0) {
    kill(command_pid, sig);
  }
}

}  // namespace

int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int cannot_enforce(const snap_rules &rules, const std::string &why, keeper_handle *keeper) {
  if (keeper != nullptr) {
    keeper->end();
  }
  if (rules.unavailable_status >= 0) {
    fprintf(stderr, "%s: the snap's rules cannot be judged: %s\n", rules.tool, why.c_str());
    return rules.unavailable_status;
  }
  fprintf(stderr, "%s: the snap's rules cannot be enforced: %s; %s\n", rules.tool, why.c_str(),
          under_ci() ? "failing, since CI=true" : "test skipped");
  return under_ci() ? 1 : exit_skipped;
}

int start_command(const snap_rules &rules, const std::vector<known_call> &calls, stopping how,
                  const std::function<void()> &prepare, char **argv, command *out) {
  const char *tool = rules.tool;
  int socks[2];
  int life[2];
  int report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0 ||
      pipe2(life, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    return cannot_enforce(rules, std::string("socketpair, pipe: ") + strerror(errno), nullptr);
  }
  const pid_t group = getpgrp();
  fflush(nullptr);
  keeper_handle &keeper = out->keeper;
  keeper.pid = fork();
  if (keeper.pid < 0) {
    return cannot_enforce(rules, std::string("fork: ") + strerror(errno), nullptr);
  }
  if (keeper.pid == 0) {
    close(socks[0]);
    close(life[1]);
    close(report[0]);
    supervisor::keeper(life[0], report[1], group, tool, socks[1], [&](pid_t keeper) {
      child(calls, socks[1], how, rules.report_only, prepare, argv, keeper, tool);
    });
  }
  keeper.life = life[1];
  close(socks[1]);
  close(life[0]);
  close(report[1]);
  out->sock = socks[0];
  out->report = report[0];
  pid_t pid = -1;
  ssize_t got = 0;
  while ((got = read(out->report, &pid, sizeof pid)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
    return cannot_enforce(rules, "the command cannot be started", &keeper);
  }
  out->pid = pid;
  command_pid = pid;
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  forward.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaction(sig, &forward, nullptr);
  }
  return 0;
}

std::string probe_failure(const snap_rules &rules, call_judge *j, command *cmd) {
  probe_report report;
  if (read(cmd->sock, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
    return "the probe did not report";
  }
  if (report.refused != j->probe_error || !j->probe_refused) {
    return std::string(rules.report_only ? "opening " : "creating ") + j->probe_name + " gave " +
           (report.refused == 0 ? "success" : strerror(report.refused)) +
           (j->probe_refused ? " instead of being refused" : " without reaching the supervisor");
  }
  if (report.unjudged != 0) {
    return std::string("a call the rules do not judge failed: ") + strerror(report.unjudged);
  }
  j->probing = false;
  if (write(cmd->sock, &run_word, 1) != 1) {
    return "the command cannot be started";
  }
  close(cmd->sock);
  cmd->sock = -1;
  return "";
}

int command_status(const command &cmd) {
  // The keeper tells the command's status; its end without a word is the
  // command's too.
  int status = 0;
  if (read(cmd.report, &status, sizeof status) != static_cast<ssize_t>(sizeof status)) {
    status = SIGKILL;
  }
  return status;
}

void linger::start(int linger_ms) {
  started = true;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += linger_ms / 1000;
  end.tv_nsec += static_cast<long>(linger_ms % 1000) * 1000000;
  if (end.tv_nsec >= 1000000000) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000;
  }
}

int linger::left(int linger_ms) const {
  if (linger_ms < 0) {
    return -1;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long ms = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
  return ms > 0 ? static_cast<int>(ms) : 0;
}

namespace {

// Answers one call stopped for the listener.
void answer(call_judge *j, const snap_rules &rules, int listener, const seccomp_notif &req) {
  stopped_call call;
  call.pid = static_cast<pid_t>(req.pid);
  call.nr = req.data.nr;
  for (size_t i = 0; i < 6; ++i) {
    call.args[i] = req.data.args[i];
  }
  std::string refused;
  const verdict v = j->decide(
      call, [&] { return seccomp_notify_id_valid(listener, req.id) == 0; }, &refused);
  if (seccomp_notify_id_valid(listener, req.id) != 0) {
    return;  // the caller is gone, or its call was interrupted
  }
  const bool go_on = v.go_on || rules.report_only;
  seccomp_notif_resp resp{};
  resp.id = req.id;
  resp.error = go_on ? 0 : -v.error;
  resp.flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  seccomp_notify_respond(listener, &resp);
  j->finish(v, refused);
}

}  // namespace

int run_under_snap_rules(const snap_rules &rules, const std::function<void()> &prepare,
                         char **argv) {
  if (rules.supervised_program) {
    return run_traced(rules, prepare, argv);
  }
  const char *tool = rules.tool;
  bool ok = false;
  std::string shm = real_path("/dev/shm", &ok);
  if (!ok) {
    return cannot_enforce(rules, "there is no /dev/shm", nullptr);
  }
  const std::vector<known_call> calls = known_calls();
  command cmd;
  if (const int failed = start_command(rules, calls, stopping::listener, prepare, argv, &cmd)) {
    return failed;
  }
  keeper_handle &keeper = cmd.keeper;
  const int listener = receive_fd(cmd.sock);
  if (listener < 0) {
    return cannot_enforce(rules, "the filter's listener did not arrive", &keeper);
  }
  call_judge sup(rules, shm, calls);
  sup.probe_name = joined(shm, "testbox-probe." + std::to_string(cmd.pid));
  sup.probe_error = rules.report_only ? ENOENT : EACCES;
  seccomp_notif *req = nullptr;
  seccomp_notif_resp *resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) {
    return cannot_enforce(rules, "seccomp_notify_alloc failed", &keeper);
  }

  int status = 0;
  bool listening = true;
  int failures = 0;
  constexpr int max_failures = 1000;
  // A snap's rules outlive the command: processes it left behind (Python's
  // resource tracker, a forkserver) are still judged until the last of them
  // is gone, for linger_ms at most when that is not negative, after which
  // they are killed.
  const int linger_ms = rules.linger_ms;
  linger lingering;
  for (;;) {
    int timeout = -1;
    if (lingering.started) {
      timeout = lingering.left(linger_ms);
      if (!listening || timeout == 0) {
        break;
      }
    }
    pollfd fds[3] = {{listening ? listener : -1, POLLIN, 0},
                     {sup.probing ? cmd.sock : -1, POLLIN, 0},
                     {lingering.started ? -1 : cmd.report, POLLIN, 0}};
    const int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "%s: poll: %s\n", tool, strerror(errno));
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      memset(req, 0, sizeof *req);
      if (seccomp_notify_receive(listener, req) == 0) {
        failures = 0;
        answer(&sup, rules, listener, *req);
      } else if (++failures > max_failures) {
        // A caller that died before its call was read fails a receive now
        // and then; one failure after another means the listener is broken.
        // Closing it fails every stopped call (ENOSYS) instead of leaving the
        // command waiting.
        fprintf(stderr, "%s: the supervisor cannot receive calls any more\n", tool);
        close(listener);
        listening = false;
      }
    } else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      listening = false;  // no process is left under the filter
    }
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      const std::string failed = probe_failure(rules, &sup, &cmd);
      if (!failed.empty()) {
        return cannot_enforce(rules, failed, &keeper);
      }
    }
    if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      status = command_status(cmd);
      lingering.start(linger_ms);
    }
  }
  keeper.end();
  close(cmd.report);
  if (listening) {
    close(listener);
  }
  seccomp_notify_free(req, resp);
  return exit_status(status);
}

}  // namespace supervisor
