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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#define QUOLLEX_EXPORT __attribute__((visibility("default")))

// The file written below is the C library's own semaphore file; its layout is
// one sem_t. A platform where sem_t has another size needs its image checked.
static_assert(sizeof(sem_t) == 32, "semaphore file layout assumes a 32-byte sem_t");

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

// Hides a pointer's provenance from the optimiser. The C library declares the
// name arguments non-null, so without this a null check on them may be
// deleted; callers do pass null, and must get an error rather than a crash.
template <typename T>
T *opaque(T *p) {
  asm("" : "+r"(p));
  return p;
}

bool debugging() { return secure_getenv("QUOLLEX_DEBUG") != nullptr; }

__attribute__((format(printf, 1, 2))) void debug(const char *s, ...) {
  if (!debugging()) {
    return;
  }
  fputs("QUOLLEX: ", stderr);
  va_list ap;
  va_start(ap, s);
  vfprintf(stderr, s, ap);
  va_end(ap);
  fputc('\n', stderr);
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
    fputs("snprintf truncated\n", stderr);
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
    debug("could not find %s in libc", symbol);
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

// Moves tmp to path unless path exists (then EEXIST). A kernel or file
// system that does not know RENAME_NOREPLACE gets a plain rename, which
// replaces an existing name: the best that is left there.
int move_into_place(const char *tmp, const char *path) {
  if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  return rename(tmp, path);
}

// Builds the semaphore file under a new temporary name, left in tmp: exact
// permission bits and one whole process-shared sem_t.
bool build_file(char (&tmp)[4096], const char *rewritten, mode_t mode, unsigned int value) {
  // "/dev/shm/<rewritten>.XXXXXX"; rewritten is at most 245 characters.
  char *end = append(tmp, shm_dir, sizeof shm_dir - 1);
  end = append(end, "/", 1);
  end = append(end, rewritten, strlen(rewritten));
  memcpy(end, ".XXXXXX", sizeof ".XXXXXX");
  // Close-on-exec: another thread may fork and exec while the file is open.
  const int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  debug("tmp name: %s", tmp);

  // fchmod, unlike open, is not filtered by the umask.
  if (fchmod(fd, mode) != 0) {
    discard_fd(fd);
    discard(tmp);
    return false;
  }

  sem_t initsem;
  memset(&initsem, 0, sizeof initsem);
  sem_init(&initsem, 1, value);
  // The whole image or nothing: a short file must never get the final name.
  if (!write_all(fd, &initsem, sizeof initsem)) {
    discard_fd(fd);
    discard(tmp);
    return false;
  }
  close(fd);
  return true;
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
    fputs("sem_open() wrapper: hard linking tempfile denied. Falling back to rename()\n", stderr);
    if (move_into_place(tmp, path) == 0) {
      return placed::moved;
    }
    return errno == EEXIST && (oflag & O_EXCL) == 0 ? placed::existing : placed::failed;
  }
  return link_error == EEXIST && (oflag & O_EXCL) == 0 ? placed::existing : placed::failed;
}

// The O_CREAT road inside a sandbox: the C library is only ever asked to open
// a complete semaphore file that already carries the final name.
sem_t *create(const char *rewritten, int oflag, mode_t mode, unsigned int value) {
  // "/dev/shm/sem.<rewritten>": 8 + 5 + at most 245 characters and the terminator.
  char path[4096];
  const size_t rewritten_len = strlen(rewritten);
  char *end = append(path, shm_dir, sizeof shm_dir - 1);
  end = append(end, "/sem.", 5);
  end = append(end, rewritten, rewritten_len);
  *end = '\0';

  // A cancelled thread must not leave a temporary file behind.
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);

  const sem_open_fn next = original_sem_open.load(std::memory_order_relaxed);
  sem_t *sem = SEM_FAILED;
  char tmp[4096];
  bool have_file = false;
  for (int attempt = 0; attempt < create_attempts; ++attempt) {
    if (!have_file && !build_file(tmp, rewritten, mode, value)) {
      break;
    }
    have_file = true;
    const placed where = place(tmp, path, oflag);
    if (where == placed::failed) {
      break;
    }
    // existed: the final file is not this call's to remove if the open fails.
    const int existed = where == placed::linked ? 0 : 1;

    sem = next(rewritten, oflag & ~(O_CREAT | O_EXCL));
    // The temporary name goes once the final open is done, so that the time
    // between placing the file and opening it stays as short as it can be.
    if (where == placed::linked) {
      discard(tmp);  // the file stays reachable under its final name
    }
    if (where != placed::existing) {
      have_file = false;  // after a move the temporary name is already gone
    }
    if (sem != SEM_FAILED) {
      break;
    }
    if (errno == ENOENT) {
      // Another process removed the name between our placing and opening it.
      // The caller asked for a semaphore to exist, so go again; and leave
      // the name alone: it may already carry somebody else's new semaphore.
      // A file that was never placed is still new and is tried again as is.
      continue;
    }
    if (existed == 0) {
      discard(path);
    }
    break;
  }
  if (have_file) {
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
    debug("requested name: %s", name != nullptr ? name : "(null)");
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
  if (strchr(rewritten, '/') != nullptr) {
    errno = EINVAL;
    return SEM_FAILED;
  }
  if (verbose) {
    debug("rewritten name: %s", rewritten);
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
    debug("requested name: %s", name != nullptr ? name : "(null)");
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
  if (verbose) {
    debug("rewritten name: %s", rewritten);
  }
  return next(rewritten);
}
