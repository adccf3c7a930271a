// quollex: sandbox-scoped POSIX named semaphores for confined processes.
//
// Preloaded ahead of the C library, this file's sem_open and sem_unlink map
// every semaphore name into the sandbox's own namespace ("snap.<sandbox>.<name>")
// and build a new semaphore's file in /dev/shm with calls a confined process is
// allowed to make, then hand the call on to the next definition (normally the
// C library's).
//
// The environment is read afresh on every call (one pass over it), so a
// program may set QUOLLEX_DEBUG or its sandbox name while it runs. The files
// this library makes are made with system calls of its own: no other
// preloaded library's open, link or unlink (the files library's among them)
// stands in front of them, and no lookup that may allocate is needed for
// them.
//
// Everything here runs inside somebody else's process: no heap, no
// exceptions, no constructors, no state beyond the two cached pointers, and
// nothing exported but the two interposed functions.

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <linux/random.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "quollex-preload.h"

// The file written below is the C library's own semaphore file; its layout is
// one sem_t: 32 bytes where a long has 8, 16 where it has 4. A platform where
// sem_t has another size needs its image checked.
static_assert(sizeof(sem_t) == 4 * sizeof(long),
              "semaphore file layout assumes the C library's sem_t");

namespace {

// Next definitions, one slot per call of the table.
#define QUOLLEX_CALL(symbol, road, params, args) \
  std::atomic<QUOLLEX_CALL_TYPE(symbol)> original_##symbol{nullptr};
#include "calls.def"
#undef QUOLLEX_CALL

using sem_open_fn = QUOLLEX_CALL_TYPE(sem_open);

constexpr const char shm_dir[] = "/dev/shm";
constexpr size_t rewritten_size = 246;  // "snap.<sandbox>.<name>" and its terminator
constexpr size_t name_gate = 245;       // bound on strlen(sandbox) + strlen(name)
constexpr int create_attempts = 128;    // placings of a file, when its name keeps vanishing
constexpr int name_attempts = 100;      // temporary names tried, when they are taken

// Every buffer is as big as its longest content, and no bigger: these calls
// may run on a small thread stack or a signal stack.
// "/dev/shm/sem.<rewritten>" and its terminator: sem_open writes the
// rewritten name right into the semaphore file's path, after this prefix.
constexpr const char sem_prefix[] = "/dev/shm/sem.";
constexpr size_t sem_prefix_len = sizeof sem_prefix - 1;
constexpr size_t path_size = sem_prefix_len + rewritten_size;
// "/dev/shm/<rewritten>.XXXXXX" and its terminator.
constexpr size_t tmp_size = sizeof shm_dir - 1 + 1 + (rewritten_size - 1) + sizeof ".XXXXXX";

constexpr mode_t owner_rw = S_IRUSR | S_IWUSR;

// "QUOLLEX: " + the pieces + a newline, as one line, when the switch is set.
void debug(const environment &env, const char *text, const char *more = nullptr) {
  if (env.debug) {
    say(text, more);
  }
}

const char *get_snap_name(const environment &env) {
  if (env.snapname == nullptr) {
    debug(env, no_sandbox_line);
  }
  return env.snapname;
}

// Writes "snap.<snapname>.<name less one leading slash>" into rewritten.
int rewrite(const char *snapname, const char *name, char *rewritten, size_t rmax) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const size_t snap_len = strlen(snapname);
  size_t name_len = strlen(name);
  // The gate counts the name as passed, its leading slash included.
  if (snap_len + name_len > name_gate) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (name[0] == '/') {
    ++name;
    --name_len;
  }
  name_builder out(rewritten, rmax);
  if (!out.add("snap.").add(snapname, snap_len).add(".").add(name, name_len).ok()) {
    say_raw("snprintf truncated\n");
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// "" and "/" name no semaphore: the C library refuses both, and inside a
// sandbox they would become the bare prefix "snap.<sandbox>.".
bool names_nothing(const char *name) { return name[0] == '\0' || strcmp(name, "/") == 0; }

// The files this library makes, made by system calls of its own. Each
// returns what the system call returns, errno set on failure.
long sys_create(const char *path) {
  return syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 owner_rw);
}
long sys_link(const char *from, const char *to) {
  return syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0);
}
long sys_rename(const char *from, const char *to, unsigned int flags) {
#ifdef SYS_renameat
  if (flags == 0) {
    return syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
  }
#endif
  return syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags);
}
long sys_unlink(const char *path) { return syscall(SYS_unlinkat, AT_FDCWD, path, 0); }
// The identity of a file: of the open file `fd`, or by path (not following
// a last symbolic link).
bool sys_identity(int fd, struct statx *st) {
  return syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, st) == 0;
}
bool sys_identity(const char *path, struct statx *st) {
  return syscall(SYS_statx, AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_INO, st) == 0;
}

// unlink() for clean-up: the caller's errno describes the step that failed.
void discard(const char *path) {
  const int saved = errno;
  sys_unlink(path);
  errno = saved;
}

void discard_fd(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Removes `path` if it still names the file open on `fd`, and never a file
// that somebody else has put under that name since.
__attribute__((noinline)) void discard_if_ours(const char *path, int fd) {
  const int saved = errno;
  struct statx st {};
  if (sys_identity(fd, &st)) {
    const auto major = st.stx_dev_major;
    const auto minor = st.stx_dev_minor;
    const auto ino = st.stx_ino;
    if (sys_identity(path, &st) && st.stx_dev_major == major && st.stx_dev_minor == minor &&
        st.stx_ino == ino) {
      sys_unlink(path);
    }
  }
  errno = saved;
}

bool write_all(int fd, const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Moves tmp to path unless path exists (then EEXIST). Where the kernel or
// the file system does not know RENAME_NOREPLACE (EINVAL) or renameat2 at
// all (ENOSYS), a name that is there already counts as taken; only a
// semaphore placed under it between that look and the plain rename that
// follows can still be replaced.
__attribute__((noinline)) int move_into_place(const char *tmp, const char *path) {
  if (sys_rename(tmp, path, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  struct statx st {};
  if (sys_identity(path, &st)) {
    errno = EEXIST;
    return -1;
  }
  return sys_rename(tmp, path, 0) == 0 ? 0 : -1;
}

// Six characters for a temporary name, from the kernel's random bytes (or,
// where it has none to give at once, from the clock and a counter).
__attribute__((noinline)) void fill_unique(char *six) {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[6];
  const int saved = errno;
  if (syscall(SYS_getrandom, bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t v = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(counter.fetch_add(1, std::memory_order_relaxed)) << 20) ^
                 static_cast<uint64_t>(getpid());
    for (unsigned char &b : bytes) {
      v = v * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(v >> 56);
    }
  }
  errno = saved;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    six[i] = letters[bytes[i] % (sizeof letters - 1)];
  }
}

// Builds the semaphore file under a new temporary name, left in tmp: one
// whole process-shared sem_t, and the caller's permission bits with the
// owner's read and write added, so that this call can open what it built
// whatever the mode. Returns the file's descriptor, kept open, or -1.
__attribute__((noinline)) int build_file(const environment &env, char (&tmp)[tmp_size],
                                         const char *rewritten, mode_t mode, unsigned int value) {
  name_builder name(tmp);
  name.add(shm_dir).add("/").add(rewritten, strlen(rewritten)).add(".XXXXXX").ok();
  char *six = tmp + name.length() - 6;
  // Close-on-exec: another thread may fork and exec while the file is open.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < name_attempts; ++attempt) {
    fill_unique(six);
    fd = static_cast<int>(sys_create(tmp));
    if (fd < 0 && errno != EEXIST) {
      return -1;
    }
  }
  if (fd < 0) {
    return -1;  // every name tried was taken: EEXIST
  }
  // With a standard stream closed the file would get its number, and what
  // is written to that stream would land in the semaphore.
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    discard_fd(fd);
    if (moved < 0) {
      discard(tmp);
      return -1;
    }
    fd = moved;
  }
  debug(env, "tmp name: ", tmp);

  // fchmod, unlike open, is not filtered by the umask.
  if (fchmod(fd, mode | owner_rw) != 0) {
    discard_fd(fd);
    discard(tmp);
    return -1;
  }

  sem_t initsem;
  memset(&initsem, 0, sizeof initsem);
  sem_init(&initsem, 1, value);
  // The whole image or nothing: a short file must never get the final name.
  if (!write_all(fd, &initsem, sizeof initsem)) {
    discard_fd(fd);
    discard(tmp);
    return -1;
  }
  return fd;
}

enum class placed {
  linked,    // the new file now also carries the final name
  moved,     // the new file carries only the final name
  existing,  // the final name was taken; the new file is untouched
  failed,
};

// Gives the finished file its final name, without ever replacing one.
placed place(const char *tmp, const char *path, int oflag) {
  if (sys_link(tmp, path) == 0) {
    return placed::linked;
  }
  const int link_error = errno;
  if (link_error == EACCES || link_error == EPERM) {
    say_raw("sem_open() wrapper: hard linking tempfile denied. Falling back to rename()\n");
    if (move_into_place(tmp, path) == 0) {
      return placed::moved;
    }
    return errno == EEXIST && (oflag & O_EXCL) == 0 ? placed::existing : placed::failed;
  }
  return link_error == EEXIST && (oflag & O_EXCL) == 0 ? placed::existing : placed::failed;
}

// The O_CREAT road inside a sandbox, in the C library's order: without
// O_EXCL an existing semaphore is opened first, and a file is built only
// when the name is missing. The C library is only ever asked to open a
// complete semaphore file that already carries the final name.
__attribute__((noinline)) sem_t *create(const environment &env, const char *path,
                                        const char *rewritten, int oflag, mode_t mode,
                                        unsigned int value) {
  const int caller_errno = errno;

  // A cancelled thread must not leave a temporary file behind.
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);

  const sem_open_fn next = original_sem_open.load(std::memory_order_relaxed);
  const bool exclusive = (oflag & O_EXCL) != 0;
  sem_t *sem = SEM_FAILED;
  char tmp[tmp_size];
  int fd = -1;  // a built file that carries only its temporary name, tmp
  for (int attempt = 0;; ++attempt) {
    if (attempt == create_attempts) {
      errno = ENOENT;  // the name vanished every time it was to be opened
      break;
    }
    if (!exclusive) {
      // An existing semaphore is opened as the C library opens one: with
      // the caller's flags, which it passes on to its open.
      sem = next(rewritten, oflag & ~O_CREAT);
      if (sem != SEM_FAILED || errno != ENOENT) {
        break;
      }
    }
    if (fd < 0) {
      fd = build_file(env, tmp, rewritten, mode, value);
      if (fd < 0) {
        break;
      }
    }
    const placed where = place(tmp, path, oflag);
    if (where == placed::failed) {
      break;
    }
    if (where == placed::existing) {
      continue;  // opened above; the file is kept in case the name vanishes again
    }
    // This call's own semaphore: opened as the C library opens one it has
    // just made, with none of the caller's other flags.
    sem = next(rewritten, 0);
    // The temporary name goes once the final open is done, so that the time
    // between placing the file and opening it stays as short as it can be.
    if (where == placed::linked) {
      discard(tmp);  // the file stays reachable under its final name
    }
    if (sem != SEM_FAILED && (mode | owner_rw) != mode && fchmod(fd, mode) != 0) {
      // The caller's exact bits cannot be set: the semaphore is not handed out.
      const int saved = errno;
      sem_close(sem);
      errno = saved;
      sem = SEM_FAILED;
    } else if (sem == SEM_FAILED && errno == ENOENT) {
      // Another process removed the name between our placing and opening it.
      // The caller asked for a semaphore to exist, so go again; and leave
      // the name alone: it may already carry somebody else's new semaphore.
      discard_fd(fd);
      fd = -1;
      continue;
    }
    if (sem == SEM_FAILED) {
      discard_if_ours(path, fd);
    }
    discard_fd(fd);
    fd = -1;
    break;
  }
  if (fd >= 0) {
    discard_fd(fd);
    discard(tmp);
  }

  const int saved = errno;
  pthread_setcancelstate(cancel_state, nullptr);
  // A semaphore opened leaves errno as the caller had it: the look for an
  // existing one that failed on the way is not the caller's business.
  errno = sem != SEM_FAILED ? caller_errno : saved;
  return sem;
}

}  // namespace

extern "C" QUOLLEX_EXPORT sem_t *sem_open(const char *name, int oflag, ...) noexcept {
  name = opaque(name);
  // The environment is read once for the call, its lines included.
  const environment env = read_environment(nullptr);
  if (env.debug) {
    say("sem_open()");
    say("requested name: ", name != nullptr ? name : "(null)");
  }

  const sem_open_fn next = next_definition(original_sem_open, "sem_open");
  if (next == nullptr) {
    return SEM_FAILED;
  }

  mode_t mode = 0;
  unsigned int value = 0;
  if ((oflag & O_CREAT) != 0) {
    va_list argp;
    va_start(argp, oflag);
    mode = va_arg(argp, mode_t);
    value = va_arg(argp, unsigned int);
    va_end(argp);
    if (value > SEM_VALUE_MAX) {
      errno = EINVAL;
      return SEM_FAILED;
    }
  }

  const char *snapname = get_snap_name(env);
  if (snapname == nullptr) {
    if ((oflag & O_CREAT) != 0) {
      return next(name, oflag, mode, value);
    }
    return next(name, oflag);
  }

  char path[path_size];
  char *rewritten = path + sem_prefix_len;
  if (rewrite(snapname, name, rewritten, rewritten_size) != 0) {
    return SEM_FAILED;
  }
  if (names_nothing(name)) {
    errno = EINVAL;
    return SEM_FAILED;
  }
  // A '/' in the mapped name would put its files in another directory.
  if (strchr(rewritten, '/') != nullptr) {
    debug(env, "refused: a '/' in the rewritten name: ", rewritten);
    errno = EINVAL;
    return SEM_FAILED;
  }
  debug(env, "rewritten name: ", rewritten);

  if ((oflag & O_CREAT) != 0) {
    memcpy(path, sem_prefix, sem_prefix_len);
    return create(env, path, rewritten, oflag, mode, value);
  }
  return next(rewritten, oflag);
}

extern "C" QUOLLEX_EXPORT int sem_unlink(const char *name) noexcept {
  name = opaque(name);
  const environment env = read_environment(nullptr);
  if (env.debug) {
    say("sem_unlink()");
    say("requested name: ", name != nullptr ? name : "(null)");
  }

  const auto next = next_definition(original_sem_unlink, "sem_unlink");
  if (next == nullptr) {
    return -1;
  }

  const char *snapname = get_snap_name(env);
  if (snapname == nullptr) {
    return next(name);
  }

  char rewritten[rewritten_size];
  if (rewrite(snapname, name, rewritten, sizeof rewritten) != 0) {
    return -1;
  }
  if (names_nothing(name)) {
    errno = ENOENT;
    return -1;
  }
  debug(env, "rewritten name: ", rewritten);
  return next(rewritten);
}
