// quollex: sandbox-scoped POSIX shared memory for confined processes.
//
// Preloaded ahead of the C library, this file's shm_open and shm_unlink map
// every shared-memory name into the sandbox's own namespace: "/x" (or "x")
// reaches the next definition (normally the C library's) as
// "/snap.<sandbox>.x", so that the object is /dev/shm/snap.<sandbox>.x, a name
// the sandbox allows. Flags and mode go on unchanged: the C library makes the
// file itself.
//
// Names a package shares on purpose with others (QUOLLEX_SHM_KEEP, shell
// patterns of names without their leading slash) and every name outside a
// sandbox pass through as they are.
//
// Everything here runs inside somebody else's process: no heap, no
// exceptions, no constructors, no state beyond the two cached pointers, and
// nothing exported but the two interposed functions.

#include <climits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "quollex-preload.h"

namespace {

using shm_open_fn = int (*)(const char *, int, mode_t);
using shm_unlink_fn = int (*)(const char *);

std::atomic<shm_open_fn> original_shm_open{nullptr};
std::atomic<shm_unlink_fn> original_shm_unlink{nullptr};

constexpr const char keep_variable[] = "QUOLLEX_SHM_KEEP";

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
verdict map_name(const call_environment &env, const char *name, int bad_name,
                 char (&mapped)[mapped_size]) {
  if (name == nullptr) {
    errno = EINVAL;
    return verdict::refused;
  }
  const char *tail = name[0] == '/' ? name + 1 : name;
  const char *tail_end = strchrnul(tail, '/');
  if (tail_end == tail || *tail_end != '\0') {
    errno = bad_name;
    return verdict::refused;
  }
  if (matches_any(env.keep, tail)) {
    return verdict::as_is;
  }
  // A '/' in the sandbox name would put the object in another directory.
  const char *sandbox_end = strchrnul(env.snapname, '/');
  if (*sandbox_end != '\0') {
    errno = bad_name;
    return verdict::refused;
  }
  mapped[0] = '/';
  if (scoped_name(env.snapname, static_cast<size_t>(sandbox_end - env.snapname), tail,
                  static_cast<size_t>(tail_end - tail), mapped + 1, sizeof mapped - 1) < 0) {
    return verdict::refused;  // longer than a file name may be: ENAMETOOLONG
  }
  return verdict::mapped;
}

// What a call needs of the environment, read once on entry, and its entry
// lines.
call_environment enter(const char *call, const char *name) {
  const call_environment env = read_environment(keep_variable);
  if (env.debug) {
    say(call);
    say("requested name: ", name != nullptr ? name : "(null)");
  }
  return env;
}

}  // namespace

extern "C" QUOLLEX_EXPORT int shm_open(const char *name, int oflag, mode_t mode) {
  name = opaque(name);
  const call_environment env = enter("shm_open()", name);

  const shm_open_fn next = next_definition(original_shm_open, "shm_open");
  if (next == nullptr) {
    return -1;
  }
  if (env.snapname == nullptr) {
    if (env.debug) {
      say_no_sandbox();
    }
    return next(name, oflag, mode);
  }

  char mapped[mapped_size];
  switch (map_name(env, name, EINVAL, mapped)) {
    case verdict::refused:
      return -1;
    case verdict::as_is:
      return next(name, oflag, mode);
    case verdict::mapped:
      break;
  }
  if (env.debug) {
    say("rewritten name: ", mapped);
  }
  return next(mapped, oflag, mode);
}

extern "C" QUOLLEX_EXPORT int shm_unlink(const char *name) {
  name = opaque(name);
  const call_environment env = enter("shm_unlink()", name);

  const shm_unlink_fn next = next_definition(original_shm_unlink, "shm_unlink");
  if (next == nullptr) {
    return -1;
  }
  if (env.snapname == nullptr) {
    if (env.debug) {
      say_no_sandbox();
    }
    return next(name);
  }

  char mapped[mapped_size];
  switch (map_name(env, name, ENOENT, mapped)) {
    case verdict::refused:
      return -1;
    case verdict::as_is:
      return next(name);
    case verdict::mapped:
      break;
  }
  if (env.debug) {
    say("rewritten name: ", mapped);
  }
  return next(mapped);
}
