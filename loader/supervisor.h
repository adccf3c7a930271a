// quollex-load's supervisor: the thread that answers the program's path calls.
//
// The program's threads report their path calls here (the filter's
// SECCOMP_RET_USER_NOTIF). The supervisor shares their memory, their
// descriptors and their working directory, so it reads each path itself and
// judges it with the files library's walk (common/walk.h), under the same
// rules:
//
// - a call whose path names /dev/shm or anything below it, mapped or not,
//   the supervisor makes itself, with the sandbox's names, and answers with
//   its result: an open by opening the file and handing the descriptor over
//   (SECCOMP_IOCTL_NOTIF_ADDFD), every other call by making it with the
//   caller's other arguments (a stat writes the caller's buffer itself).
//   Such a call is never continued: what the kernel then judges is the path
//   the supervisor judged, not one the program changed in between;
// - a listing of /dev/shm (getdents64) the supervisor reads itself and
//   shows in the program's spelling, the sandbox's view (common/view-of.h);
// - an AF_UNIX socket address naming a path there is mapped the same way
//   (bind, connect);
// - execve is always made by the supervisor (see execute());
// - every other call continues as it was made.
//
// A path is read through a pipe, so an address the program cannot read
// gives EFAULT, as the kernel's own read would, and never a fault here.
// Relative paths are resolved against the directory descriptor's or the
// working directory's path (/proc/self/fd/<n>, /proc/self/cwd).
//
// Part of loader.cpp, which includes it once; everything here has internal
// linkage.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The loader's debug switch is the one it read at its start (below).
#define QUOLLEX_OWN_DEBUGGING_NOW
#include "quollex-preload.h"
#include "view-of.h"
#include "walk.h"

// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// The environment as the loader was started with it: the sandbox's name,
// the keep patterns (QUOLLEX_SHM_KEEP, as the files library reads them) and
// the debug switch. Read once, before the program runs.
environment sandbox;

inline bool debugging_now() { return sandbox.debug; }

// --- Reading the program's memory -------------------------------------------

// The pipe a path is copied through (the supervisor's alone).
int copy_pipe[2] = {-1, -1};

// Copies `n` bytes from `from` into `to`, a page at most at a time through
// the pipe: false when any of them cannot be read.
bool copy_in(uintptr_t from, char *to, size_t n) {
  constexpr uintptr_t page = 4096;
  while (n > 0) {
    size_t chunk = page - (from & (page - 1));
    if (chunk > n) {
      chunk = n;
    }
    if (write(copy_pipe[1], pointer<void>(from), chunk) != static_cast<ssize_t>(chunk) ||
        read(copy_pipe[0], to, chunk) != static_cast<ssize_t>(chunk)) {
      return false;
    }
    from += chunk;
    to += chunk;
    n -= chunk;
  }
  return true;
}

// Copies the string at `from` into `to` (PATH_MAX bytes): 0, -EFAULT, or
// -ENAMETOOLONG as the kernel says for a path that does not fit.
int copy_path(uintptr_t from, char *to) {
  constexpr uintptr_t page = 4096;
  size_t done = 0;
  while (done < PATH_MAX) {
    size_t chunk = page - (from & (page - 1));
    if (chunk > PATH_MAX - done) {
      chunk = PATH_MAX - done;
    }
    if (from == 0 || !copy_in(from, to + done, chunk)) {
      return -EFAULT;
    }
    if (memchr(to + done, '\0', chunk) != nullptr) {
      return 0;
    }
    from += chunk;
    done += chunk;
  }
  return -ENAMETOOLONG;
}

// --- Paths -------------------------------------------------------------------

// A path as the supervisor makes the call with it.
struct resolved {
  long dirfd = AT_FDCWD;
  const char *path = nullptr;
  bool shm = false;  // it names /dev/shm or something below it
};

// Whether `dir` is /dev/shm or a directory below it.
bool in_shm(const char *dir) {
  return strncmp(dir, "/dev/shm", 8) == 0 && (dir[8] == '\0' || dir[8] == '/');
}

// The directory descriptor's path (or the working directory's), in `out`
// (PATH_MAX bytes); false when it has none.
bool directory_of(long dirfd, char *out) {
  char link[40];
  if (static_cast<int>(dirfd) == AT_FDCWD) {
    memcpy(link, "/proc/self/cwd", 15);
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(dirfd));
  }
  // The kernel's own text (the files library, when the launcher preloads it
  // here too, would show it in the program's spelling).
  const long n = syscall(SYS_readlink, link, out, PATH_MAX - 1);
  if (n <= 0) {
    return false;
  }
  out[n] = '\0';
  return true;
}

// Judges `path` (copied in), relative to `dirfd`. `absolute` and `mapped`
// are the caller's, PATH_MAX bytes each. Returns 0 or a negative errno.
int resolve(const char *call, long dirfd, const char *path, char *absolute, char *mapped,
            resolved *out) {
  out->dirfd = dirfd;
  out->path = path;
  out->shm = false;
  if (path[0] == '\0') {
    return 0;  // the descriptor itself (AT_EMPTY_PATH), or the kernel's ENOENT
  }
  const char *judged = path;
  if (path[0] != '/') {
    if (!directory_of(dirfd, absolute) || !in_shm(absolute)) {
      return 0;
    }
    const size_t dir_len = strlen(absolute);
    const size_t n = strlen(path);
    if (dir_len + 1 + n + 1 > PATH_MAX) {
      return -ENAMETOOLONG;
    }
    absolute[dir_len] = '/';
    memcpy(absolute + dir_len + 1, path, n + 1);
    judged = absolute;
  }
  // The judge's room (QUOLLEX_ROOM's, but never empty: the walk runs
  // outside a sandbox too).
  char room_space[PATH_MAX];
  mapping_room room = measure_room(strlen(judged), sandbox);
  room.at = room_space;
  bool itself = false;
  const int saved = errno;
  const judgement j = judge(call, judged, sandbox, room, &itself);
  if (j.verdict == judgement::refused) {
    const int error = errno;
    errno = saved;
    return -error;
  }
  if (j.where.first == nullptr && !itself) {
    return 0;
  }
  out->shm = true;
  out->dirfd = AT_FDCWD;
  if (j.verdict == judgement::mapped) {
    write_mapping(j, sandbox, mapped);
    out->path = mapped;
  } else {
    if (judged != absolute) {
      memcpy(absolute, judged, strlen(judged) + 1);
    }
    out->path = absolute;
  }
  return 0;
}

// --- The calls -----------------------------------------------------------------

// How a supervised call is answered.
enum class road : unsigned char {
  open,     // opened here, the descriptor handed over
  perform,  // made here with the mapped paths
  exec,     // execve, execveat: made here (execute())
  socket,   // bind, connect: an AF_UNIX path mapped
  listing,  // getdents64: /dev/shm in the program's view
};

// A supervised call: which arguments are its directory descriptors and its
// paths (-1: none; a path without a directory is the working directory's).
struct supervised_call {
  int nr;
  const char *name;
  road how;
  signed char dir1, path1, dir2, path2;
};

// Every call the filter reports, and how each is answered: the one list the
// filter and the supervisor read.
constexpr supervised_call supervised_calls[] = {
    {SYS_open, "open", road::open, -1, 0, -1, -1},
    {SYS_creat, "creat", road::open, -1, 0, -1, -1},
    {SYS_openat, "openat", road::open, 0, 1, -1, -1},
    {SYS_mkdir, "mkdir", road::perform, -1, 0, -1, -1},
    {SYS_mkdirat, "mkdirat", road::perform, 0, 1, -1, -1},
    {SYS_mknod, "mknod", road::perform, -1, 0, -1, -1},
    {SYS_mknodat, "mknodat", road::perform, 0, 1, -1, -1},
    {SYS_rmdir, "rmdir", road::perform, -1, 0, -1, -1},
    {SYS_unlink, "unlink", road::perform, -1, 0, -1, -1},
    {SYS_unlinkat, "unlinkat", road::perform, 0, 1, -1, -1},
    {SYS_rename, "rename", road::perform, -1, 0, -1, 1},
    {SYS_renameat, "renameat", road::perform, 0, 1, 2, 3},
    {SYS_renameat2, "renameat2", road::perform, 0, 1, 2, 3},
    {SYS_link, "link", road::perform, -1, 0, -1, 1},
    {SYS_linkat, "linkat", road::perform, 0, 1, 2, 3},
    // A link's text is kept as the program wrote it: only where it is made.
    {SYS_symlink, "symlink", road::perform, -1, -1, -1, 1},
    {SYS_symlinkat, "symlinkat", road::perform, -1, -1, 1, 2},
    {SYS_readlink, "readlink", road::perform, -1, 0, -1, -1},
    {SYS_readlinkat, "readlinkat", road::perform, 0, 1, -1, -1},
    {SYS_stat, "stat", road::perform, -1, 0, -1, -1},
    {SYS_lstat, "lstat", road::perform, -1, 0, -1, -1},
    {SYS_newfstatat, "newfstatat", road::perform, 0, 1, -1, -1},
    {SYS_statx, "statx", road::perform, 0, 1, -1, -1},
    {SYS_access, "access", road::perform, -1, 0, -1, -1},
    {SYS_faccessat, "faccessat", road::perform, 0, 1, -1, -1},
    {SYS_faccessat2, "faccessat2", road::perform, 0, 1, -1, -1},
    {SYS_chmod, "chmod", road::perform, -1, 0, -1, -1},
    {SYS_fchmodat, "fchmodat", road::perform, 0, 1, -1, -1},
    {SYS_chown, "chown", road::perform, -1, 0, -1, -1},
    {SYS_lchown, "lchown", road::perform, -1, 0, -1, -1},
    {SYS_fchownat, "fchownat", road::perform, 0, 1, -1, -1},
    {SYS_truncate, "truncate", road::perform, -1, 0, -1, -1},
    {SYS_utime, "utime", road::perform, -1, 0, -1, -1},
    {SYS_utimes, "utimes", road::perform, -1, 0, -1, -1},
    {SYS_futimesat, "futimesat", road::perform, 0, 1, -1, -1},
    {SYS_utimensat, "utimensat", road::perform, 0, 1, -1, -1},
    {SYS_execve, "execve", road::exec, -1, 0, -1, -1},
    {SYS_execveat, "execveat", road::exec, 0, 1, -1, -1},
    {SYS_bind, "bind", road::socket, -1, -1, -1, -1},
    {SYS_connect, "connect", road::socket, -1, -1, -1, -1},
    {SYS_getdents64, "getdents64", road::listing, -1, -1, -1, -1},
};

const supervised_call *find_call(int nr) {
  for (const supervised_call &c : supervised_calls) {
    if (c.nr == nr) {
      return &c;
    }
  }
  return nullptr;
}

std::atomic<int> listener{-1};
pid_t process_id = 0;

// Answers the call with `value` or, when `error` is not 0, with that error.
void answer(const seccomp_notif &call, long value, int error = 0, uint32_t flags = 0) {
  seccomp_notif_resp response{};
  response.id = call.id;
  response.val = value;
  response.error = error;
  response.flags = flags;
  if (ioctl(listener.load(std::memory_order_relaxed), SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 &&
      sandbox.debug) {
    note("quollex-load: supervisor: answer to %s: %s", "a call", strerror(errno));
  }
}

void go_on(const seccomp_notif &call) { answer(call, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE); }

// Answers with the result of a system call made here (-1 and errno).
void answer_with(const seccomp_notif &call, long result) {
  if (result < 0) {
    answer(call, 0, -errno);
  } else {
    answer(call, result);
  }
}

// The working room of one call: its paths, copied in, judged and mapped.
struct call_paths {
  char copy[2][PATH_MAX];
  char absolute[2][PATH_MAX];
  char mapped[2][PATH_MAX];
  resolved path[2];
  bool shm = false;  // one of them names /dev/shm
};

// Copies in and judges the call's paths. Returns 0 or a negative errno.
int read_paths(const supervised_call &c, const seccomp_notif &call, call_paths *room) {
  const signed char dirs[2] = {c.dir1, c.dir2};
  const signed char paths[2] = {c.path1, c.path2};
  for (int i = 0; i < 2; ++i) {
    if (paths[i] < 0) {
      continue;
    }
    const int copied = copy_path(call.data.args[paths[i]], room->copy[i]);
    if (copied != 0) {
      return copied;
    }
    const long dirfd = dirs[i] >= 0 ? static_cast<long>(static_cast<int>(call.data.args[dirs[i]]))
                                    : static_cast<long>(AT_FDCWD);
    const int judged =
        resolve(c.name, dirfd, room->copy[i], room->absolute[i], room->mapped[i], &room->path[i]);
    if (judged != 0) {
      return judged;
    }
    room->shm = room->shm || room->path[i].shm;
  }
  return 0;
}

#ifdef QUOLLEX_LOAD_EXPERIMENTS
// The feasibility study's hold between an open made here and its hand-over.
long hold_ms = 0;
#endif

// The program's open, made here: the descriptor goes to the caller.
void open_here(const seccomp_notif &call, const supervised_call &c, const resolved &path) {
  int flags = 0;
  mode_t mode = 0;
  if (c.nr == SYS_creat) {
    flags = O_CREAT | O_WRONLY | O_TRUNC;
    mode = static_cast<mode_t>(call.data.args[1]);
  } else {
    const int at = c.nr == SYS_openat ? 1 : 0;
    flags = static_cast<int>(call.data.args[at + 1]);
    mode = static_cast<mode_t>(call.data.args[at + 2]);
  }
  const int fd = listener.load(std::memory_order_relaxed);
  if (ioctl(fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) {
    return;  // withdrawn: the caller was killed
  }
  const long file = syscall(SYS_openat, path.dirfd, path.path, flags | O_CLOEXEC, mode);
  if (file < 0) {
    answer(call, 0, -errno);
    return;
  }
#ifdef QUOLLEX_LOAD_EXPERIMENTS
  if (hold_ms > 0) {
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
  }
#endif
  seccomp_notif_addfd add{};
  add.id = call.id;
  add.flags = SECCOMP_ADDFD_FLAG_SEND;
  add.srcfd = static_cast<uint32_t>(file);
  add.newfd_flags = static_cast<uint32_t>(flags & O_CLOEXEC);
  const int given = ioctl(fd, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
  const int error = errno;
  close(static_cast<int>(file));
  if (given < 0 && error != ENOENT) {
    answer(call, 0, -error);  // EMFILE and the like: the program's call fails so
  }
}

// The program's call, made here with the mapped paths in place of its own.
void perform_here(const seccomp_notif &call, const supervised_call &c, const call_paths &room) {
  unsigned long long args[6];
  memcpy(args, call.data.args, sizeof args);
  const signed char dirs[2] = {c.dir1, c.dir2};
  const signed char paths[2] = {c.path1, c.path2};
  for (int i = 0; i < 2; ++i) {
    if (paths[i] < 0) {
      continue;
    }
    if (dirs[i] >= 0) {
      args[dirs[i]] = static_cast<unsigned long long>(room.path[i].dirfd);
    }
    args[paths[i]] = reinterpret_cast<uintptr_t>(room.path[i].path);
  }
  answer_with(call, syscall(c.nr, args[0], args[1], args[2], args[3], args[4], args[5]));
}

// bind or connect: an AF_UNIX address whose path names /dev/shm is made
// with the sandbox's name.
void socket_call(const seccomp_notif &call, const supervised_call &c) {
  const auto length = static_cast<socklen_t>(call.data.args[2]);
  constexpr socklen_t path_at = offsetof(sockaddr_un, sun_path);
  if (length <= path_at || length > sizeof(sockaddr_un)) {
    go_on(call);
    return;
  }
  sockaddr_un address{};
  if (!copy_in(call.data.args[1], reinterpret_cast<char *>(&address), length)) {
    answer(call, 0, -EFAULT);
    return;
  }
  if (address.sun_family != AF_UNIX || address.sun_path[0] == '\0') {
    go_on(call);  // another family, or an abstract name
    return;
  }
  char path[sizeof address.sun_path + 1];
  const size_t n = strnlen(address.sun_path, length - path_at);
  memcpy(path, address.sun_path, n);
  path[n] = '\0';
  char absolute[PATH_MAX];
  char mapped[PATH_MAX];
  resolved where;
  const int judged = resolve(c.name, AT_FDCWD, path, absolute, mapped, &where);
  if (judged != 0) {
    answer(call, 0, judged);
    return;
  }
  if (!where.shm) {
    go_on(call);
    return;
  }
  const size_t mapped_len = strlen(where.path);
  if (mapped_len >= sizeof address.sun_path) {
    answer(call, 0, -ENAMETOOLONG);
    return;
  }
  sockaddr_un made{};
  made.sun_family = AF_UNIX;
  memcpy(made.sun_path, where.path, mapped_len + 1);
  answer_with(call, syscall(c.nr, call.data.args[0], &made,
                            static_cast<socklen_t>(path_at + mapped_len + 1)));
}

// getdents64 of /dev/shm: read here into the caller's buffer, each name in
// the program's view (the sandbox's names without their prefix, somebody
// else's left out).
void listing(const seccomp_notif &call) {
  char dir[PATH_MAX];
  const auto fd = static_cast<int>(call.data.args[0]);
  if (sandbox.snapname == nullptr || !directory_of(fd, dir) || strcmp(dir, "/dev/shm") != 0) {
    go_on(call);
    return;
  }
  char *const buffer = pointer<char>(call.data.args[1]);
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, call.data.args[2]);
    if (n <= 0) {
      answer_with(call, n);
      return;
    }
    long kept = 0;
    for (long at = 0; at < n;) {
      auto *entry = reinterpret_cast<dirent64 *>(buffer + at);
      const unsigned short size = entry->d_reclen;
      at += size;
      const size_t name_len = strlen(entry->d_name);
      size_t insert = 0;
      const size_t drop = view_of(entry->d_name, name_len, sandbox, &insert);
      if (drop == hidden) {
        continue;
      }
      if (drop != 0) {
        memmove(entry->d_name + insert, entry->d_name + insert + drop,
                name_len - insert - drop + 1);
      }
      char *to = buffer + kept;
      if (to != reinterpret_cast<char *>(entry)) {
        memmove(to, entry, size);
      }
      kept += size;
    }
    if (kept > 0) {
      answer(call, kept);
      return;
    }
    // Every name was somebody else's: the next ones, so that an empty
    // answer still means the end.
  }
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
