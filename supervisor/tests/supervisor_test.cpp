// The snap's /dev/shm rules as testbox --snap-rules enforces them: a table of
// names, operations and link modes, each operation made as a raw system call
// by a child of this program under the real filter and supervisor, and the
// same operation made unconfined, on the same files, as the reference. Where
// the rules refuse a name the kernel allows, the confined call fails with
// EACCES; where the kernel's own lookup fails first (ENOENT, EEXIST, ELOOP),
// both give that error, as under a snap's AppArmor profile.
//
// Every table runs both ways testbox judges the rules: through its listener
// (--snap-rules) and, on x86_64, through its tracer (--supervised-program,
// for a command that makes a listener of its own); the two must agree.
//
// Runs in the private /dev/shm testbox gives it (QUOLLEX_PRIVATE_SHM), as
// root and as an ordinary user.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __x86_64__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <thread>
#endif

#include <gtest/gtest.h>

#include "common/quollex-ci.h"

namespace {

using strings = std::vector<std::string>;

// How testbox stops the command's calls.
enum class judged_by {
  listener,  // --snap-rules
  tracer,    // --snap-rules --supervised-program
};

void PrintTo(judged_by by, std::ostream *os) {
  *os << (by == judged_by::listener ? "listener" : "tracer");
}

const judged_by modes[] = {
    judged_by::listener,
#ifdef __x86_64__
    judged_by::tracer,
#endif
};

// testbox's options for the snap instance "app", judged `by`.
strings snap_rules(judged_by by) {
  strings out = {"--snap-rules", "app"};
  if (by == judged_by::tracer) {
    out.emplace_back("--supervised-program");
  }
  return out;
}

// What runs the command judged `by`: itself, but a sanitized command traced
// by testbox without LeakSanitizer, which stops the world with ptrace, and a
// traced process cannot be traced again; the listener's rows check its leaks.
strings run_judged(judged_by by) {
#ifdef __SANITIZE_ADDRESS__
  if (by == judged_by::tracer) {
    const char *given = getenv("ASAN_OPTIONS");
    return {"/usr/bin/env", std::string("ASAN_OPTIONS=") +
                                (given != nullptr ? std::string(given) + ":" : "") +
                                "detect_leaks=0"};
  }
#endif
  (void)by;
  return {};
}

std::string mode_suffix(judged_by by) { return by == judged_by::tracer ? "_Supervised" : ""; }

// ---- The child: one raw system call, its errno printed ("0" for success)

int open_flags(const std::string &letters) {
  int flags = 0;
  bool write = false;
  for (const char c : letters) {
    switch (c) {
      case 'w':
        write = true;
        break;
      case 'c':
        flags |= O_CREAT;
        break;
      case 'x':
        flags |= O_EXCL;
        break;
      case 't':
        flags |= O_TRUNC;
        break;
      case 'n':
        flags |= O_NOFOLLOW;
        break;
      case 'd':
        flags |= O_DIRECTORY;
        break;
      case 'T':
        flags |= O_TMPFILE;
        break;
      default:
        break;
    }
  }
  return flags | (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
}

// A Unix socket's address at `path`.
sockaddr_un unix_address(const char *path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
  return sa;
}

const char *self_path;

#ifdef __x86_64__
// A listener of this program's own, as a supervised program has: a thread
// made before the filter answers this thread's openat of `path`, which the
// filter hands it. `how`: "continue" lets the call go on as it was made
// (SECCOMP_USER_NOTIF_FLAG_CONTINUE); "perform" makes the open itself, from
// its thread, and hands the descriptor over.
long own_listener(const std::string &how, const char *path) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int handed[2];
  if (pipe2(handed, O_CLOEXEC) != 0) {
    return -1;
  }
  std::thread answering([&] {
    int listener = -1;
    if (read(handed[0], &listener, sizeof listener) != static_cast<ssize_t>(sizeof listener)) {
      return;
    }
    seccomp_notif req{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) == 0) {
      seccomp_notif_resp resp{};
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      const int file = how == "perform" ? open(path, flags, 0600) : -1;
      if (how == "perform") {
        resp.flags = 0;
        resp.error = file < 0 ? -errno : 0;
      }
      if (file >= 0) {
        seccomp_notif_addfd add{};
        add.id = req.id;
        add.flags = SECCOMP_ADDFD_FLAG_SEND;
        add.srcfd = static_cast<uint32_t>(file);
        add.newfd_flags = O_CLOEXEC;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
        close(file);
      } else {
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
      }
    }
    close(listener);  // any later openat fails (ENOSYS)
  });
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {sizeof code / sizeof code[0], code};
  const long listener = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                            ? -1
                            : syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  int error = errno;
  long rc = -1;
  if (listener >= 0) {
    const int fd = static_cast<int>(listener);
    if (write(handed[1], &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd)) {
      rc = syscall(SYS_openat, AT_FDCWD, path, flags, 0600);
      error = errno;
    }
  }
  close(handed[1]);
  answering.join();
  errno = error;
  return rc;
}
#endif

long operate(const strings &a) {
  const char *p = a.size() > 1 ? a[1].c_str() : "";
  const char *q = a.size() > 2 ? a[2].c_str() : "";
  const std::string &op = a[0];
  if (op == "open") {
    return syscall(SYS_openat, AT_FDCWD, p, open_flags(q), 0600);
  }
  if (op == "openat2") {
    open_how how{};
    how.flags = static_cast<uint64_t>(open_flags(q));
    how.mode = 0600;
    return syscall(SYS_openat2, AT_FDCWD, p, &how, sizeof how);
  }
  if (op == "openat-in") {  // DIR NAME FLAGS
    const int dir = open(p, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return syscall(SYS_openat, dir, q, open_flags(a[3]), 0600);
  }
  if (op == "mkdir") {
    return syscall(SYS_mkdirat, AT_FDCWD, p, 0700);
  }
  if (op == "mknod") {
    return syscall(SYS_mknodat, AT_FDCWD, p, S_IFIFO | 0600, 0);
  }
  if (op == "mknod-socket") {
    return syscall(SYS_mknodat, AT_FDCWD, p, S_IFSOCK | 0600, 0);
  }
  if (op == "bind" || op == "connect") {
    const sockaddr_un sa = unix_address(p);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto *address = reinterpret_cast<const sockaddr *>(&sa);
    return op == "bind" ? syscall(SYS_bind, fd, address, sizeof sa)
                        : syscall(SYS_connect, fd, address, sizeof sa);
  }
  if (op == "exec" || op == "exec-nofollow") {  // the program run is this one: "0"
    const char *args[] = {p, "--operate", "noop", nullptr};
    return op == "exec" ? syscall(SYS_execve, p, args, environ)
                        : syscall(SYS_execveat, AT_FDCWD, p, args, environ, AT_SYMLINK_NOFOLLOW);
  }
  if (op == "noop") {
    return 0;
  }
#ifdef __x86_64__
  if (op == "own-listener") {  // continue|perform PATH
    return own_listener(p, q);
  }
#endif
  if (op == "preload") {  // what the loader made of LD_PRELOAD (libz.so.1 in the tests)
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
    const char *preload = getenv("LD_PRELOAD");
    printf("LD_PRELOAD %s, libz %s; ", preload != nullptr ? preload : "unset",
           text.find("/libz.so") != std::string::npos ? "loaded" : "not loaded");
    return 0;
  }
  if (op == "spawn") {  // PROGRAM ARG...: through posix_spawn (the child shares this memory)
    std::vector<char *> args;
    for (size_t i = 1; i < a.size(); ++i) {
      args.push_back(const_cast<char *>(a[i].c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    fflush(stdout);
    if (posix_spawn(&pid, p, nullptr, nullptr, args.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
      return -1;
    }
    const char *preload = getenv("LD_PRELOAD");
    printf("and the parent's LD_PRELOAD %s; ", preload != nullptr ? preload : "unset");
    return 0;
  }
  if (op == "stubborn") {  // TOKEN READY LEAVE: a child that ignores SIGTERM in a session of
                           // its own, making names in /dev/shm; READY once it runs; LEAVE:
                           // yes, the parent ends then, its pid written in READY.left
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGTERM, SIG_IGN);
      setsid();
      const int ready = open(q, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      close(ready);
      for (;;) {
        close(open("/dev/shm/sem.stubborn", O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
    }
    while (a[3] == "yes" && access(q, F_OK) != 0) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    if (a[3] != "yes") {
      for (;;) {
        pause();
      }
    }
    FILE *left = fopen((a[2] + ".left").c_str(), "we");
    fprintf(left, "%d\n", static_cast<int>(getpid()));
    fclose(left);
    _exit(0);
  }
  if (op == "symlink") {  // TEXT NEW
    return syscall(SYS_symlinkat, p, AT_FDCWD, q);
  }
  if (op == "link") {
    return syscall(SYS_linkat, AT_FDCWD, p, AT_FDCWD, q, 0);
  }
  if (op == "link-follow") {
    return syscall(SYS_linkat, AT_FDCWD, p, AT_FDCWD, q, AT_SYMLINK_FOLLOW);
  }
  if (op == "rename") {
    return syscall(SYS_renameat2, AT_FDCWD, p, AT_FDCWD, q, 0);
  }
  if (op == "rename-noreplace") {
    return syscall(SYS_renameat2, AT_FDCWD, p, AT_FDCWD, q, RENAME_NOREPLACE);
  }
  if (op == "rename-exchange") {
    return syscall(SYS_renameat2, AT_FDCWD, p, AT_FDCWD, q, RENAME_EXCHANGE);
  }
  if (op == "unlink") {
    return syscall(SYS_unlinkat, AT_FDCWD, p, 0);
  }
  if (op == "rmdir") {
    return syscall(SYS_unlinkat, AT_FDCWD, p, AT_REMOVEDIR);
  }
  if (op == "truncate") {
    return syscall(SYS_truncate, p, 0);
  }
  if (op == "chmod") {
    return syscall(SYS_fchmodat, AT_FDCWD, p, 0600);
  }
  if (op == "chown") {
    return syscall(SYS_fchownat, AT_FDCWD, p, -1, -1, 0);
  }
  if (op == "lchown") {
    return syscall(SYS_fchownat, AT_FDCWD, p, -1, -1, AT_SYMLINK_NOFOLLOW);
  }
#ifdef SYS_open
  // The older calls, which the C library still makes on x86-64.
  if (op == "legacy-open") {
    return syscall(SYS_open, p, open_flags(q), 0600);
  }
  if (op == "legacy-creat") {
    return syscall(SYS_creat, p, 0600);
  }
  if (op == "legacy-link") {
    return syscall(SYS_link, p, q);
  }
  if (op == "legacy-rename") {
    return syscall(SYS_rename, p, q);
  }
  if (op == "legacy-unlink") {
    return syscall(SYS_unlink, p);
  }
  if (op == "legacy-mkdir") {
    return syscall(SYS_mkdir, p, 0700);
  }
  if (op == "legacy-rmdir") {
    return syscall(SYS_rmdir, p);
  }
  if (op == "legacy-symlink") {
    return syscall(SYS_symlink, p, q);
  }
  if (op == "legacy-mknod") {
    return syscall(SYS_mknod, p, S_IFIFO | 0600, 0);
  }
  if (op == "legacy-chmod") {
    return syscall(SYS_chmod, p, 0600);
  }
  if (op == "legacy-chown") {
    return syscall(SYS_chown, p, -1, -1);
  }
  if (op == "legacy-lchown") {
    return syscall(SYS_lchown, p, -1, -1);
  }
#endif
  errno = ENOSYS;
  return -1;
}

int child_main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  strings a(argv + 2, argv + argc);
  if (a.size() >= 2 && a[0] == "in") {  // in DIR OP...: from DIR as the working directory
    if (chdir(a[1].c_str()) != 0) {
      return 2;
    }
    a.erase(a.begin(), a.begin() + 2);
  }
  const long rc = operate(a);
  printf("%s\n", rc < 0 ? strerrorname_np(errno) : "0");
  return 0;
}

// ---- The test

// The launcher under test; a copy of it where the build tree is out of an
// ordinary user's reach (as-ordinary-user.sh).
const char *testbox_path() {
  const char *copy = getenv("QUOLLEX_TEST_TESTBOX");
  return copy != nullptr && copy[0] != '\0' ? copy : TESTBOX_PATH;
}

std::string run(const strings &argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return "pipe failed";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::vector<char *> cargv;
    for (const auto &s : argv) {
      cargv.push_back(const_cast<char *>(s.c_str()));
    }
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += " (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  return text;
}

void clear_dir(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  strings names;
  while (const dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      names.push_back(n);
    }
  }
  closedir(d);
  for (const auto &n : names) {
    std::string p = dir;
    p += "/";
    p += n;
    if (unlink(p.c_str()) != 0) {
      clear_dir(p);
      rmdir(p.c_str());
    }
  }
}

std::string outside_dir;  // a directory outside /dev/shm, for names the rules never judge

std::string expand(const std::string &s) {
  std::string out;
  for (const char c : s) {
    if (c == '@') {
      out += outside_dir;
    } else {
      out += c;
    }
  }
  return out;
}

// A copy of this program at `path`, executable.
bool copy_self(const std::string &path, mode_t mode) {
  std::ifstream in(self_path, std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in.good() && out.good() && chmod(path.c_str(), mode) == 0;
}

// Setup words: "f:NAME" a file, "d:NAME" a directory, "l:NAME=TEXT" a
// symbolic link, "s:NAME" a Unix socket no one listens on, "x:NAME" a copy
// of this program; NAME below /dev/shm, TEXT with @ for the outside
// directory; "o:NAME" a file in the outside directory.
void set_up(const strings &entries) {
  clear_dir("/dev/shm");
  clear_dir(outside_dir);
  for (const auto &e : entries) {
    const std::string what = e.substr(2);
    if (e[0] == 'f') {
      const int fd = open(expand("/dev/shm/" + what).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << e;
      close(fd);
    } else if (e[0] == 'd') {
      ASSERT_EQ(mkdir(expand("/dev/shm/" + what).c_str(), 0700), 0) << e;
    } else if (e[0] == 'l') {
      const size_t eq = what.find('=');
      ASSERT_EQ(
          symlink(expand(what.substr(eq + 1)).c_str(), ("/dev/shm/" + what.substr(0, eq)).c_str()),
          0)
          << e;
    } else if (e[0] == 's') {
      const sockaddr_un sa = unix_address(("/dev/shm/" + what).c_str());
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa), 0) << e;
      close(fd);
    } else if (e[0] == 'x') {
      ASSERT_TRUE(copy_self("/dev/shm/" + what, 0755)) << e;
    } else if (e[0] == 'o') {
      std::string path = outside_dir;
      path += "/";
      path += what;
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << e;
      close(fd);
    }
  }
}

struct row {
  const char *label;
  strings setup;
  strings op;
  const char *links_allowed;  // the errno under the current rule
  const char *links_denied;   // under the older rule; nullptr: the same
};

// The names a snap instance "app" may use: snap.app.** and sem.snap.app.*.
const row rows[] = {
    // Names directly in /dev/shm.
    {"SandboxFile", {}, {"open", "/dev/shm/snap.app.a", "wcx"}, "0", nullptr},
    {"SandboxSemaphore", {}, {"open", "/dev/shm/sem.snap.app.a", "wcx"}, "0", nullptr},
    {"CLibraryTemporaryFile", {}, {"open", "/dev/shm/sem.Xy12Ab", "wcx"}, "EACCES", nullptr},
    {"AnotherSnap", {}, {"open", "/dev/shm/snap.other.a", "wcx"}, "EACCES", nullptr},
    {"AnotherInstance", {}, {"open", "/dev/shm/snap.app_2.a", "wcx"}, "EACCES", nullptr},
    {"AnotherInstanceSemaphore",
     {},
     {"open", "/dev/shm/sem.snap.app_2.a", "wcx"},
     "EACCES",
     nullptr},
    {"PrefixWithoutDot", {}, {"open", "/dev/shm/sem.snap.appa", "wcx"}, "EACCES", nullptr},
    {"PlainSemaphore", {"f:sem.there"}, {"open", "/dev/shm/sem.there", "w"}, "EACCES", nullptr},
    {"OpenOrCreateExisting",
     {"f:sem.there"},
     {"open", "/dev/shm/sem.there", "wc"},
     "EACCES",
     nullptr},
    // The kernel's lookup comes first.
    {"MissingWithoutCreate", {}, {"open", "/dev/shm/sem.missing", "w"}, "ENOENT", nullptr},
    {"ExclusiveOnExisting",
     {"f:sem.there"},
     {"open", "/dev/shm/sem.there", "wcx"},
     "EEXIST",
     nullptr},
    {"DirectoryWanted", {"f:sem.there"}, {"open", "/dev/shm/sem.there", "d"}, "ENOTDIR", nullptr},
    {"MissingDirectory", {}, {"open", "/dev/shm/nodir/sem.x", "wcx"}, "ENOENT", nullptr},
    // /dev/shm itself.
    {"ListingShm", {}, {"open", "/dev/shm", "d"}, "0", nullptr},
    {"UnnamedFileInShm", {}, {"open", "/dev/shm", "wT"}, "EACCES", nullptr},
    {"UnnamedFileInSandboxDir",
     {"d:snap.app.d"},
     {"open", "/dev/shm/snap.app.d", "wT"},
     "0",
     nullptr},
    // Below directories.
    {"BelowSandboxDir", {"d:snap.app.d"}, {"open", "/dev/shm/snap.app.d/f", "wcx"}, "0", nullptr},
    {"BelowOtherDir", {"d:other"}, {"open", "/dev/shm/other/snap.app.f", "wcx"}, "EACCES", nullptr},
    {"BelowSemaphoreNamedDir",
     {"d:sem.snap.app.d"},
     {"open", "/dev/shm/sem.snap.app.d/f", "wcx"},
     "EACCES",
     nullptr},
    // Other ways of making names.
    {"MkdirSandbox", {}, {"mkdir", "/dev/shm/snap.app.d"}, "0", nullptr},
    {"MkdirOther", {}, {"mkdir", "/dev/shm/other"}, "EACCES", nullptr},
    {"MkdirExisting", {"d:other"}, {"mkdir", "/dev/shm/other"}, "EEXIST", nullptr},
    {"FifoOther", {}, {"mknod", "/dev/shm/fifo"}, "EACCES", nullptr},
    {"FifoSandbox", {}, {"mknod", "/dev/shm/snap.app.fifo"}, "0", nullptr},
    {"SymlinkSandbox", {}, {"symlink", "/etc/hostname", "/dev/shm/snap.app.l"}, "0", nullptr},
    {"SymlinkOther", {}, {"symlink", "/etc/hostname", "/dev/shm/l"}, "EACCES", nullptr},
    {"SymlinkOntoExisting",
     {"f:other"},
     {"symlink", "/etc/hostname", "/dev/shm/other"},
     "EEXIST",
     nullptr},
    {"CreateThroughLinkOutside",
     {"l:snap.app.l=/dev/shm/other"},
     {"in", "/dev/shm", "open", "snap.app.l", "wc"},
     "EACCES",
     nullptr},
    {"SocketNodeOther", {}, {"mknod-socket", "/dev/shm/node"}, "EACCES", nullptr},
    {"SocketNodeSandbox", {}, {"mknod-socket", "/dev/shm/snap.app.node"}, "0", nullptr},
    // Unix sockets: bind makes a name as mknod does; connecting to one asks
    // AppArmor nothing about its name.
    {"BindSandbox", {}, {"bind", "/dev/shm/snap.app.sock"}, "0", nullptr},
    {"BindSemaphoreName", {}, {"bind", "/dev/shm/sem.snap.app.sock"}, "0", nullptr},
    {"BindOther", {}, {"bind", "/dev/shm/m.sock"}, "EACCES", nullptr},
    {"BindOntoExisting", {"f:other"}, {"bind", "/dev/shm/other"}, "EADDRINUSE", nullptr},
    {"BindThroughDanglingLink",
     {"l:snap.app.l=/dev/shm/other"},
     {"bind", "/dev/shm/snap.app.l"},
     "EADDRINUSE",
     nullptr},
    {"BindRelative", {}, {"in", "/dev/shm", "bind", "m.sock"}, "EACCES", nullptr},
    {"BindInMissingDirectory", {}, {"bind", "/dev/shm/nodir/m.sock"}, "ENOENT", nullptr},
    {"BindOutsideShm", {}, {"bind", "@/m.sock"}, "0", nullptr},
    {"ConnectOther", {"s:other.sock"}, {"connect", "/dev/shm/other.sock"}, "ECONNREFUSED", nullptr},
    {"ConnectMissing", {}, {"connect", "/dev/shm/other.sock"}, "ENOENT", nullptr},
    {"ConnectToFile", {"f:other"}, {"connect", "/dev/shm/other"}, "ECONNREFUSED", nullptr},
    // Programs run from names: only the sandbox's files are executable.
    {"ExecSandbox", {"x:snap.app.exe"}, {"exec", "/dev/shm/snap.app.exe"}, "0", nullptr},
    {"ExecSemaphoreName",
     {"x:sem.snap.app.exe"},
     {"exec", "/dev/shm/sem.snap.app.exe"},
     "EACCES",
     nullptr},
    {"ExecOther", {"x:other"}, {"exec", "/dev/shm/other"}, "EACCES", nullptr},
    {"ExecMissing", {}, {"exec", "/dev/shm/other"}, "ENOENT", nullptr},
    {"ExecThroughLink",
     {"x:other", "l:snap.app.l=/dev/shm/other"},
     {"exec", "/dev/shm/snap.app.l"},
     "EACCES",
     nullptr},
    {"ExecLinkNotFollowed",
     {"x:other", "l:sem.l=/dev/shm/other"},
     {"exec-nofollow", "/dev/shm/sem.l"},
     "ELOOP",
     nullptr},
    {"ExecRelative", {"x:other"}, {"in", "/dev/shm", "exec", "other"}, "EACCES", nullptr},
    // Hard links: the one the library makes, and the older rule.
    {"LinkToSemaphore",
     {"f:snap.app.t"},
     {"link", "/dev/shm/snap.app.t", "/dev/shm/sem.snap.app.s"},
     "0",
     "EACCES"},
    {"LinkWithinSandboxFiles",
     {"f:snap.app.t"},
     {"link", "/dev/shm/snap.app.t", "/dev/shm/snap.app.u"},
     "0",
     nullptr},
    {"LinkToOther",
     {"f:snap.app.t"},
     {"link", "/dev/shm/snap.app.t", "/dev/shm/sem.s"},
     "EACCES",
     nullptr},
    {"LinkFromOther",
     {"f:sem.tmp"},
     {"link", "/dev/shm/sem.tmp", "/dev/shm/sem.snap.app.s"},
     "EACCES",
     nullptr},
    {"LinkFromMissing",
     {},
     {"link", "/dev/shm/snap.app.no", "/dev/shm/sem.snap.app.s"},
     "ENOENT",
     nullptr},
    {"LinkOntoExisting",
     {"f:snap.app.t", "f:sem.snap.app.s"},
     {"link", "/dev/shm/snap.app.t", "/dev/shm/sem.snap.app.s"},
     "EEXIST",
     nullptr},
    {"LinkFollowingToRefused",
     {"f:sem.there", "l:snap.app.l=/dev/shm/sem.there"},
     {"link-follow", "/dev/shm/snap.app.l", "/dev/shm/snap.app.u"},
     "EACCES",
     nullptr},
    {"LinkOfTheLinkItself",
     {"f:sem.there", "l:snap.app.l=/dev/shm/sem.there"},
     {"link", "/dev/shm/snap.app.l", "/dev/shm/snap.app.u"},
     "0",
     nullptr},
    // Renames: the road where links are refused.
    {"RenameToSemaphore",
     {"f:snap.app.t"},
     {"rename", "/dev/shm/snap.app.t", "/dev/shm/sem.snap.app.s"},
     "0",
     nullptr},
    {"RenameFromOther",
     {"f:sem.tmp"},
     {"rename", "/dev/shm/sem.tmp", "/dev/shm/sem.snap.app.s"},
     "EACCES",
     nullptr},
    {"RenameToOther",
     {"f:snap.app.t"},
     {"rename", "/dev/shm/snap.app.t", "/dev/shm/other"},
     "EACCES",
     nullptr},
    {"RenameNoReplaceOntoExisting",
     {"f:snap.app.t", "f:other"},
     {"rename-noreplace", "/dev/shm/snap.app.t", "/dev/shm/other"},
     "EEXIST",
     nullptr},
    {"RenameExchangeWithMissing",
     {"f:snap.app.t"},
     {"rename-exchange", "/dev/shm/snap.app.t", "/dev/shm/other"},
     "ENOENT",
     nullptr},
    {"RenameFromMissing",
     {},
     {"rename", "/dev/shm/sem.nope", "/dev/shm/sem.snap.app.s"},
     "ENOENT",
     nullptr},
    // Removing and changing.
    {"UnlinkOther", {"f:sem.there"}, {"unlink", "/dev/shm/sem.there"}, "EACCES", nullptr},
    {"UnlinkMissing", {}, {"unlink", "/dev/shm/sem.there"}, "ENOENT", nullptr},
    {"UnlinkSemaphore", {"f:sem.snap.app.s"}, {"unlink", "/dev/shm/sem.snap.app.s"}, "0", nullptr},
    {"RmdirOther", {"d:other"}, {"rmdir", "/dev/shm/other"}, "EACCES", nullptr},
    {"RmdirSandbox", {"d:snap.app.d"}, {"rmdir", "/dev/shm/snap.app.d"}, "0", nullptr},
    {"TruncateOther", {"f:sem.there"}, {"truncate", "/dev/shm/sem.there"}, "EACCES", nullptr},
    {"TruncateOtherDirectory", {"d:other"}, {"truncate", "/dev/shm/other"}, "EISDIR", nullptr},
    {"TruncateMissing", {}, {"truncate", "/dev/shm/sem.there"}, "ENOENT", nullptr},
    {"ChmodOther", {"f:sem.there"}, {"chmod", "/dev/shm/sem.there"}, "EACCES", nullptr},
    {"ChmodSandbox", {"f:snap.app.t"}, {"chmod", "/dev/shm/snap.app.t"}, "0", nullptr},
    {"ChownOther", {"f:sem.there"}, {"chown", "/dev/shm/sem.there"}, "EACCES", nullptr},
    // Symbolic links: judged where they lead when the call follows them.
    {"FollowedToRefused",
     {"f:sem.there", "l:snap.app.l=/dev/shm/sem.there"},
     {"open", "/dev/shm/snap.app.l", "w"},
     "EACCES",
     nullptr},
    {"FollowedOutOfShm",
     {"o:target", "l:sem.link=@/target"},
     {"open", "/dev/shm/sem.link", "w"},
     "0",
     nullptr},
    {"DanglingFollowedByCreate",
     {"l:snap.app.l=/dev/shm/sem.made"},
     {"open", "/dev/shm/snap.app.l", "wc"},
     "EACCES",
     nullptr},
    {"NotFollowedWithNoFollow",
     {"o:target", "l:sem.link=@/target"},
     {"open", "/dev/shm/sem.link", "wn"},
     "ELOOP",
     nullptr},
    {"NotFollowedByLchown",
     {"o:target", "l:sem.link=@/target"},
     {"lchown", "/dev/shm/sem.link"},
     "EACCES",
     nullptr},
    {"FollowedByChown",
     {"o:target", "l:sem.link=@/target"},
     {"chown", "/dev/shm/sem.link"},
     "0",
     nullptr},
    {"UnlinkOfSandboxLink",
     {"f:sem.there", "l:snap.app.l=/dev/shm/sem.there"},
     {"unlink", "/dev/shm/snap.app.l"},
     "0",
     nullptr},
    {"ShmReachedThroughLink",
     {"l:snap.app.dir=/dev/shm"},
     {"open", "/dev/shm/snap.app.dir/sem.x", "wcx"},
     "EACCES",
     nullptr},
    // Relative names: from the working directory, a directory descriptor, /proc/self.
    {"RelativeToWorkingDirectory",
     {},
     {"in", "/dev/shm", "open", "sem.x", "wcx"},
     "EACCES",
     nullptr},
    {"RelativeSandboxName", {}, {"in", "/dev/shm", "open", "snap.app.x", "wcx"}, "0", nullptr},
    {"RelativeThroughParent",
     {"d:snap.app.d"},
     {"in", "/dev/shm/snap.app.d", "open", "../sem.x", "wcx"},
     "EACCES",
     nullptr},
    {"RelativeToDescriptor", {}, {"openat-in", "/dev/shm", "sem.x", "wcx"}, "EACCES", nullptr},
    {"RelativeSandboxToDescriptor",
     {},
     {"openat-in", "/dev/shm", "snap.app.x", "wcx"},
     "0",
     nullptr},
    {"ThroughProcSelf",
     {},
     {"in", "/dev/shm", "open", "/proc/self/cwd/sem.x", "wcx"},
     "EACCES",
     nullptr},
    {"Openat2", {}, {"openat2", "/dev/shm/sem.x", "wcx"}, "EACCES", nullptr},
    {"Openat2Sandbox", {}, {"openat2", "/dev/shm/snap.app.x", "wcx"}, "0", nullptr},
    // Outside /dev/shm nothing is judged.
    {"OutsideShm", {}, {"open", "@/sem.x", "wcx"}, "0", nullptr},
    {"OutsideShmLookupError", {}, {"open", "@/sem.x", "w"}, "ENOENT", nullptr},
#ifdef SYS_open
    {"LegacyOpen", {}, {"legacy-open", "/dev/shm/sem.x", "wcx"}, "EACCES", nullptr},
    {"LegacyOpenSandbox", {}, {"legacy-open", "/dev/shm/snap.app.x", "wcx"}, "0", nullptr},
    {"LegacyCreat", {}, {"legacy-creat", "/dev/shm/sem.x"}, "EACCES", nullptr},
    {"LegacyLink",
     {"f:snap.app.t"},
     {"legacy-link", "/dev/shm/snap.app.t", "/dev/shm/sem.snap.app.s"},
     "0",
     "EACCES"},
    {"LegacyRename",
     {"f:sem.tmp"},
     {"legacy-rename", "/dev/shm/sem.tmp", "/dev/shm/sem.snap.app.s"},
     "EACCES",
     nullptr},
    {"LegacyUnlink", {"f:sem.there"}, {"legacy-unlink", "/dev/shm/sem.there"}, "EACCES", nullptr},
    {"LegacyMkdir", {}, {"legacy-mkdir", "/dev/shm/other"}, "EACCES", nullptr},
    {"LegacyRmdir", {"d:other"}, {"legacy-rmdir", "/dev/shm/other"}, "EACCES", nullptr},
    {"LegacySymlink", {}, {"legacy-symlink", "x", "/dev/shm/l"}, "EACCES", nullptr},
    {"LegacyMknod", {}, {"legacy-mknod", "/dev/shm/fifo"}, "EACCES", nullptr},
    {"LegacyChmod", {"f:sem.there"}, {"legacy-chmod", "/dev/shm/sem.there"}, "EACCES", nullptr},
    {"LegacyChown", {"f:sem.there"}, {"legacy-chown", "/dev/shm/sem.there"}, "EACCES", nullptr},
    {"LegacyLchown",
     {"o:target", "l:sem.link=@/target"},
     {"legacy-lchown", "/dev/shm/sem.link"},
     "EACCES",
     nullptr},
#endif
};

void PrintTo(const row &r, std::ostream *os) { *os << r.label; }

using quollex::under_ci;

class SnapRules : public ::testing::TestWithParam<std::tuple<row, bool, judged_by>> {
 protected:
  void SetUp() override {
    // Only a /dev/shm testbox made for this program is emptied and filled.
    const char *mine = getenv("QUOLLEX_PRIVATE_SHM");
    struct stat st {};
    if (mine == nullptr || stat("/dev/shm", &st) != 0 || std::to_string(st.st_dev) != mine) {
      if (under_ci()) {
        FAIL() << "not in a private /dev/shm made by testbox";
      }
      GTEST_SKIP() << "not in a private /dev/shm made by testbox";
    }
  }
};

TEST_P(SnapRules, GivesTheConfinedErrno) {
  const row &r = std::get<0>(GetParam());
  const bool links_allowed = std::get<1>(GetParam());
  const judged_by by = std::get<2>(GetParam());
  const std::string want =
      links_allowed || r.links_denied == nullptr ? r.links_allowed : r.links_denied;
  strings op;
  for (const auto &word : r.op) {
    op.push_back(expand(word));
  }
  strings child = {self_path, "--operate"};
  child.insert(child.end(), op.begin(), op.end());

  // The reference: the same call on the same files, unconfined.
  set_up(r.setup);
  const std::string unconfined = run(child);
  // A name the rules refuse is one the kernel allows; a lookup error is the
  // kernel's own, whether confined or not.
  EXPECT_EQ(unconfined, want == "EACCES" ? "0" : want);

  set_up(r.setup);
  char refusals[] = "/tmp/quollex-refusals.XXXXXX";
  const int fd = mkstemp(refusals);
  ASSERT_GE(fd, 0);
  close(fd);
  strings boxed = {testbox_path()};
  const strings rules = snap_rules(by);
  boxed.insert(boxed.end(), rules.begin(), rules.end());
  boxed.insert(boxed.end(),
               {"--links", links_allowed ? "allowed" : "denied", "--refusals", refusals, "--"});
  const strings runner = run_judged(by);
  boxed.insert(boxed.end(), runner.begin(), runner.end());
  boxed.insert(boxed.end(), child.begin(), child.end());
  EXPECT_EQ(run(boxed), want);

  // Every refusal is noted, whatever errno it gave; an allowed call none.
  FILE *f = fopen(refusals, "re");
  ASSERT_NE(f, nullptr);
  char line[4096] = "";
  const bool noted = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  unlink(refusals);
  if (want == "0") {
    EXPECT_FALSE(noted) << line;
  } else if (want == "EACCES") {
    EXPECT_TRUE(noted);
    EXPECT_NE(std::string(line).find(" /dev/shm"), std::string::npos) << line;
  }
  clear_dir("/dev/shm");
}

// ---- No process of the command's outlives testbox
//
// testbox killed (SIGKILL) at three moments: while it starts the command,
// while the command runs with a child that ignores SIGTERM in a session of
// its own, and after the command has ended while that child lingers. Then
// no process of the command's may be left.

std::string unique_token() {
  return "quollex-stubborn-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) +
         "-" + std::to_string(rand());
}

// The living processes whose command line holds `token` (testbox, its
// keeper and the command's processes); with `commands`, the command's only.
// With `end`, they are killed too (what a failed test leaves).
int processes_with(const std::string &token, bool commands = false, bool end = false) {
  int n = 0;
  DIR *proc = opendir("/proc");
  while (const dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || atol(e->d_name) == getpid()) {
      continue;
    }
    // Read with read(): a process that ends meanwhile fails it (ESRCH).
    const int fd =
        open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    std::string cmdline;
    char buf[4096];
    for (ssize_t n = 0; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) {
      cmdline.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) {
      close(fd);
    }
    const bool command =
        cmdline.compare(0, strlen(self_path) + 1, std::string(self_path) + '\0') == 0;
    const bool match = cmdline.find(token) != std::string::npos && (command || !commands);
    if (match && end) {
      kill(static_cast<pid_t>(atol(e->d_name)), SIGKILL);
    }
    n += match ? 1 : 0;
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return n;
}

bool wait_for(const std::function<bool()> &done, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (done()) {
      return true;
    }
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return done();
}

enum class moment { starting, running, lingering };

void PrintTo(moment m, std::ostream *os) {
  *os << (m == moment::starting ? "starting" : m == moment::running ? "running" : "lingering");
}

class KilledTestbox : public ::testing::TestWithParam<std::tuple<moment, judged_by>> {};

TEST_P(KilledTestbox, LeavesNoProcessOfTheCommand) {
  const moment when = std::get<0>(GetParam());
  const std::string token = unique_token();
  const std::string ready = outside_dir + "/" + token + ".ready";
  strings argv = {testbox_path()};
  const strings rules = snap_rules(std::get<1>(GetParam()));
  argv.insert(argv.end(), rules.begin(), rules.end());
  argv.emplace_back("--");
  const strings runner = run_judged(std::get<1>(GetParam()));
  argv.insert(argv.end(), runner.begin(), runner.end());
  argv.insert(argv.end(), {self_path, "--operate", "stubborn", token, ready,
                           when == moment::lingering ? "yes" : "no"});
  std::vector<char *> cargv;
  for (const auto &a : argv) {
    cargv.push_back(const_cast<char *>(a.c_str()));
  }
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // A failed assertion below returns early: testbox and what it started
  // are ended then too, instead of outliving the test.
  struct ender {
    const std::string &token;
    ~ender() { processes_with(token, false, true); }
  } const end_all{token};
  if (when != moment::starting) {
    ASSERT_TRUE(wait_for([&] { return access(ready.c_str(), F_OK) == 0; }, 10000))
        << "the command's child never ran";
    // Lingering: the command itself has ended, its child runs on (for the
    // five seconds testbox judges it).
    if (when == moment::lingering) {
      int parent = 0;
      ASSERT_TRUE(wait_for(
          [&] {
            FILE *left = fopen((ready + ".left").c_str(), "re");
            const bool read = left != nullptr && fscanf(left, "%d", &parent) == 1;
            if (left != nullptr) {
              fclose(left);
            }
            return read;
          },
          10000));
      const std::string stat = "/proc/" + std::to_string(parent) + "/stat";
      EXPECT_TRUE(wait_for([&] { return access(stat.c_str(), F_OK) != 0; }, 2000));
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(wait_for([&] { return processes_with(token) == 0; }, 10000))
      << processes_with(token, false, true) << " processes of the command left";
  unlink(ready.c_str());
  unlink((ready + ".left").c_str());
  clear_dir("/dev/shm");
}

INSTANTIATE_TEST_SUITE_P(At, KilledTestbox,
                         ::testing::Combine(::testing::Values(moment::starting, moment::running,
                                                              moment::lingering),
                                            ::testing::ValuesIn(modes)),
                         [](const ::testing::TestParamInfo<KilledTestbox::ParamType> &info) {
                           const moment when = std::get<0>(info.param);
                           return std::string(when == moment::starting  ? "Starting"
                                              : when == moment::running ? "Running"
                                                                        : "Lingering") +
                                  mode_suffix(std::get<1>(info.param));
                         });

// ---- A set-user-ID program runs as it really runs
//
// Run by an ordinary user (or by root, when the program's owner is another
// user), it runs in secure mode: the loader ignores LD_PRELOAD and removes
// it. Under the filter no privilege is gained and the loader would honour
// it, so testbox removes it, says why, and the program runs as unconfined.

// A set-user-ID program of another user's: made here as root, given by
// as-ordinary-user.sh to an ordinary user; empty when there is none.
std::string set_user_id_program() {
  if (geteuid() == 0) {
    std::string path = outside_dir + "/set-user-id";
    if (access(path.c_str(), F_OK) != 0 &&
        (!copy_self(path, 0755) || chown(path.c_str(), 65534, 65534) != 0 ||
         chmod(path.c_str(), 04755) != 0)) {
      return "";
    }
    return path;
  }
  const char *given = getenv("QUOLLEX_TEST_SET_USER_ID");
  return given != nullptr ? given : "";
}

std::string run_with_errors(const strings &argv, std::string *errors) {
  char name[] = "/tmp/quollex-errors.XXXXXX";
  const int fd = mkstemp(name);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  std::string out = run(argv);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(name);
  errors->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  close(fd);
  unlink(name);
  return out;
}

struct secure_row {
  const char *label;
  bool set_user_id;
  bool spawned;  // through posix_spawn, whose child shares its parent's memory
  const char *want;
};

const secure_row secure_rows[] = {
    {"SetUserId", true, false, "LD_PRELOAD unset, libz not loaded; 0"},
    {"SetUserIdSpawned", true, true,
     "LD_PRELOAD unset, libz not loaded; 0\nand the parent's LD_PRELOAD libz.so.1; 0"},
    {"Ordinary", false, false, "LD_PRELOAD libz.so.1, libz loaded; 0"},
};

void PrintTo(const secure_row &r, std::ostream *os) { *os << r.label; }

class SecureMode : public ::testing::TestWithParam<std::tuple<secure_row, judged_by>> {};

TEST_P(SecureMode, RunsAsUnconfined) {
  const secure_row &r = std::get<0>(GetParam());
  std::string program = set_user_id_program();
  if (program.empty()) {
    if (under_ci()) {
      FAIL() << "no set-user-ID program of another user's to run";
    }
    GTEST_SKIP() << "no set-user-ID program of another user's to run";
  }
  if (!r.set_user_id) {
    program = self_path;
  }
  strings command = {"/usr/bin/env", "LD_PRELOAD=libz.so.1"};
  if (r.spawned) {
    command.insert(command.end(), {self_path, "--operate", "spawn", program});
  } else {
    command.push_back(program);
  }
  command.insert(command.end(), {"--operate", "preload"});

  std::string errors;
  // The reference: as the kernel and the loader run it.
  EXPECT_EQ(run_with_errors(command, &errors), r.want);
  strings boxed = {testbox_path()};
  const strings rules = snap_rules(std::get<1>(GetParam()));
  boxed.insert(boxed.end(), rules.begin(), rules.end());
  boxed.emplace_back("--");
  const strings runner = run_judged(std::get<1>(GetParam()));
  boxed.insert(boxed.end(), runner.begin(), runner.end());
  boxed.insert(boxed.end(), command.begin(), command.end());
  EXPECT_EQ(run_with_errors(boxed, &errors), r.want);
  const size_t why = errors.find(program + " is set-user-ID (owner ");
  if (r.set_user_id) {
    EXPECT_NE(why, std::string::npos) << errors;
    EXPECT_NE(errors.find("secure mode (AT_SECURE)"), std::string::npos) << errors;
  } else {
    EXPECT_EQ(why, std::string::npos) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SecureMode,
                         ::testing::Combine(::testing::ValuesIn(secure_rows),
                                            ::testing::ValuesIn(modes)),
                         [](const ::testing::TestParamInfo<SecureMode::ParamType> &info) {
                           return std::string(std::get<0>(info.param).label) +
                                  mode_suffix(std::get<1>(info.param));
                         });

#ifdef __x86_64__
// ---- A command with a listener of its own
//
// The tracer sees the calls the command's own listener does not take, and
// the calls that listener's thread makes itself (under testbox's filter
// only); a call the command's filter hands to its listener, which then lets
// it go on, reaches the kernel past every filter, unjudged: the listener's
// action outranks the tracer's. In a snap, AppArmor would still refuse that
// continued call. Through testbox's listener the command cannot make its
// own at all: one listener per filter chain.

struct own_listener_row {
  const char *label;
  const char *how;
  const char *path;
  const char *unconfined;
  const char *through_listener;
  const char *through_tracer;
};

const own_listener_row own_listener_rows[] = {
    {"ContinuedCallIsNotJudged", "continue", "/dev/shm/sem.x", "0", "EBUSY", "0"},
    {"CallMadeByTheListenerIsJudged", "perform", "/dev/shm/sem.x", "0", "EBUSY", "EACCES"},
    {"SandboxNameMadeByTheListener", "perform", "/dev/shm/snap.app.x", "0", "EBUSY", "0"},
};

void PrintTo(const own_listener_row &r, std::ostream *os) { *os << r.label; }

// Runs only in a /dev/shm testbox made for this program, which it empties.
template <typename Row>
class InPrivateShm : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const char *mine = getenv("QUOLLEX_PRIVATE_SHM");
    struct stat st {};
    if (mine == nullptr || stat("/dev/shm", &st) != 0 || std::to_string(st.st_dev) != mine) {
      if (under_ci()) {
        FAIL() << "not in a private /dev/shm made by testbox";
      }
      GTEST_SKIP() << "not in a private /dev/shm made by testbox";
    }
  }
};

class CommandsListener : public InPrivateShm<own_listener_row> {};

TEST_P(CommandsListener, IsJudgedWhereItsThreadCalls) {
  const own_listener_row &r = GetParam();
  const strings child = {self_path, "--operate", "own-listener", r.how, r.path};
  clear_dir("/dev/shm");
  EXPECT_EQ(run(child), r.unconfined);
  for (const judged_by by : modes) {
    clear_dir("/dev/shm");
    strings boxed = {testbox_path()};
    const strings rules = snap_rules(by);
    boxed.insert(boxed.end(), rules.begin(), rules.end());
    boxed.emplace_back("--");
    const strings runner = run_judged(by);
    boxed.insert(boxed.end(), runner.begin(), runner.end());
    boxed.insert(boxed.end(), child.begin(), child.end());
    EXPECT_EQ(run(boxed), by == judged_by::tracer ? r.through_tracer : r.through_listener)
        << (by == judged_by::tracer ? "through the tracer" : "through the listener");
  }
  clear_dir("/dev/shm");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandsListener, ::testing::ValuesIn(own_listener_rows),
                         [](const ::testing::TestParamInfo<own_listener_row> &info) {
                           return std::string(info.param.label);
                         });
#endif

#if defined(__x86_64__) && defined(LOADER_PATH)
// ---- quollex-load under the tracer
//
// The loader runs a statically linked program with a supervisor thread that
// is the listener of the program's filter: under testbox's listener it
// cannot make it (EBUSY); under the tracer it runs, and its thread's calls
// (the sandbox's name it opens for the program, the program's execve it
// makes) and the program's calls its filter does not take are judged.

// The loader and the fixture; copies of them where the build tree is out of
// an ordinary user's reach (as-ordinary-user.sh).
std::string given(const char *name, const char *built) {
  const char *copy = getenv(name);
  return copy != nullptr && copy[0] != '\0' ? copy : built;
}

std::string loader_path() { return given("QUOLLEX_TEST_LOADER", LOADER_PATH); }
std::string fixture_path() { return given("QUOLLEX_TEST_STATIC_FIXTURE", STATIC_FIXTURE_PATH); }

// The names in /dev/shm, sorted, one space between.
std::string listing() {
  strings names;
  DIR *d = opendir("/dev/shm");
  while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') {
      names.emplace_back(e->d_name);
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto &n : names) {
    out += (out.empty() ? "" : " ") + n;
  }
  return out;
}

struct loader_row {
  const char *label;
  const char *instance;  // SNAP_INSTANCE_NAME: the loader maps /dev/shm/x to snap.<it>.x
  strings ops;           // the fixture's operations; "FIXTURE" for its own path
  const char *unconfined;
  const char *supervised;
  const char *refusal;  // the first refusal noted; "" for none
  const char *left;     // what /dev/shm holds afterwards
};

const loader_row loader_rows[] = {
    {"MapsTheNameFromItsThread", "app", {"create", "/dev/shm/x"}, "0", "0", "", "snap.app.x"},
    {"ItsThreadIsJudged",
     "other",
     {"create", "/dev/shm/x"},
     "0",
     "EACCES",
     "openat /dev/shm/snap.other.x",
     ""},
    {"CallOutsideItsFilterIsJudged",
     "app",
     {"open2", "/dev/shm/other"},
     "0",
     "EACCES",
     "openat2 /dev/shm/other",
     ""},
    {"SandboxNameKeptAsItIs", "app", {"mkdir", "/dev/shm/snap.app.d"}, "0", "0", "", "snap.app.d"},
    {"ExecutesThroughItselfAgain",
     "app",
     {"exec", "FIXTURE", "create", "/dev/shm/x", "open2", "/dev/shm/other"},
     "0\n0",
     "0\nEACCES",
     "openat2 /dev/shm/other",
     "snap.app.x"},
};

void PrintTo(const loader_row &r, std::ostream *os) { *os << r.label; }

class SupervisedProgram : public InPrivateShm<loader_row> {};

std::string run_loaded(const loader_row &r, const strings &box) {
  strings argv = box;
  argv.insert(argv.end(), {"/usr/bin/env", std::string("SNAP_INSTANCE_NAME=") + r.instance,
                           loader_path(), fixture_path()});
  for (const auto &op : r.ops) {
    argv.push_back(op == "FIXTURE" ? fixture_path() : op);
  }
  return run(argv);
}

TEST_P(SupervisedProgram, IsJudgedBesideItsLoader) {
  const loader_row &r = GetParam();
  clear_dir("/dev/shm");
  EXPECT_EQ(run_loaded(r, {}), r.unconfined);
  clear_dir("/dev/shm");
  char refusals[] = "/tmp/quollex-refusals.XXXXXX";
  const int fd = mkstemp(refusals);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(run_loaded(r, {testbox_path(), "--snap-rules", "app", "--supervised-program",
                           "--refusals", refusals, "--"}),
            r.supervised);
  std::ifstream noted(refusals);
  std::string line;
  std::getline(noted, line);
  unlink(refusals);
  EXPECT_EQ(line, r.refusal);
  EXPECT_EQ(listing(), r.left);
  clear_dir("/dev/shm");
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisedProgram, ::testing::ValuesIn(loader_rows),
                         [](const ::testing::TestParamInfo<loader_row> &info) {
                           return std::string(info.param.label);
                         });

TEST(SupervisedProgramUnderTheListener, CannotMakeItsListener) {
  std::string errors;
  const std::string out = run_with_errors(
      {testbox_path(), "--snap-rules", "app", "--", "/usr/bin/env", "SNAP_INSTANCE_NAME=app",
       loader_path(), fixture_path(), "create", "/dev/shm/x"},
      &errors);
  EXPECT_NE(out.find("(exit "), std::string::npos) << out;
  EXPECT_NE(errors.find("NEW_LISTENER): Device or resource busy"), std::string::npos) << errors;
}
#endif

std::string row_name(const ::testing::TestParamInfo<SnapRules::ParamType> &info) {
  return std::string(std::get<0>(info.param).label) +
         (std::get<1>(info.param) ? "_LinksAllowed" : "_LinksDenied") +
         mode_suffix(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, SnapRules,
                         ::testing::Combine(::testing::ValuesIn(rows), ::testing::Bool(),
                                            ::testing::ValuesIn(modes)),
                         row_name);

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--operate") == 0) {
    return child_main(argc, argv);
  }
  static std::string self = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }();
  self_path = self.c_str();
  char dir[] = "/tmp/quollex-supervisor.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  outside_dir = dir;
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  clear_dir(outside_dir);
  rmdir(outside_dir.c_str());
  return rc;
}
