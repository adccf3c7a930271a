// testbox: runs a command the way the tests need it run.
//
//   testbox [--private-shm] [--unprivileged] [--deny SYSCALL[/ARG]=ERRNO]...
//           [--fsize BYTES] [--snap-rules INSTANCE [--links allowed|denied]
//           [--refusals FILE] [--supervised-program]] [--] COMMAND [ARG]...
//
// --private-shm  gives the command a mount namespace of its own with a fresh,
//                empty tmpfs on /dev/shm (mode 1777, as a real /dev/shm), as
//                root directly, otherwise inside a user namespace that maps the
//                caller to root. The command finds the tmpfs's device number,
//                in decimal, in QUOLLEX_PRIVATE_SHM: test programs refuse to
//                run in a /dev/shm they did not get from here. When the
//                machine allows neither namespace, testbox says so and exits 77
//                (CTest's "skipped"), or 1 when CI=true: there a test that
//                cannot run is a failure. Started by root, it also keeps the
//                working directory and the command reachable for nobody
//                inside the namespace when they lie below a directory only
//                root may enter (a build tree in /root): see open_the_way.
// --unprivileged runs the command as an ordinary user without capabilities,
//                after the private /dev/shm is made: real root becomes
//                nobody/nogroup (65534, no supplementary groups); any other
//                caller keeps its own identity, mapped to itself in the user
//                namespace, so that it holds no capability once the command
//                starts. Such a user can still run testbox (without
//                --private-shm) for denials of its own.
// --deny         installs a seccomp filter under which SYSCALL fails with ERRNO,
//                as a confining sandbox makes it fail. With /ARG (0-5) the call
//                fails only when that argument is non-zero (for flag arguments).
//                A system call the machine does not have is ignored.
// --fsize        limits the size of files the command writes (RLIMIT_FSIZE),
//                with SIGXFSZ ignored, so that a write past it stores part of
//                its bytes, then fails with EFBIG.
//
// --snap-rules   enforces by name, on the command and every process it
//                starts, the rules a snap's confinement applies to /dev/shm
//                for snap instance INSTANCE: only snap.INSTANCE.** and
//                sem.snap.INSTANCE.* are allowed there (programs run from
//                snap.INSTANCE.** only), every other name fails
//                with EACCES, after the kernel's own lookup errors (ENOENT for
//                a missing file opened without O_CREAT, EEXIST for
//                O_CREAT|O_EXCL on an existing one, ...). Listing /dev/shm is
//                allowed; names outside it are never judged. No privilege is
//                needed: a seccomp filter stops each call that names a path
//                and testbox, staying behind as the supervisor, judges it
//                (see supervisor/supervisor.h): opens and creates, mknod
//                (FIFOs, sockets), symbolic and hard links, renames,
//                removals and changes, bind of a Unix socket's name, and
//                execve. A set-user-ID or set-group-ID program of another
//                user's runs without LD_PRELOAD, as it really runs (in
//                secure mode), and testbox says so. Before the command
//                runs, testbox proves that a denied name is refused; when it
//                cannot, it exits 77, or 1 under CI=true. The filter cannot
//                be stacked: a command already under --snap-rules cannot use
//                it again. No process of the command's outlives testbox,
//                however it ends (SIGKILL included); processes the command
//                leaves behind are judged for 5 seconds after it ends, then
//                killed.
// --links denied refuses hard links whose new name is sem.snap.INSTANCE.*, as
//                older snapd releases did (default: allowed, as today).
// --refusals     appends one line per refused call to FILE: "SYSCALL PATH"
//                (a link or rename with both names refused: "SYSCALL OLD NEW").
//                Every call on a name outside the rules is written, whatever
//                errno it got (EACCES, or the lookup's own error first), so
//                that an empty file shows that no such name was attempted;
//                with --links denied, so is every refused hard link to a
//                sem.snap.INSTANCE.* name.
// --supervised-program judges the same rules on a command that makes a
//                seccomp listener of its own, as quollex-load does for a
//                statically linked program (under --snap-rules alone it
//                fails with EBUSY: the kernel allows one listener per filter
//                chain). The calls are stopped for testbox as their tracer
//                instead (x86_64 only; elsewhere testbox says so and exits
//                77, or 1 under CI=true). A call the command's listener
//                continues is not judged: the listener's action outranks the
//                tracer's; calls the listener's thread makes itself are. The
//                command cannot use ptrace itself. See
//                supervisor/trace_session.cpp.
//
// It is a native program even when the code under test is emulated: a filter
// installed here also binds the emulator's system calls.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/quollex-ci.h"
#include "supervisor.h"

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
      "usage: testbox [--private-shm] [--unprivileged] [--deny SYSCALL[/ARG]=ERRNO]...\n"
      "               [--fsize BYTES] [--snap-rules INSTANCE [--links allowed|denied]\n"
      "               [--refusals FILE] [--supervised-program]] [--] COMMAND [ARG]...\n",
      stderr);
  exit(2);
}

using quollex::under_ci;

// The identity an unprivileged command runs under when testbox starts as root.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nogroup_gid = 65534;

void make_private_shm(bool unprivileged) {
  const char *hint = "";
  const char *problem = supervisor::enter_private_shm(unprivileged, &hint);
  struct stat shm {};
  if (problem == nullptr && stat("/dev/shm", &shm) != 0) {
    problem = "the new /dev/shm cannot be examined";
  }
  if (problem == nullptr) {
    // Names this file system for the test programs, which refuse to clear a
    // /dev/shm they did not get from here.
    setenv("QUOLLEX_PRIVATE_SHM", std::to_string(shm.st_dev).c_str(), 1);
    return;
  }
  const int error = errno;
  fprintf(stderr, "testbox: cannot give the test a private /dev/shm: %s (%s)%s; %s\n", problem,
          strerror(error), hint, under_ci() ? "failing, since CI=true" : "test skipped");
  exit(under_ci() ? 1 : exit_skipped);
}

// Makes an empty directory or file at `path` for what `fd` is to be bound on.
bool make_mount_point(const char *path, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    return mkdir(path, 0755) == 0;
  }
  const int file = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  return file >= 0 && close(file) == 0;
}

// Makes `path` reachable for an ordinary user in this mount namespace. A
// build tree often lies below a directory only root may enter (a clone in
// /root): each such directory on the way is covered, here only, by an empty
// tmpfs that anybody may enter, holding just the one entry the way leads
// through, bound back from the original. Nothing outside the namespace
// changes, and the entries beside the way are hidden from the command.
void open_the_way(const char *path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    return;  // the command reports what is wrong with it
  }
  std::string dir = "/";
  const char *rest = resolved + 1;
  while (*rest != '\0') {
    const char *slash = strchrnul(rest, '/');
    const std::string child(rest, static_cast<size_t>(slash - rest));
    rest = *slash == '/' ? slash + 1 : slash;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) {
      const std::string original = (dir == "/" ? std::string() : dir) + '/' + child;
      const int keep = open(original.c_str(), O_PATH | O_CLOEXEC);
      const std::string source = "/proc/self/fd/" + std::to_string(keep);
      const bool ok =
          keep >= 0 &&
          mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0 &&
          make_mount_point(original.c_str(), keep) &&
          mount(source.c_str(), original.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
      if (!ok) {
        fprintf(stderr, "testbox: cannot open the way to %s for an ordinary user: %s\n", path,
                strerror(errno));
        exit(1);
      }
      close(keep);
    }
    if (dir != "/") {
      dir += '/';
    }
    dir += child;
  }
}

// Real root becomes nobody; anyone else already is an ordinary user (and,
// inside the user namespace, mapped to itself).
void become_ordinary_user() {
  if (geteuid() != 0) {
    return;
  }
  if (setgroups(0, nullptr) != 0 || setgid(nogroup_gid) != 0 || setuid(nobody_uid) != 0) {
    perror("testbox: cannot become nobody");
    exit(1);
  }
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
  bool unprivileged = false;
  std::vector<denial> denials;
  long fsize = -1;
  std::string instance;
  std::string refusals;
  bool links_allowed = true;
  bool supervised_program = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--private-shm") {
      private_shm = true;
    } else if (arg == "--unprivileged") {
      unprivileged = true;
    } else if (arg == "--deny" && i + 1 < argc) {
      denials.push_back(parse_denial(argv[++i]));
    } else if (arg == "--fsize" && i + 1 < argc) {
      fsize = atol(argv[++i]);
    } else if (arg == "--snap-rules" && i + 1 < argc) {
      instance = argv[++i];
      if (instance.empty() || instance.find('/') != std::string::npos) {
        usage();
      }
    } else if (arg == "--links" && i + 1 < argc) {
      const std::string mode = argv[++i];
      if (mode != "allowed" && mode != "denied") {
        usage();
      }
      links_allowed = mode == "allowed";
    } else if (arg == "--refusals" && i + 1 < argc) {
      refusals = argv[++i];
    } else if (arg == "--supervised-program") {
      supervised_program = true;
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.rfind("--", 0) == 0) {
      usage();
    } else {
      break;
    }
  }
  if (i >= argc ||
      (instance.empty() && (!links_allowed || !refusals.empty() || supervised_program))) {
    usage();
  }
  if (private_shm) {
    const bool real_root = geteuid() == 0;
    make_private_shm(unprivileged);
    // Real root, in a mount namespace of its own now: the working directory
    // (the build tree, under ctest) and the command stay reachable for
    // nobody, whom the command or the tests' fixtures may run as.
    if (real_root) {
      open_the_way(".");
      if (strchr(argv[i], '/') != nullptr) {
        open_the_way(argv[i]);
      }
    }
  }
  // Everything the command's own process takes on; under the snap's rules
  // that is the supervised child, while testbox keeps its identity to
  // supervise it.
  const auto prepare = [&] {
    if (unprivileged) {
      become_ordinary_user();
    }
    if (fsize >= 0) {
      const rlimit limit = {static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        perror("testbox: setrlimit");
        exit(1);
      }
    }
    if (!denials.empty()) {
      install_filter(denials);
    }
  };
  if (!instance.empty()) {
    supervisor::snap_rules rules;
    rules.instance = instance;
    rules.links_allowed = links_allowed;
    rules.supervised_program = supervised_program;
    if (!refusals.empty()) {
      rules.refusals_fd = open(refusals.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (rules.refusals_fd < 0) {
        fprintf(stderr, "testbox: cannot open %s: %s\n", refusals.c_str(), strerror(errno));
        return 1;
      }
    }
    return supervisor::run_under_snap_rules(rules, prepare, argv + i);
  }
  prepare();
  execvp(argv[i], argv + i);
  fprintf(stderr, "testbox: cannot run %s: %s\n", argv[i], strerror(errno));
  return 127;
}
