// testbox: runs a command the way the tests need it run.
//
//   testbox [--private-shm] [--deny SYSCALL[/ARG]=ERRNO]... [--fsize BYTES] [--] COMMAND [ARG]...
//
// --private-shm  gives the command a mount namespace of its own with a fresh,
//                empty tmpfs on /dev/shm (as root directly, otherwise inside a
//                user namespace that maps the caller to root). When the machine
//                allows neither, testbox says so and exits 77 (CTest's "skipped"),
//                or 1 when CI=true: there a test that cannot run is a failure.
// --deny         installs a seccomp filter under which SYSCALL fails with ERRNO,
//                as a confining sandbox makes it fail. With /ARG (0-5) the call
//                fails only when that argument is non-zero (for flag arguments).
//                A system call the machine does not have is ignored.
// --fsize        limits the size of files the command writes (RLIMIT_FSIZE),
//                with SIGXFSZ ignored, so that a write past it stores part of
//                its bytes, then fails with EFBIG.
//
// It is a native program even when the code under test is emulated: a filter
// installed here also binds the emulator's system calls.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int exit_skipped = 77;

struct denial {
  std::string syscall;
  int arg = -1;
  int error = 0;
};

int errno_from_name(const std::string &name) {
  static const struct {
    const char *name;
    int value;
  } known[] = {{"EPERM", EPERM},   {"EACCES", EACCES}, {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS},
               {"EBUSY", EBUSY},   {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
               {"EMFILE", EMFILE}, {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EXDEV", EXDEV},
               {"EMLINK", EMLINK}};
  for (const auto &k : known) {
    if (name == k.name) {
      return k.value;
    }
  }
  return 0;
}

[[noreturn]] void usage() {
  fputs(
      "usage: testbox [--private-shm] [--deny SYSCALL[/ARG]=ERRNO]... [--fsize BYTES] [--] "
      "COMMAND [ARG]...\n",
      stderr);
  exit(2);
}

bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Enters a private mount namespace; returns an explanation on failure.
const char *enter_mount_namespace() {
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) {
    return nullptr;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return "neither a mount namespace nor a user namespace can be created";
  }
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return "the user namespace's identity maps cannot be written";
  }
  return nullptr;
}

void make_private_shm() {
  const char *problem = enter_mount_namespace();
  if (problem == nullptr && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    problem = "mounts cannot be made private";
  }
  if (problem == nullptr &&
      mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    problem = "no tmpfs can be mounted on /dev/shm";
  }
  if (problem == nullptr) {
    // Names this file system for the test programs, which refuse to clear a
    // /dev/shm they did not get from here.
    struct stat st {};
    if (stat("/dev/shm", &st) == 0) {
      setenv("QUOLLEX_PRIVATE_SHM", std::to_string(st.st_dev).c_str(), 1);
    }
    return;
  }
  const int error = errno;
  const char *ci = getenv("CI");
  const bool under_ci = ci != nullptr && strcmp(ci, "true") == 0;
  fprintf(stderr, "testbox: cannot give the test a private /dev/shm: %s (%s); %s\n", problem,
          strerror(error), under_ci ? "failing, since CI=true" : "test skipped");
  exit(under_ci ? 1 : exit_skipped);
}

void install_filter(const std::vector<denial> &denials) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    fputs("testbox: seccomp_init failed\n", stderr);
    exit(1);
  }
  for (const auto &d : denials) {
    const int nr = seccomp_syscall_resolve_name(d.syscall.c_str());
    if (nr == __NR_SCMP_ERROR) {
      continue;  // not a system call on this machine (link on aarch64, say)
    }
    int rc = 0;
    if (d.arg < 0) {
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(d.error), nr, 0);
    } else {
      const scmp_arg_cmp cmp = {static_cast<unsigned>(d.arg), SCMP_CMP_NE, 0, 0};
      rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(d.error), nr, 1, &cmp);
    }
    if (rc != 0) {
      fprintf(stderr, "testbox: cannot deny %s: %s\n", d.syscall.c_str(), strerror(-rc));
      exit(1);
    }
  }
  const int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    fprintf(stderr, "testbox: seccomp_load failed: %s\n", strerror(-rc));
    exit(1);
  }
}

denial parse_denial(const std::string &option) {
  const auto eq = option.find('=');
  if (eq == std::string::npos) {
    usage();
  }
  denial d;
  d.syscall = option.substr(0, eq);
  d.error = errno_from_name(option.substr(eq + 1));
  const auto slash = d.syscall.find('/');
  if (slash != std::string::npos) {
    d.arg = atoi(d.syscall.c_str() + slash + 1);
    d.syscall.resize(slash);
    if (d.arg < 0 || d.arg > 5) {
      usage();
    }
  }
  if (d.error == 0) {
    fprintf(stderr, "testbox: unknown error name in %s\n", option.c_str());
    exit(2);
  }
  return d;
}

}  // namespace

int main(int argc, char **argv) {
  bool private_shm = false;
  std::vector<denial> denials;
  long fsize = -1;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--private-shm") {
      private_shm = true;
    } else if (arg == "--deny" && i + 1 < argc) {
      denials.push_back(parse_denial(argv[++i]));
    } else if (arg == "--fsize" && i + 1 < argc) {
      fsize = atol(argv[++i]);
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.rfind("--", 0) == 0) {
      usage();
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage();
  }
  if (private_shm) {
    make_private_shm();
  }
  if (fsize >= 0) {
    const rlimit limit = {static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      perror("testbox: setrlimit");
      return 1;
    }
  }
  if (!denials.empty()) {
    install_filter(denials);
  }
  execvp(argv[i], argv + i);
  fprintf(stderr, "testbox: cannot run %s: %s\n", argv[i], strerror(errno));
  return 127;
}
