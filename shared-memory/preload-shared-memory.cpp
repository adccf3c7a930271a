// quollex: sandbox-scoped POSIX shared memory for confined processes.
//
// Preloaded ahead of the C library, this file's shm_open and shm_unlink map
// every shared-memory name into the sandbox's own namespace: "/x" (or "x")
// reaches the next definition (normally the C library's) as
// "/snap.<sandbox>.x", so that the object is /dev/shm/snap.<sandbox>.x, a name
// the sandbox allows. Flags and mode go on unchanged: the C library makes the
// file itself.
//
// Left as they are: names already in the sandbox's own ("snap.<sandbox>.*",
// as a program that knows about snaps writes them, and as the files library
// leaves them too), names a package shares on purpose with others
// (QUOLLEX_SHM_KEEP, shell patterns of names without their leading slash),
// and every name outside a sandbox.
//
// The environment is read once, at the library's first call; after that no
// call reads it again.
//
// Everything here runs inside somebody else's process: no heap, no
// exceptions, no constructors, no state beyond the cached next definitions
// and that copy of the environment, and nothing exported but the two
// interposed functions.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

// Settings read once per process, with the keep patterns of QUOLLEX_SHM_KEEP.
#define QUOLLEX_SETTINGS_ONCE
#include "quollex-preload.h"

namespace {

// Next definitions, one slot per call of the table.
#define QUOLLEX_CALL(symbol, road, params, args) \
  std::atomic<QUOLLEX_CALL_TYPE(symbol)> original_##symbol{nullptr};
#include "calls.def"
#undef QUOLLEX_CALL

// "/" + a file name of at most NAME_MAX bytes + the terminator.
constexpr size_t mapped_size = 1 + NAME_MAX + 1;

enum class verdict {
  as_is,    // the name goes on unchanged
  mapped,   // the name goes on as `mapped`
  refused,  // the call fails; errno says why
};

// Decides what becomes of `name` in the sandbox `env.snapname`. A name that is
// not one plain file name once its leading slash is dropped fails with
// `bad_name`: the C library's answer to such a name (EINVAL from shm_open,
// ENOENT from shm_unlink).
verdict map_name(const environment &env, const char *name, int bad_name,
                 char (&mapped)[mapped_size]) {
  if (name == nullptr) {
    errno = EINVAL;
    return verdict::refused;
  }
  const char *tail = name[0] == '/' ? name + 1 : name;
  const char *tail_end = strchrnul(tail, '/');
  const auto n = static_cast<size_t>(tail_end - tail);
  if (n == 0 || *tail_end != '\0') {
    errno = bad_name;
    return verdict::refused;
  }
  // Already one of the sandbox's own names (of a sandbox name that fits one).
  if ((env.snap_len <= NAME_MAX && starts_sandbox(tail, n, env)) ||
      matches_any(env.keep, env.keep_len, tail, n)) {
    return verdict::as_is;
  }
  // A '/' in the sandbox name would put the object in another directory.
  if (memchr(env.snapname, '/', env.snap_len <= NAME_MAX ? env.snap_len : 0) != nullptr) {
    if (env.debug) {
      say("refused: the sandbox name holds a '/': ", env.snapname);
    }
    errno = bad_name;
    return verdict::refused;
  }
  name_builder out(mapped);
  // A sandbox name too long to keep maps to no name that fits.
  if (env.snap_len > NAME_MAX ||
      !out.add("/snap.").add(env.snapname, env.snap_len).add(".").add(tail, n).ok() ||
      out.length() - 1 > NAME_MAX) {
    errno = ENAMETOOLONG;  // longer than a file name may be
    return verdict::refused;
  }
  return verdict::mapped;
}

// The road of both calls: `go` is called with the name that reaches the next
// definition. Out of line, so that a call outside a sandbox carries no
// buffer.
template <typename Go>
__attribute__((noinline)) int in_sandbox(const environment &env, const char *name, int bad_name,
                                         Go go) {
  char mapped[mapped_size];
  switch (map_name(env, name, bad_name, mapped)) {
    case verdict::refused:
      return -1;
    case verdict::as_is:
      return go(name);
    case verdict::mapped:
      break;
  }
  if (env.debug) {
    say("rewritten name: ", mapped);
  }
  return go(static_cast<const char *>(mapped));
}

__attribute__((noinline)) void say_entry(const char *call, const char *name) {
  say(call);
  say("requested name: ", name != nullptr ? name : "(null)");
}

}  // namespace

extern "C" QUOLLEX_EXPORT int shm_open(const char *name, int oflag, mode_t mode) {
  name = opaque(name);
  const environment env = settings();
  if (env.debug) {
    say_entry("shm_open()", name);
  }
  const auto next = next_definition(original_shm_open, "shm_open");
  if (next == nullptr) {
    return -1;
  }
  if (env.snapname == nullptr) {
    if (env.debug) {
      say(no_sandbox_line);
    }
    return next(name, oflag, mode);
  }
  return in_sandbox(env, name, EINVAL, [&](const char *n) { return next(n, oflag, mode); });
}

extern "C" QUOLLEX_EXPORT int shm_unlink(const char *name) {
  name = opaque(name);
  const environment env = settings();
  if (env.debug) {
    say_entry("shm_unlink()", name);
  }
  const auto next = next_definition(original_shm_unlink, "shm_unlink");
  if (next == nullptr) {
    return -1;
  }
  if (env.snapname == nullptr) {
    if (env.debug) {
      say(no_sandbox_line);
    }
    return next(name);
  }
  return in_sandbox(env, name, ENOENT, [&](const char *n) { return next(n); });
}
