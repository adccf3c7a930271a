// The keeper: see keeper.h.
#include "keeper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace supervisor {
namespace {

// The processes whose parent is this one.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    return out;
  }
  const std::string me = std::to_string(getpid());
  while (const dirent *e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') {
      continue;
    }
    const int fd =
        open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[512];
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) {
      close(fd);
    }
    if (n <= 0) {
      continue;
    }
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold anything but its last ')'.
    const char *paren = strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (paren != nullptr && sscanf(paren + 1, " %c %ld", &state, &ppid) == 2 &&
        std::to_string(ppid) == me) {
      out.push_back(static_cast<pid_t>(atol(e->d_name)));
    }
  }
  closedir(proc);
  return out;
}

// Kills every process below this one, until none is left: the children of
// a process killed become this one's, and are killed in their turn.
void kill_descendants() {
  for (;;) {
    for (const pid_t pid : children()) {
      kill(pid, SIGKILL);
    }
    if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) {
      return;
    }
  }
}

}  // namespace

[[noreturn]] void keeper(int life, int report, pid_t group, const char *tool, int handed,
                         const std::function<void(pid_t keeper)> &start) {
  setpgid(0, 0);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fprintf(stderr, "%s: prctl(PR_SET_CHILD_SUBREAPER): %s\n", tool, strerror(errno));
    _exit(1);
  }
  sigset_t chld;
  sigset_t old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  const int ended = signalfd(-1, &chld, SFD_CLOEXEC);
  const pid_t me = getpid();
  const pid_t pid = ended < 0 ? -1 : fork();
  if (pid == 0) {
    close(life);
    close(report);
    close(ended);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    setpgid(0, group);
    start(me);
    _exit(127);
  }
  close(handed);
  if (write(report, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid) || pid < 0) {
    kill_descendants();
    _exit(1);
  }
  pollfd fds[2] = {{life, POLLIN, 0}, {ended, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(ended, &info, sizeof info) < 0) {
        break;
      }
    }
    // A zombie keeps its filter, and the listener its users, until it is
    // reaped: every process below is reaped as soon as it ends.
    int status = 0;
    for (pid_t gone = 0; (gone = waitpid(-1, &status, WNOHANG)) > 0;) {
      if (gone == pid && write(report, &status, sizeof status) < 0) {
        break;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      break;  // the supervisor is done, or gone
    }
  }
  kill_descendants();
  _exit(0);
}

void keeper_handle::end() {
  if (life >= 0) {
    close(life);
    life = -1;
  }
  while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace supervisor
