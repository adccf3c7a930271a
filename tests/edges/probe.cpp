// probe: an ordinary program that calls the interposed entry points of all
// three libraries in one process, driven by its command line, and looks at
// what each call left behind: descriptor flags, file kinds, modes, errno.
// It is never linked against a library under test: they are preloaded.
//
//   umask OCTAL | close FD
//   stderr closed|broken             descriptor 2 closed, or a pipe nobody reads
//   getenv NAME                      the C library's getenv: "getenv NAME=VALUE"
//   env-count NAME                   how many entries of the environment set NAME
//   sem-create NAME | sem-unlink NAME
//                                    sem_open(NAME, O_CREAT, 0600, 1) and close
//   shm-put NAME TEXT                shm_open(NAME, O_CREAT|O_RDWR, 0600), TEXT written
//   shm-unlink NAME
//   open-create PATH | open PATH | get PATH (prints "get TEXT") | stat PATH |
//   unlink PATH | mkdir PATH | rmdir PATH | rename FROM TO
//   kind CALL PATH                   CALL: stat lstat stat64 lstat64 fstatat
//                                    fstatat-nofollow __xstat __lxstat statx
//                                    statx-nofollow; prints the file's kind
//   linkat FROM TO follow|0          linkat(AT_FDCWD, FROM, AT_FDCWD, TO, flags)
//   tmpfile CALL DIR MODE NAME       CALL (open open64 openat openat64) of DIR with
//                                    O_TMPFILE|O_RDWR and MODE, then named NAME
//                                    through linkat("/proc/self/fd/N",
//                                    AT_SYMLINK_FOLLOW); prints the mode of NAME
//   template CALL TEMPLATE FLAGS     CALL: mkstemp mkstemp64 mkostemp mkostemp64
//                                    mkstemps mkstemps64 mkostemps mkostemps64
//                                    (a suffix of 4: TEMPLATE ends "XXXXXX.ext");
//                                    FLAGS: letters e (O_CLOEXEC) a (O_APPEND) or
//                                    '-'; prints the descriptor's flags
//   mkdtemp TEMPLATE                 prints "mkdtemp ok PATH" or "mkdtemp null E..."
//   fork-exec-during-create NAME     a thread creates semaphore NAME; 200 ms
//                                    later the main thread forks and execs
//                                    ls -l /proc/self/fd (its lines on stdout)
//   interrupted-line OP ARGS...      descriptor 2 a full pipe; while OP (one of
//                                    the operations above) runs, SIGUSR1 (no
//                                    SA_RESTART) arrives every 20 ms for half a
//                                    second, then the pipe is drained; prints
//                                    "drained <what followed the filler>"
//
// Every call starts with errno set to ENOTUNIQ: a call that succeeds prints
// "<op> ok", or "<op> ok errno <NAME>" when it changed errno; one that fails
// prints "<op> <ERRNO NAME>".
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/entry-points.h"

namespace {

constexpr int stat_ver = quollex_stat_ver;

constexpr int sentinel = ENOTUNIQ;  // what no call here sets on success

std::string error_name(int e) {
  const char *name = strerrorname_np(e);
  return name != nullptr ? name : std::to_string(e);
}

// The line of a call: ok (with errno, when the call changed it) or its error.
std::string outcome(const std::string &op, bool ok, const std::string &extra = "") {
  const int e = errno;
  if (!ok) {
    return op + " " + error_name(e);
  }
  std::string line = op + " ok";
  if (!extra.empty()) {
    line += " " + extra;
  }
  if (e != sentinel) {
    line += " errno " + error_name(e);
  }
  return line;
}

void say(const std::string &line) {
  const std::string text = line + "\n";
  // Standard output is a pipe the test reads; never stdio, which the
  // closed-descriptor cases would confuse.
  ssize_t off = 0;
  while (off < static_cast<ssize_t>(text.size())) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) {
      return;
    }
    off += n;
  }
}

const char *kind_of(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "symlink";
  }
  if (S_ISDIR(mode)) {
    return "directory";
  }
  if (S_ISREG(mode)) {
    return "regular";
  }
  return "other";
}

std::string kind(const std::string &call, const char *path) {
  struct stat st {};
  struct stat64 st64 {};
  struct statx stx {};
  int rc = -1;
  mode_t mode = 0;
  errno = sentinel;
  if (call == "stat") {
    rc = stat(path, &st);
  } else if (call == "lstat") {
    rc = lstat(path, &st);
  } else if (call == "stat64") {
    rc = stat64(path, &st64);
    st.st_mode = st64.st_mode;
  } else if (call == "lstat64") {
    rc = lstat64(path, &st64);
    st.st_mode = st64.st_mode;
  } else if (call == "fstatat") {
    rc = fstatat(AT_FDCWD, path, &st, 0);
  } else if (call == "fstatat-nofollow") {
    rc = fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
  } else if (call == "__xstat") {
    rc = __xstat(stat_ver, path, &st);
  } else if (call == "__lxstat") {
    rc = __lxstat(stat_ver, path, &st);
  } else if (call == "statx" || call == "statx-nofollow") {
    rc = statx(AT_FDCWD, path, call == "statx" ? 0 : AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx);
    st.st_mode = stx.stx_mode;
  } else {
    return "kind unknown call " + call;
  }
  mode = st.st_mode;
  return outcome("kind " + call, rc == 0, rc == 0 ? kind_of(mode) : "");
}

int open_by(const std::string &call, const char *path, int oflag, mode_t mode) {
  if (call == "open") {
    return open(path, oflag, mode);
  }
  if (call == "open64") {
    return open64(path, oflag, mode);
  }
  if (call == "openat") {
    return openat(AT_FDCWD, path, oflag, mode);
  }
  if (call == "openat64") {
    return openat64(AT_FDCWD, path, oflag, mode);
  }
  errno = EINVAL;
  return -1;
}

std::string tmpfile_op(const std::string &call, const char *dir, const char *mode_text,
                       const char *name) {
  const auto mode = static_cast<mode_t>(strtoul(mode_text, nullptr, 8));
  errno = sentinel;
  const int fd = open_by(call, dir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    return outcome("tmpfile " + call, false);
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const int rc = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
  const int saved = errno;
  close(fd);
  errno = saved;
  if (rc != 0) {
    return outcome("tmpfile " + call, false);
  }
  struct stat st {};
  if (stat(name, &st) != 0) {
    return outcome("tmpfile " + call + " stat", false);
  }
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  errno = saved;
  return outcome("tmpfile " + call, true, std::string(kind_of(st.st_mode)) + " " + text);
}

int template_flags(const char *text) {
  int flags = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    flags |= *p == 'e' ? O_CLOEXEC : *p == 'a' ? O_APPEND : 0;
  }
  return flags;
}

std::string fd_flags(int fd) {
  std::string out;
  const int fdf = fcntl(fd, F_GETFD);
  const int fl = fcntl(fd, F_GETFL);
  if ((fdf & FD_CLOEXEC) != 0) {
    out += "cloexec";
  }
  if ((fl & O_APPEND) != 0) {
    out += out.empty() ? "append" : ",append";
  }
  return out.empty() ? "-" : out;
}

std::string template_op(const std::string &call, const char *templ, const char *flags_text) {
  std::vector<char> t(templ, templ + strlen(templ) + 1);
  const int flags = template_flags(flags_text);
  constexpr int suffix = 4;
  errno = sentinel;
  int fd = -1;
  if (call == "mkstemp") {
    fd = mkstemp(t.data());
  } else if (call == "mkstemp64") {
    fd = mkstemp64(t.data());
  } else if (call == "mkostemp") {
    fd = mkostemp(t.data(), flags);
  } else if (call == "mkostemp64") {
    fd = mkostemp64(t.data(), flags);
  } else if (call == "mkstemps") {
    fd = mkstemps(t.data(), suffix);
  } else if (call == "mkstemps64") {
    fd = mkstemps64(t.data(), suffix);
  } else if (call == "mkostemps") {
    fd = mkostemps(t.data(), suffix, flags);
  } else if (call == "mkostemps64") {
    fd = mkostemps64(t.data(), suffix, flags);
  } else {
    return "template unknown call " + call;
  }
  if (fd < 0) {
    return outcome(call, false);
  }
  const int saved = errno;
  const std::string shown = fd_flags(fd);
  close(fd);
  errno = saved;
  return outcome(call, true, shown);
}

// fork-exec-during-create: the creating thread.
void *create_thread(void *arg) {
  sem_t *sem = sem_open(static_cast<const char *>(arg), O_CREAT, 0600, 1);
  if (sem != SEM_FAILED) {
    sem_close(sem);
  }
  return sem != SEM_FAILED ? arg : nullptr;
}

// Whether /dev/shm holds a file that is not yet a semaphore: the one being built.
bool temporary_present() {
  DIR *dir = opendir("/dev/shm");
  if (dir == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.' && strncmp(e->d_name, "sem.", 4) != 0) {
      found = true;
    }
  }
  closedir(dir);
  return found;
}

std::string fork_exec_during_create(const char *name) {
  pthread_t thread;
  pthread_create(&thread, nullptr, create_thread, const_cast<char *>(name));
  // Nothing of this thread's may take a free low descriptor meanwhile: a
  // pause, not a look at /dev/shm, while the thread builds the file.
  usleep(200000);
  int status = -1;
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char *>(nullptr));
    _exit(127);
  }
  waitpid(child, &status, 0);
  // The file was still being built when ls ran.
  const bool seen = temporary_present();
  void *created = nullptr;
  pthread_join(thread, &created);
  return std::string("fork-exec-during-create ") + (created != nullptr ? "created" : "failed") +
         (seen ? "" : " (no temporary file seen)") + ", ls exited " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::atomic<int> interruptions{0};
void count_signal(int /*unused*/) { interruptions.fetch_add(1); }

struct drain_job {
  pthread_t target;
  int fd;
  size_t filler;
  std::string text;
};

void *drain_thread(void *arg) {
  auto *job = static_cast<drain_job *>(arg);
  for (int i = 0; i < 25; ++i) {
    usleep(20000);
    pthread_kill(job->target, SIGUSR1);
  }
  char buf[4096];
  std::string all;
  for (ssize_t n; (n = read(job->fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  job->text = all.size() >= job->filler ? all.substr(job->filler) : "(filler lost)";
  return nullptr;
}

std::string escaped(const std::string &s) {
  std::string out;
  for (const char c : s) {
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Runs one operation; returns the number of arguments it took besides its
// name, or 0 when it is unknown.
int run_one(const std::vector<std::string> &a, size_t i) {
  const std::string &op = a[i];
  const size_t left = a.size() - i - 1;
  const auto arg = [&](size_t k) { return a[i + k].c_str(); };
  const auto need = [&](size_t n) { return left >= n; };
  struct stat st {};
  errno = sentinel;
  if (op == "umask" && need(1)) {
    umask(static_cast<mode_t>(strtoul(arg(1), nullptr, 8)));
    return 1;
  }
  if (op == "close" && need(1)) {
    close(atoi(arg(1)));
    return 1;
  }
  if (op == "stderr" && need(1)) {
    if (strcmp(arg(1), "closed") == 0) {
      close(STDERR_FILENO);
    } else {
      int gone[2];
      if (pipe(gone) == 0) {
        dup2(gone[1], STDERR_FILENO);
        close(gone[0]);
        close(gone[1]);
      }
    }
    return 1;
  }
  if (op == "getenv" && need(1)) {
    const char *v = getenv(arg(1));
    say(std::string("getenv ") + arg(1) + "=" + (v != nullptr ? v : "(unset)"));
    return 1;
  }
  if (op == "env-count" && need(1)) {
    const size_t n = strlen(arg(1));
    int count = 0;
    for (char **e = environ; *e != nullptr; ++e) {
      count += strncmp(*e, arg(1), n) == 0 && (*e)[n] == '=' ? 1 : 0;
    }
    say(std::string("env-count ") + arg(1) + " " + std::to_string(count));
    return 1;
  }
  if (op == "sem-create" && need(1)) {
    sem_t *sem = sem_open(arg(1), O_CREAT, 0600, 1);
    const int e = errno;
    if (sem != SEM_FAILED) {
      sem_close(sem);
    }
    errno = e;
    say(outcome(op, sem != SEM_FAILED));
    return 1;
  }
  if (op == "sem-unlink" && need(1)) {
    say(outcome(op, sem_unlink(arg(1)) == 0));
    return 1;
  }
  if (op == "shm-put" && need(2)) {
    const int fd = shm_open(arg(1), O_CREAT | O_RDWR, 0600);
    const int e = errno;
    if (fd >= 0) {
      const size_t n = strlen(arg(2));
      if (write(fd, arg(2), n) != static_cast<ssize_t>(n)) {
        say("shm-put short write");
      }
      close(fd);
    }
    errno = e;
    say(outcome(op, fd >= 0));
    return 2;
  }
  if (op == "shm-unlink" && need(1)) {
    say(outcome(op, shm_unlink(arg(1)) == 0));
    return 1;
  }
  if ((op == "open-create" || op == "open") && need(1)) {
    const int fd = op == "open" ? open(arg(1), O_RDONLY | O_CLOEXEC)
                                : open(arg(1), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const int e = errno;
    if (fd >= 0) {
      close(fd);
    }
    errno = e;
    say(outcome(op, fd >= 0));
    return 1;
  }
  if (op == "get" && need(1)) {
    const int fd = open(arg(1), O_RDONLY | O_CLOEXEC);
    std::string text;
    const int e = errno;
    if (fd >= 0) {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      close(fd);
    }
    errno = e;
    say(outcome(op, fd >= 0, text));
    return 1;
  }
  if (op == "stat" && need(1)) {
    say(outcome(op, stat(arg(1), &st) == 0));
    return 1;
  }
  if (op == "unlink" && need(1)) {
    say(outcome(op, unlink(arg(1)) == 0));
    return 1;
  }
  if (op == "mkdir" && need(1)) {
    say(outcome(op, mkdir(arg(1), 0700) == 0));
    return 1;
  }
  if (op == "rmdir" && need(1)) {
    say(outcome(op, rmdir(arg(1)) == 0));
    return 1;
  }
  if (op == "rename" && need(2)) {
    say(outcome(op, rename(arg(1), arg(2)) == 0));
    return 2;
  }
  if (op == "kind" && need(2)) {
    say(kind(arg(1), arg(2)));
    return 2;
  }
  if (op == "linkat" && need(3)) {
    const int flags = strcmp(arg(3), "follow") == 0 ? AT_SYMLINK_FOLLOW : 0;
    say(outcome(op, linkat(AT_FDCWD, arg(1), AT_FDCWD, arg(2), flags) == 0));
    return 3;
  }
  if (op == "tmpfile" && need(4)) {
    say(tmpfile_op(arg(1), arg(2), arg(3), arg(4)));
    return 4;
  }
  if (op == "template" && need(3)) {
    say(template_op(arg(1), arg(2), arg(3)));
    return 3;
  }
  if (op == "mkdtemp" && need(1)) {
    std::vector<char> t(arg(1), arg(1) + strlen(arg(1)) + 1);
    const char *made = mkdtemp(t.data());
    if (made == nullptr) {
      say("mkdtemp null " + error_name(errno));
    } else {
      say(outcome(op, true, std::string(made == t.data() ? "" : "(not the template) ") + made));
    }
    return 1;
  }
  if (op == "fork-exec-during-create" && need(1)) {
    say(fork_exec_during_create(arg(1)));
    return 1;
  }
  if (op == "interrupted-line" && need(1)) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      say("interrupted-line " + error_name(errno));
      return 0;
    }
    const int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // Filled to the last byte: a write of any size blocks.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    size_t filler = 0;
    const std::string block(4096, 'f');
    for (ssize_t n; (n = write(p[1], block.data(), block.size())) > 0;) {
      filler += static_cast<size_t>(n);
    }
    while (write(p[1], "f", 1) == 1) {
      ++filler;
    }
    fcntl(p[1], F_SETFL, 0);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR
    sigaction(SIGUSR1, &action, nullptr);
    drain_job job{pthread_self(), p[0], filler, {}};
    pthread_t drainer;
    pthread_create(&drainer, nullptr, drain_thread, &job);
    const int used = run_one(a, i + 1);
    dup2(saved_err, STDERR_FILENO);  // the pipe's last writer gone: the drainer ends
    close(saved_err);
    pthread_join(drainer, nullptr);
    close(p[0]);
    say(std::string("interrupted ") + (interruptions.load() > 0 ? "yes" : "no"));
    say("drained " + escaped(job.text));
    return used == 0 ? 0 : used + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size();) {
    const int used = run_one(args, i);
    if (used == 0) {
      fprintf(stderr, "probe: bad operation '%s'\n", args[i].c_str());
      return 2;
    }
    i += 1 + static_cast<size_t>(used);
  }
  return 0;
}
