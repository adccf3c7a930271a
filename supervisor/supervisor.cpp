// The supervisor of testbox --snap-rules and of quollex-check.
//
// A snap's AppArmor profile allows an instance only these names in /dev/shm:
//   /dev/shm/snap.<instance>.**     everything, links included
//   /dev/shm/sem.snap.<instance>.*  everything; older snapd refused hard links
// and fails every other name there with EACCES. AppArmor judges a name once
// the kernel has looked it up, so the kernel's own lookup errors come first: a
// missing file opened without O_CREAT is ENOENT, O_CREAT|O_EXCL on an existing
// name EEXIST, whatever the rules say.
//
// Here a seccomp filter stops each system call that names a path and hands
// it to this supervisor, which reads the path from the caller's memory,
// resolves it as the kernel would (from the caller's working directory or
// directory descriptor, through /proc/<tid>; symbolic links followed where
// the call follows them), and answers: go on (the kernel then does the call
// itself), or fail with the errno the confined call would get. Names outside
// /dev/shm are never judged. The supervisor runs in the same mount namespace
// as the command, so a path means the same to both. Reporting only, it lets
// every call go on, whatever the rules say, and only tells its observer.
//
// This is a test tool, not a security boundary: the caller's memory and the
// file system may change between the supervisor's look and the kernel's
// (another thread rewriting the path, a rename in between). Programs under
// test do not play such games; a hostile one could slip past.
//
// The supervisor stays responsive and bounded: every answer is computed
// from a few look-ups, and an unexpected failure fails the call with EACCES
// rather than leaving the caller waiting.

#include "supervisor.h"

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

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace testbox {
namespace {

constexpr int exit_skipped = 77;
const char *tool = "testbox";         // the name messages begin with
constexpr int max_symlink_hops = 40;  // the kernel's own limit

bool under_ci() {
  const char *ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- What each system call does with the names it is given

enum class action {
  open,    // open, creat, openat, openat2
  create,  // mknod, mkdir, symlink: a new name
  remove,  // unlink, rmdir
  modify,  // truncate, chmod, chown: an existing file
  link,    // a second name for an existing file
  rename,  // an existing name moved to another
  bind,    // a Unix socket's new name
  reach,   // a Unix socket's existing name, connected to
  exec,    // a program run from its name
};

enum class follow {
  always,      // the last component followed
  never,       // the last component taken as it is
  open_flags,  // followed unless O_NOFOLLOW, or O_CREAT|O_EXCL
  at_follow,   // followed with AT_SYMLINK_FOLLOW
  at_nofollow  // followed unless AT_SYMLINK_NOFOLLOW
};

constexpr int none = -1;

struct call_shape {
  const char *name;
  action what;
  int dirfd_arg;        // the directory a relative path starts from; -1: the working directory
  int path_arg;         // the (first) path judged
  int dirfd2_arg;       // the same for the new name of a link or a rename
  int path2_arg;        // -1: no second path
  int flags_arg;        // -1: no flags
  follow last;          // for the first path; a new name is never followed
  bool how = false;     // flags_arg points at openat2's struct open_how
  int fixed_flags = 0;  // open flags the call implies (creat)
  bool dir_is_error = false;   // the kernel refuses a directory before any LSM (truncate)
  int address_len_arg = none;  // path_arg points at a socket address this long: an AF_UNIX path
  int envp_arg = none;         // the environment of the program run
};

const call_shape shapes[] = {
    {"open", action::open, none, 0, none, none, 1, follow::open_flags},
    {"creat", action::open, none, 0, none, none, none, follow::open_flags, false,
     O_CREAT | O_WRONLY | O_TRUNC},
    {"openat", action::open, 0, 1, none, none, 2, follow::open_flags},
    {"openat2", action::open, 0, 1, none, none, 2, follow::open_flags, true},
    {"mknod", action::create, none, 0, none, none, none, follow::never},
    {"mknodat", action::create, 0, 1, none, none, none, follow::never},
    {"mkdir", action::create, none, 0, none, none, none, follow::never},
    {"mkdirat", action::create, 0, 1, none, none, none, follow::never},
    {"symlink", action::create, none, 1, none, none, none, follow::never},  // arg 0 is link text
    {"symlinkat", action::create, 1, 2, none, none, none, follow::never},
    {"link", action::link, none, 0, none, 1, none, follow::never},
    {"linkat", action::link, 0, 1, 2, 3, 4, follow::at_follow},
    {"rename", action::rename, none, 0, none, 1, none, follow::never},
    {"renameat", action::rename, 0, 1, 2, 3, none, follow::never},
    {"renameat2", action::rename, 0, 1, 2, 3, 4, follow::never},
    {"unlink", action::remove, none, 0, none, none, none, follow::never},
    {"unlinkat", action::remove, 0, 1, none, none, none, follow::never},
    {"rmdir", action::remove, none, 0, none, none, none, follow::never},
    {"truncate", action::modify, none, 0, none, none, none, follow::always, false, 0, true},
    {"chmod", action::modify, none, 0, none, none, none, follow::always},
    {"fchmodat", action::modify, 0, 1, none, none, none, follow::always},
    {"fchmodat2", action::modify, 0, 1, none, none, 3, follow::at_nofollow},
    {"chown", action::modify, none, 0, none, none, none, follow::always},
    {"lchown", action::modify, none, 0, none, none, none, follow::never},
    {"fchownat", action::modify, 0, 1, none, none, 4, follow::at_nofollow},
    {"bind", action::bind, none, 1, none, none, none, follow::never, false, 0, false, 2},
    {"connect", action::reach, none, 1, none, none, none, follow::always, false, 0, false, 2},
    {"execve", action::exec, none, 0, none, none, none, follow::always, false, 0, false, none, 2},
    {"execveat", action::exec, 0, 1, none, none, 4, follow::at_nofollow, false, 0, false, none, 3},
};

// fchmodat2 is newer than some libseccomp releases: its number, where the
// architecture shares the generic table's.
constexpr int fchmodat2_number = 452;

bool follows_last(follow rule, uint64_t flags) {
  switch (rule) {
    case follow::always:
      return true;
    case follow::never:
      return false;
    case follow::open_flags:
      return (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    case follow::at_follow:
      return (flags & AT_SYMLINK_FOLLOW) != 0;
    case follow::at_nofollow:
      return (flags & AT_SYMLINK_NOFOLLOW) == 0;
  }
  return false;
}

// ---- Names resolved as the kernel resolves them

// What a path names, once resolved, and what the rules make of it.
struct target {
  bool judged = false;  // false: outside /dev/shm, the rules say nothing
  bool itself = false;  // /dev/shm itself
  bool nested = false;  // below a directory in /dev/shm, not directly in it
  std::string path;     // the resolved path
  std::string top;      // the name directly in /dev/shm it lies in
  bool exists = false;
  bool is_dir = false;
  bool is_symlink = false;
  bool trailing_slash = false;
  dev_t dev = 0;  // the device of the directory holding it; 0: not known
};

std::string real_path(const std::string &path, bool *ok) {
  char *resolved = realpath(path.c_str(), nullptr);
  *ok = resolved != nullptr;
  std::string out = *ok ? resolved : "";
  free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  return out;
}

bool read_link(const std::string &path, std::string *text) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    return false;
  }
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

// /proc/self means the caller, not the supervisor.
std::string as_caller(const std::string &path, const std::string &caller) {
  if (caller.empty()) {
    return path;
  }
  for (const char *self : {"/proc/self", "/proc/thread-self"}) {
    const size_t n = strlen(self);
    if (starts_with(path, self) && (path.size() == n || path[n] == '/')) {
      return caller + path.substr(n);
    }
  }
  return path;
}

std::string joined(const std::string &dir, const std::string &name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

void split_last(const std::string &path, std::string *dir, std::string *last) {
  const size_t slash = path.rfind('/');
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *last = path.substr(slash + 1);
}

// Resolves `text` (from `base` when relative; `caller` is /proc/<tid>) into
// `*t`. False when the kernel's own lookup of the directory part fails (a
// missing directory, a loop, a component that is no directory): the kernel
// then answers for itself, before any LSM would judge the name.
bool resolve(const std::string &shm, const std::string &caller, const std::string &base,
             const std::string &text, bool follow_last, target *t) {
  std::string full = as_caller(text[0] == '/' ? text : base + "/" + text, caller);
  std::string dir;
  std::string last;
  for (int hops = 0;; ++hops) {
    if (hops > max_symlink_hops) {
      return false;
    }
    while (full.size() > 1 && full.back() == '/') {
      full.pop_back();
      if (hops == 0) {
        t->trailing_slash = true;
      }
    }
    split_last(full, &dir, &last);
    bool ok = false;
    if (last.empty() || last == "." || last == "..") {
      full = real_path(full, &ok);
      if (!ok || full == "/") {
        return false;
      }
      split_last(full, &dir, &last);
    }
    dir = real_path(dir, &ok);
    if (!ok) {
      return false;
    }
    struct stat st {};
    const std::string candidate = joined(dir, last);
    std::string link;
    if (follow_last && lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        read_link(candidate, &link) && !link.empty()) {
      full = as_caller(link[0] == '/' ? link : joined(dir, link), caller);
      continue;
    }
    break;
  }
  t->path = joined(dir, last);
  struct stat st {};
  if (lstat(t->path.c_str(), &st) == 0) {
    t->exists = true;
    t->is_dir = S_ISDIR(st.st_mode);
    t->is_symlink = S_ISLNK(st.st_mode);
  }
  if (stat(dir.c_str(), &st) == 0) {
    t->dev = st.st_dev;
  }
  if (t->path == shm) {
    t->judged = true;
    t->itself = true;
  } else if (dir == shm) {
    t->judged = true;
    t->top = last;
  } else if (starts_with(dir, shm + "/")) {
    t->judged = true;
    t->nested = true;
    t->top = dir.substr(shm.size() + 1);
    t->top.resize(std::min(t->top.size(), t->top.find('/')));
  }
  return true;
}

// ---- The rules

struct verdict {
  bool go_on = true;
  int error = 0;
};

bool name_allowed(const snap_rules &rules, const target &t) {
  if (!t.judged) {
    return true;
  }
  if (t.itself) {
    return false;
  }
  return starts_with(t.top, "snap." + rules.instance + ".") ||
         (!t.nested && starts_with(t.top, "sem.snap." + rules.instance + "."));
}

bool link_allowed(const snap_rules &rules, const target &t) {
  if (!name_allowed(rules, t)) {
    return false;
  }
  return rules.links_allowed || !t.judged || t.nested ||
         !starts_with(t.top, "sem.snap." + rules.instance + ".");
}

// Programs run from the sandbox's files only: sem.snap.<instance>.* is
// read, written, locked and mapped, never executed.
bool exec_allowed(const snap_rules &rules, const target &t) {
  return !t.judged || (!t.itself && starts_with(t.top, "snap." + rules.instance + "."));
}

constexpr verdict go_on{true, 0};
verdict fail(int error) { return {false, error}; }

// The answer for an open of a refused name: the lookup's own error, if any.
verdict refused_open(const target &t, uint64_t flags) {
  if ((flags & O_CREAT) != 0) {
    if (t.exists && (flags & O_EXCL) != 0) {
      return fail(EEXIST);
    }
    if (t.exists && t.is_dir) {
      return fail(EISDIR);
    }
    return fail(EACCES);
  }
  if (!t.exists) {
    return fail(ENOENT);
  }
  if (t.is_symlink && (flags & O_NOFOLLOW) != 0 && (flags & O_PATH) == 0) {
    return fail(ELOOP);
  }
  if (!t.is_dir && ((flags & O_DIRECTORY) != 0 || t.trailing_slash)) {
    return fail(ENOTDIR);
  }
  return fail(EACCES);
}

// Whether the rules refuse the call's first name, whatever the kernel says.
bool first_refused(const snap_rules &rules, const call_shape &shape, const target &t) {
  switch (shape.what) {
    case action::exec:
      return !exec_allowed(rules, t);
    case action::reach:
      return false;
    default:
      return !name_allowed(rules, t);
  }
}

verdict judge(const snap_rules &rules, const call_shape &shape, const target &first,
              const target *second, uint64_t flags) {
  switch (shape.what) {
    case action::open: {
      const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
      if (first.itself && !tmpfile) {
        return go_on;  // listing /dev/shm
      }
      return name_allowed(rules, first) ? go_on : refused_open(first, flags);
    }
    case action::create:
      if (name_allowed(rules, first)) {
        return go_on;
      }
      return fail(first.exists ? EEXIST : EACCES);
    case action::remove:
    case action::modify:
      if (name_allowed(rules, first)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      return fail(shape.dir_is_error && first.is_dir ? EISDIR : EACCES);
    case action::link:
      if (name_allowed(rules, first) && link_allowed(rules, *second)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      if (second->exists) {
        return fail(EEXIST);
      }
      return fail(first.dev != 0 && second->dev != 0 && first.dev != second->dev ? EXDEV : EACCES);
    case action::rename:
      if (name_allowed(rules, first) && name_allowed(rules, *second)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      if ((flags & RENAME_NOREPLACE) != 0 && second->exists) {
        return fail(EEXIST);
      }
      if ((flags & RENAME_EXCHANGE) != 0 && !second->exists) {
        return fail(ENOENT);
      }
      return fail(first.dev != 0 && second->dev != 0 && first.dev != second->dev ? EXDEV : EACCES);
    case action::bind:
      // The socket's name is made as mknod makes one; an existing name is
      // the kernel's EADDRINUSE first.
      if (name_allowed(rules, first)) {
        return go_on;
      }
      return fail(first.exists ? EADDRINUSE : EACCES);
    case action::reach:
      // Connecting to a socket's name asks AppArmor nothing beyond the
      // socket's family: the kernel answers (ENOENT, ECONNREFUSED, ...).
      return go_on;
    case action::exec:
      if (exec_allowed(rules, first)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      return fail(first.is_symlink ? ELOOP : EACCES);
  }
  return fail(EACCES);
}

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

// ---- Programs that run in secure mode
//
// A set-user-ID or set-group-ID program (or one given file capabilities)
// run by an ordinary user runs with its owner's rights and AT_SECURE: the
// loader ignores LD_PRELOAD and removes it from the environment, so the
// program makes its names with the C library alone. Under the filter it
// would not (a filter sets no_new_privs: the program keeps the caller's
// rights, and the libraries would load), so the supervisor takes LD_PRELOAD
// out of the environment the call hands the kernel, and the program runs as
// it really would.

// The caller's real and effective user and group IDs, from /proc/<tid>/status.
bool read_ids(const std::string &caller, unsigned long uid[2], unsigned long gid[2]) {
  FILE *f = fopen((caller + "/status").c_str(), "re");
  if (f == nullptr) {
    return false;
  }
  char line[256];
  int found = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    found += sscanf(line, "Uid: %lu %lu", &uid[0], &uid[1]) == 2 ? 1 : 0;
    found += sscanf(line, "Gid: %lu %lu", &gid[0], &gid[1]) == 2 ? 1 : 0;
  }
  fclose(f);
  return found == 2;
}

// Why the program at `path`, run by the caller, runs in secure mode; empty
// when it does not.
std::string secure_mode(const std::string &path, const std::string &caller) {
  struct stat st {};
  struct statvfs fs {};
  unsigned long uid[2] = {};
  unsigned long gid[2] = {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 ||
      statvfs(path.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0 ||
      !read_ids(caller, uid, gid)) {
    return "";  // not run at all, or its bits ignored (a nosuid mount)
  }
  std::string why;
  if ((st.st_mode & S_ISUID) != 0 && st.st_uid != uid[0]) {
    why = "set-user-ID (owner " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && st.st_gid != gid[0]) {
    why += std::string(why.empty() ? "" : " and ") + "set-group-ID (group " +
           std::to_string(st.st_gid) + ")";
  }
  if (why.empty() && uid[0] != 0 && getxattr(path.c_str(), "security.capability", nullptr, 0) > 0) {
    why = "given file capabilities";
  }
  if (why.empty()) {
    return "";
  }
  return path + " is " + why + ": run by user " + std::to_string(uid[0]) +
         ", it runs in secure mode (AT_SECURE), where the loader ignores LD_PRELOAD; it runs so "
         "here, and its names are the C library's own";
}

// An environment taken out of LD_PRELOAD, to be put back once the kernel
// has read it: the caller's memory may be its parent's too (vfork,
// posix_spawn), and an exec that fails returns to it.
struct environment_edit {
  int mem = -1;  // the caller's memory as it is at the call; gone with a successful exec
  uint64_t at = 0;
  std::vector<uintptr_t> original;  // the pointers, the final null included
  pid_t pid = 0;
  pid_t parent = 0;
  bool shared = false;  // the memory is the parent's too
  bool known = true;    // kcmp tells when it no longer is
};

pid_t parent_of(const std::string &caller) {
  const int fd = open((caller + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  char buf[512];
  const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) {
    close(fd);
  }
  if (n <= 0) {
    return 0;
  }
  buf[n] = '\0';
  const char *paren = strrchr(buf, ')');
  char state = 0;
  long ppid = 0;
  return paren != nullptr && sscanf(paren + 1, " %c %ld", &state, &ppid) == 2
             ? static_cast<pid_t>(ppid)
             : 0;
}

bool same_memory(pid_t a, pid_t b, bool *known) {
  const long rc = syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0);
  *known = rc >= 0;
  return rc != 1 && rc != 2;  // unknown counts as shared
}

// Takes every LD_PRELOAD entry out of the environment at `envp` in the
// caller's memory; false when there is none (or it cannot be done).
bool strip_preload(pid_t pid, uint64_t envp, environment_edit *edit) {
  const std::string caller = "/proc/" + std::to_string(pid);
  const int mem = envp == 0 ? -1 : open((caller + "/mem").c_str(), O_RDWR | O_CLOEXEC);
  if (mem < 0) {
    return false;
  }
  std::vector<uintptr_t> pointers;
  constexpr size_t max_entries = 1U << 17;  // more than the kernel takes
  for (uintptr_t p = 1; p != 0;) {
    const auto at = static_cast<off_t>(envp + pointers.size() * sizeof p);
    if (pointers.size() >= max_entries || pread(mem, &p, sizeof p, at) != sizeof p) {
      close(mem);
      return false;
    }
    pointers.push_back(p);
  }
  static const char preload[] = "LD_PRELOAD=";
  std::vector<uintptr_t> kept;
  for (size_t i = 0; i + 1 < pointers.size(); ++i) {
    char head[sizeof preload - 1];
    if (pread(mem, head, sizeof head, static_cast<off_t>(pointers[i])) !=
            static_cast<ssize_t>(sizeof head) ||
        memcmp(head, preload, sizeof head) != 0) {
      kept.push_back(pointers[i]);
    }
  }
  kept.resize(pointers.size(), 0);
  const size_t bytes = kept.size() * sizeof(uintptr_t);
  if (kept == pointers ||
      pwrite(mem, kept.data(), bytes, static_cast<off_t>(envp)) != static_cast<ssize_t>(bytes)) {
    close(mem);
    return false;
  }
  edit->mem = mem;
  edit->at = envp;
  edit->original = std::move(pointers);
  edit->pid = pid;
  edit->parent = parent_of(caller);
  edit->shared = edit->parent <= 0 || same_memory(pid, edit->parent, &edit->known);
  return true;
}

// Puts the environment back once the exec is over: when the caller's old
// memory is gone (the exec succeeded in a memory of its own), when it no
// longer shares its parent's (a vfork child's exec succeeded), or, an exec
// that failed, after two seconds.
void restore_environment(environment_edit *edit) {
  constexpr int max_waits = 2000;
  const timespec millisecond{0, 1000000};
  for (int i = 0; i < max_waits; ++i) {
    uintptr_t p = 0;
    if (pread(edit->mem, &p, sizeof p, static_cast<off_t>(edit->at)) != sizeof p) {
      break;
    }
    bool known = true;
    if (edit->shared && edit->known && !same_memory(edit->pid, edit->parent, &known) && known) {
      break;
    }
    nanosleep(&millisecond, nullptr);
  }
  const size_t bytes = edit->original.size() * sizeof(uintptr_t);
  if (pwrite(edit->mem, edit->original.data(), bytes, static_cast<off_t>(edit->at)) < 0) {
    // The memory is gone with the exec: nothing is left to restore.
  }
  close(edit->mem);
  edit->mem = -1;
}

struct known_call {
  int nr;
  const call_shape *shape;
};

class supervisor {
 public:
  supervisor(const snap_rules &rules, std::string shm, std::vector<known_call> calls)
      : rules_(rules), shm_(std::move(shm)), calls_(std::move(calls)) {}

  // Answers one stopped call.
  void answer(int listener, const seccomp_notif &req) {
    listener_ = listener;
    std::string refused;
    const verdict v = decide(req, &refused);
    if (seccomp_notify_id_valid(listener, req.id) != 0) {
      return;  // the caller is gone, or its call was interrupted
    }
    const bool go_on = v.go_on || rules_.report_only;
    seccomp_notif_resp resp{};
    resp.id = req.id;
    resp.error = go_on ? 0 : -v.error;
    resp.flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    seccomp_notify_respond(listener, &resp);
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

  bool probing = true;  // the box's own probe, not yet the command
  bool probe_refused = false;
  std::string probe_name;
  int probe_error = EACCES;  // what the probe's call gets when refused

 private:
  verdict decide(const seccomp_notif &req, std::string *refused) {
    observed_ = false;
    const call_shape *shape = nullptr;
    for (const auto &c : calls_) {
      if (c.nr == req.data.nr) {
        shape = c.shape;
      }
    }
    if (shape == nullptr) {
      *refused = "syscall-" + std::to_string(req.data.nr) + " (not known to the supervisor)";
      return fail(EACCES);
    }
    const std::string caller = "/proc/" + std::to_string(req.pid);
    const int mem = open((caller + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
      *refused = std::string(shape->name) + " (the caller's memory cannot be read)";
      return fail(EACCES);
    }
    const verdict v = decide_with(req, *shape, caller, mem, refused);
    close(mem);
    return v;
  }

  verdict decide_with(const seccomp_notif &req, const call_shape &shape, const std::string &caller,
                      int mem, std::string *refused) {
    const auto *args = req.data.args;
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
      run_as_really_run(req, first.path, args[shape.envp_arg]);
    }
    if (!probing && rules_.observe) {
      observe(req, shape, first, second, flags, v);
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
  void observe(const seccomp_notif &req, const call_shape &shape, const target &first,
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
    call.pid = static_cast<pid_t>(req.pid);
    call.path = first.path;
    call.path_refused = first_refused(rules_, shape, first);
    if (two) {
      call.path2 = second.path;
      call.path2_refused = !(shape.what == action::link ? link_allowed(rules_, second)
                                                        : name_allowed(rules_, second));
    }
    call.refused = !v.go_on;
    call.error = v.go_on ? 0 : v.error;
    call.flags = flags;
    // Read now: a thread may be gone by the time the observer hears of it.
    const int comm =
        open(("/proc/" + std::to_string(req.pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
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
  int look_up(const std::string &caller, int mem, const __u64 *args, const call_shape &shape,
              uint64_t flags, bool follow_last, target *t, std::string *unreadable,
              bool second = false) {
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
    return resolve(shm_, caller, base, text, follow_last, t) ? 0 : -1;
  }

  // A program that runs in secure mode runs without LD_PRELOAD, and the
  // reason is told once per program.
  void run_as_really_run(const seccomp_notif &req, const std::string &path, uint64_t envp) {
    const std::string why = secure_mode(path, "/proc/" + std::to_string(req.pid));
    if (why.empty() || seccomp_notify_id_valid(listener_, req.id) != 0) {
      return;
    }
    strip_preload(static_cast<pid_t>(req.pid), envp, &edit_);
    if (std::find(explained_.begin(), explained_.end(), path) != explained_.end()) {
      return;
    }
    explained_.push_back(path);
    if (rules_.explain) {
      rules_.explain(why);
    } else {
      fprintf(stderr, "%s: %s\n", tool, why.c_str());
    }
  }

  void note_refusal(const std::string &line) const {
    if (probing || rules_.refusals_fd < 0) {
      return;
    }
    const std::string out = line + "\n";
    if (write(rules_.refusals_fd, out.data(), out.size()) < 0) {
      fprintf(stderr, "%s: cannot note a refusal: %s\n", tool, strerror(errno));
    }
  }

  const snap_rules &rules_;
  std::string shm_;
  std::vector<known_call> calls_;
  bool observed_ = false;
  judged_call observed_call_;
  int listener_ = -1;
  environment_edit edit_;
  std::vector<std::string> explained_;
};

// ---- Starting the command under the filter

std::vector<known_call> known_calls() {
  std::vector<known_call> out;
  const uint32_t arch = seccomp_arch_native();
  for (const auto &shape : shapes) {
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

[[noreturn]] void child(const std::vector<known_call> &calls, int sock, bool report_only,
                        const std::function<void()> &prepare, char **argv, pid_t keeper) {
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
  for (const auto &c : calls) {
    const int rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, c.nr, 0);
    if (rc != 0) {
      fprintf(stderr, "%s: cannot stop %s for the supervisor: %s\n", tool, c.shape->name,
              strerror(-rc));
      _exit(1);
    }
  }
  int rc = seccomp_load(ctx);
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
  char go = 0;
  if (write(sock, &report, sizeof report) != static_cast<ssize_t>(sizeof report) ||
      read(sock, &go, 1) != 1 || go != 'g') {
    _exit(1);
  }
  close(sock);
  execvp(argv[0], argv);
  fprintf(stderr, "%s: cannot run %s: %s\n", tool, argv[0], strerror(errno));
  _exit(127);
}

// ---- The keeper: no process of the command outlives the supervisor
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

[[noreturn]] void keeper(int life, int report, pid_t group, const std::vector<known_call> &calls,
                         int sock, bool report_only, const std::function<void()> &prepare,
                         char **argv) {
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
    child(calls, sock, report_only, prepare, argv, me);
  }
  close(sock);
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

// The supervisor's side of the keeper.
struct keeper_handle {
  pid_t pid = -1;
  int life = -1;

  // Ends every process of the command's, and the keeper.
  void end() {
    if (life >= 0) {
      close(life);
      life = -1;
    }
    while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

pid_t command_pid = -1;

void forward_signal(int sig) {
  if (command_pid > 0) {
    kill(command_pid, sig);
  }
}

int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int unavailable_status = -1;

int cannot_enforce(const std::string &why, keeper_handle *keeper) {
  if (keeper != nullptr) {
    keeper->end();
  }
  if (unavailable_status >= 0) {
    fprintf(stderr, "%s: the snap's rules cannot be judged: %s\n", tool, why.c_str());
    return unavailable_status;
  }
  fprintf(stderr, "%s: the snap's rules cannot be enforced: %s; %s\n", tool, why.c_str(),
          under_ci() ? "failing, since CI=true" : "test skipped");
  return under_ci() ? 1 : exit_skipped;
}

}  // namespace

int run_under_snap_rules(const snap_rules &rules, const std::function<void()> &prepare,
                         char **argv) {
  tool = rules.tool;
  unavailable_status = rules.unavailable_status;
  bool ok = false;
  std::string shm = real_path("/dev/shm", &ok);
  if (!ok) {
    return cannot_enforce("there is no /dev/shm", nullptr);
  }
  const std::vector<known_call> calls = known_calls();
  int socks[2];
  int life[2];
  int report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0 ||
      pipe2(life, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    return cannot_enforce(std::string("socketpair, pipe: ") + strerror(errno), nullptr);
  }
  const pid_t group = getpgrp();
  fflush(nullptr);
  keeper_handle keeper;
  keeper.pid = fork();
  if (keeper.pid < 0) {
    return cannot_enforce(std::string("fork: ") + strerror(errno), nullptr);
  }
  if (keeper.pid == 0) {
    close(socks[0]);
    close(life[1]);
    close(report[0]);
    testbox::keeper(life[0], report[1], group, calls, socks[1], rules.report_only, prepare, argv);
  }
  keeper.life = life[1];
  close(socks[1]);
  close(life[0]);
  close(report[1]);
  pid_t pid = -1;
  ssize_t got = 0;
  while ((got = read(report[0], &pid, sizeof pid)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
    return cannot_enforce("the command cannot be started", &keeper);
  }
  command_pid = pid;
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  forward.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaction(sig, &forward, nullptr);
  }

  const int listener = receive_fd(socks[0]);
  if (listener < 0) {
    return cannot_enforce("the filter's listener did not arrive", &keeper);
  }
  supervisor sup(rules, shm, calls);
  sup.probe_name = joined(shm, "testbox-probe." + std::to_string(pid));
  sup.probe_error = rules.report_only ? ENOENT : EACCES;
  seccomp_notif *req = nullptr;
  seccomp_notif_resp *resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) {
    return cannot_enforce("seccomp_notify_alloc failed", &keeper);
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
  bool command_done = false;
  timespec linger_end{};
  for (;;) {
    int timeout = -1;
    if (command_done) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long left =
          (linger_end.tv_sec - now.tv_sec) * 1000 + (linger_end.tv_nsec - now.tv_nsec) / 1000000;
      if (!listening || (linger_ms >= 0 && left <= 0)) {
        break;
      }
      timeout = linger_ms >= 0 ? static_cast<int>(left) : -1;
    }
    pollfd fds[3] = {{listening ? listener : -1, POLLIN, 0},
                     {sup.probing ? socks[0] : -1, POLLIN, 0},
                     {command_done ? -1 : report[0], POLLIN, 0}};
    const int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "%s: poll: %s\n", tool, strerror(errno));
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      memset(req, 0, sizeof *req);
      if (seccomp_notify_receive(listener, req) == 0) {
        failures = 0;
        sup.answer(listener, *req);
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
      probe_report report;
      if (read(socks[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        return cannot_enforce("the probe did not report", &keeper);
      }
      if (report.refused != sup.probe_error || !sup.probe_refused) {
        return cannot_enforce(std::string(rules.report_only ? "opening " : "creating ") +
                                  sup.probe_name + " gave " +
                                  (report.refused == 0 ? "success" : strerror(report.refused)) +
                                  (sup.probe_refused ? " instead of being refused"
                                                     : " without reaching the supervisor"),
                              &keeper);
      }
      if (report.unjudged != 0) {
        return cannot_enforce(
            std::string("a call the rules do not judge failed: ") + strerror(report.unjudged),
            &keeper);
      }
      sup.probing = false;
      const char go = 'g';
      if (write(socks[0], &go, 1) != 1) {
        return cannot_enforce("the command cannot be started", &keeper);
      }
      close(socks[0]);
    }
    if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // The keeper tells the command's status; its end without a word is
      // the command's too.
      if (read(report[0], &status, sizeof status) != static_cast<ssize_t>(sizeof status)) {
        status = SIGKILL;
      }
      command_done = true;
      clock_gettime(CLOCK_MONOTONIC, &linger_end);
      linger_end.tv_sec += linger_ms / 1000;
      linger_end.tv_nsec += static_cast<long>(linger_ms % 1000) * 1000000;
      if (linger_end.tv_nsec >= 1000000000) {
        linger_end.tv_sec += 1;
        linger_end.tv_nsec -= 1000000000;
      }
    }
  }
  keeper.end();
  close(report[0]);
  if (listening) {
    close(listener);
  }
  seccomp_notify_free(req, resp);
  return exit_status(status);
}

namespace {

bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Enters a private mount namespace; returns an explanation on failure. In a
// user namespace the caller is root inside, or, keeping its identity, itself:
// the namespace's creator holds every capability in it until it runs a
// program, and a program started by anyone but root there holds none.
const char *enter_mount_namespace(bool keep_identity) {
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) {
    return nullptr;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return "neither a mount namespace nor a user namespace can be created";
  }
  const std::string inside_uid = keep_identity ? std::to_string(uid) : "0";
  const std::string inside_gid = keep_identity ? std::to_string(gid) : "0";
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", inside_uid + " " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", inside_gid + " " + std::to_string(gid) + " 1\n")) {
    return "the user namespace's identity maps cannot be written";
  }
  return nullptr;
}

}  // namespace

const char *enter_private_shm(bool keep_identity, const char **hint) {
  *hint = "";
  const char *problem = enter_mount_namespace(keep_identity);
  if (problem == nullptr && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    problem = "mounts cannot be made private";
    if (errno == EINVAL) {
      *hint =
          ": the root directory is not a mount point, as in a chroot; bind-mount the chroot's "
          "root onto itself before entering it (mount --bind DIR DIR)";
    }
  }
  if (problem == nullptr &&
      mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    problem = "no tmpfs can be mounted on /dev/shm";
  }
  return problem;
}

}  // namespace testbox
