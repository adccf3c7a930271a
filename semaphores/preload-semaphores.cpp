// quollex: sandbox-scoped POSIX named semaphores for confined processes.
//
// Preloaded ahead of the C library, this file's sem_open and sem_unlink map
// every semaphore name into the sandbox's own namespace ("snap.<sandbox>.<name>")
// and build a new semaphore's file in /dev/shm with calls a confined process is
// allowed to make, then hand the call on to the next definition (normally the
// C library's).
//
// Everything here runs inside somebody else's process: no heap, no
// exceptions, no constructors, no state beyond the two cached pointers, and
// nothing exported but the two interposed functions.

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define QUOLLEX_EXPORT __attribute__((visibility("default")))

// The file written below is the C library's own semaphore file; its layout is
// one sem_t: 32 bytes where a long is 64 bits, 16 where it is 32 (armhf). A
// platform where sem_t has another size needs its image checked.
static_assert(sizeof(sem_t) == (sizeof(long) == 8 ? 32 : 16),
              "semaphore file layout assumes a 32-byte sem_t (16 on 32-bit machines)");

namespace {

// The header's declarations carry a nonnull attribute that a template
// argument cannot; the definitions below are checked against them instead.
using sem_open_fn = sem_t *(*)(const char *, int, ...) noexcept;
using sem_unlink_fn = int (*)(const char *) noexcept;

std::atomic<sem_open_fn> original_sem_open{nullptr};
std::atomic<sem_unlink_fn> original_sem_unlink{nullptr};

constexpr const char shm_dir[] = "/dev/shm";
constexpr size_t rewritten_size = 246;  // "snap.<sandbox>.<name>" and its terminator
constexpr size_t name_gate = 245;       // bound on strlen(sandbox) + strlen(name)
constexpr int create_attempts = 128;    // placings of a file, when its name keeps vanishing

// Every buffer is as big as its longest content, and no bigger: these calls
// may run on a small thread stack or a signal stack.
// "/dev/shm/sem.<rewritten>" and its terminator.
constexpr size_t path_size = sizeof shm_dir - 1 + 5 + (rewritten_size - 1) + 1;
// "/dev/shm/<rewritten>.XXXXXX" and its terminator.
constexpr size_t tmp_size = sizeof shm_dir - 1 + 1 + (rewritten_size - 1) + sizeof ".XXXXXX";

constexpr mode_t owner_rw = S_IRUSR | S_IWUSR;

// Hides a pointer's provenance from the optimiser. The C library declares the
// name arguments non-null, so without this a null check on them may be
// deleted; callers do pass null, and must get an error rather than a crash.
template <typename T>
T *opaque(T *p) {
  asm("" : "+r"(p));
  return p;
}

// Writes `text`, the pieces in turn, to standard error with as few writes as
// the stream takes, and leaves errno alone. The process must not die of its
// library's output: SIGPIPE is blocked in this thread around the writes, and
// one that they raised is taken back before it is unblocked. A SIGPIPE that
// was pending before stays pending. A stream that blocks still blocks.
void say(iovec *text, int count) {
  const int saved = errno;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const bool was_blocked = sigismember(&old, SIGPIPE) == 1;
  // Unblocked until now, SIGPIPE cannot have been pending for this thread.
  bool was_pending = false;
  if (was_blocked) {
    sigset_t pending;
    was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  bool raised = false;
  while (count > 0) {
    ssize_t n = writev(STDERR_FILENO, text, count);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      raised = n < 0 && errno == EPIPE;
      break;
    }
    while (count > 0 && static_cast<size_t>(n) >= text->iov_len) {
      n -= static_cast<ssize_t>(text->iov_len);
      ++text;
      --count;
    }
    if (count > 0) {
      text->iov_base = static_cast<char *>(text->iov_base) + n;
      text->iov_len -= static_cast<size_t>(n);
    }
  }
  if (raised && !was_pending) {
    const timespec now = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  if (!was_blocked) {
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  }
  errno = saved;
}

iovec piece(const char *text) { return {const_cast<char *>(text), strlen(text)}; }

// Messages written whatever the switch says, as they are.
void say(const char *text) {
  iovec line[] = {piece(text)};
  say(line, 1);
}

bool debugging() { return secure_getenv("QUOLLEX_DEBUG") != nullptr; }

// "QUOLLEX: " + the pieces + a newline, as one line, when the switch is set.
void debug(const char *text, const char *more = "", const char *last = "") {
  if (!debugging()) {
    return;
  }
  iovec line[] = {piece("QUOLLEX: "), piece(text), piece(more), piece(last), piece("\n")};
  say(line, 5);
}

const char *get_snap_name() {
  const char *name = getenv("SNAP_INSTANCE_NAME");
  if (name != nullptr) {
    return name;
  }
  name = getenv("SNAP_NAME");
  if (name != nullptr) {
    return name;
  }
  debug("SNAP_NAME and SNAP_INSTANCE_NAME not set");
  return nullptr;
}

// Copies n bytes to dst; returns the end of the copy.
char *append(char *dst, const char *src, size_t n) {
  memcpy(dst, src, n);
  return dst + n;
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
  // "snap.%s.%s", assembled by hand: every call of the process passes here.
  const size_t n = 5 + snap_len + 1 + name_len;
  if (n >= rmax) {
    say("snprintf truncated\n");
    errno = ENAMETOOLONG;
    return -1;
  }
  char *out = append(rewritten, "snap.", 5);
  out = append(out, snapname, snap_len);
  out = append(out, ".", 1);
  out = append(out, name, name_len);
  *out = '\0';
  return 0;
}

// "" and "/" name no semaphore: the C library refuses both, and inside a
// sandbox they would become the bare prefix "snap.<sandbox>.".
bool names_nothing(const char *name) { return name[0] == '\0' || strcmp(name, "/") == 0; }

// Finds and caches the definition of `symbol` that follows this library.
template <typename Fn>
Fn next_definition(std::atomic<Fn> &slot, const char *symbol) {
  Fn fn = slot.load(std::memory_order_relaxed);
  if (fn != nullptr) {
    return fn;
  }
  dlerror();
  fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
  if (fn == nullptr) {
    debug("could not find ", symbol, " in libc");
    errno = ENOSYS;
    return nullptr;
  }
  dlerror();
  slot.store(fn, std::memory_order_relaxed);
  return fn;
}

// unlink() for clean-up: the caller's errno describes the step that failed.
void discard(const char *path) {
  const int saved = errno;
  unlink(path);
  errno = saved;
}

void discard_fd(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// Removes `path` if it still names the file open on `fd`, and never a file
// that somebody else has put under that name since.
void discard_if_ours(const char *path, int fd) {
  const int saved = errno;
  struct stat mine {};
  struct stat named {};
  if (fstat(fd, &mine) == 0 && lstat(path, &named) == 0 && mine.st_dev == named.st_dev &&
      mine.st_ino == named.st_ino) {
    unlink(path);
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
// the file system does not know RENAME_NOREPLACE, a name that is there
// already counts as taken; only a semaphore placed under it between that
// look and the plain rename that follows can still be replaced.
int move_into_place(const char *tmp, const char *path) {
  if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  struct stat st {};
  if (lstat(path, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(tmp, path);
}

// Builds the semaphore file under a new temporary name, left in tmp: one
// whole process-shared sem_t, and the caller's permission bits with the
// owner's read and write added, so that this call can open what it built
// whatever the mode. Returns the file's descriptor, kept open, or -1.
int build_file(char (&tmp)[tmp_size], const char *rewritten, mode_t mode, unsigned int value) {
  char *end = append(tmp, shm_dir, sizeof shm_dir - 1);
  end = append(end, "/", 1);
  end = append(end, rewritten, strlen(rewritten));
  memcpy(end, ".XXXXXX", sizeof ".XXXXXX");
  // Close-on-exec: another thread may fork and exec while the file is open.
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    return -1;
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
  debug("tmp name: ", tmp);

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
  if (link(tmp, path) == 0) {
    return placed::linked;
  }
  const int link_error = errno;
  if (link_error == EACCES || link_error == EPERM) {
    say("sem_open() wrapper: hard linking tempfile denied. Falling back to rename()\n");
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
sem_t *create(const char *rewritten, int oflag, mode_t mode, unsigned int value) {
  char path[path_size];
  char *end = append(path, shm_dir, sizeof shm_dir - 1);
  end = append(end, "/sem.", 5);
  end = append(end, rewritten, strlen(rewritten));
  *end = '\0';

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
      fd = build_file(tmp, rewritten, mode, value);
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
  errno = saved;
  return sem;
}

}  // namespace

extern "C" QUOLLEX_EXPORT sem_t *sem_open(const char *name, int oflag, ...) noexcept {
  name = opaque(name);
  // The switch is looked at once for the call's own lines; debug itself
  // looks again, so a line is never written with the switch gone.
  const bool verbose = debugging();
  if (verbose) {
    debug("sem_open()");
    debug("requested name: ", name != nullptr ? name : "(null)");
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

  const char *snapname = get_snap_name();
  if (snapname == nullptr) {
    if ((oflag & O_CREAT) != 0) {
      return next(name, oflag, mode, value);
    }
    return next(name, oflag);
  }

  char rewritten[rewritten_size];
  if (rewrite(snapname, name, rewritten, sizeof rewritten) != 0) {
    return SEM_FAILED;
  }
  // A '/' in the mapped name would put its files in another directory.
  if (names_nothing(name) || strchr(rewritten, '/') != nullptr) {
    errno = EINVAL;
    return SEM_FAILED;
  }
  if (verbose) {
    debug("rewritten name: ", rewritten);
  }

  if ((oflag & O_CREAT) != 0) {
    return create(rewritten, oflag, mode, value);
  }
  return next(rewritten, oflag);
}

extern "C" QUOLLEX_EXPORT int sem_unlink(const char *name) noexcept {
  name = opaque(name);
  const bool verbose = debugging();
  if (verbose) {
    debug("sem_unlink()");
    debug("requested name: ", name != nullptr ? name : "(null)");
  }

  const sem_unlink_fn next = next_definition(original_sem_unlink, "sem_unlink");
  if (next == nullptr) {
    return -1;
  }

  const char *snapname = get_snap_name();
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
  if (verbose) {
    debug("rewritten name: ", rewritten);
  }
  return next(rewritten);
}
