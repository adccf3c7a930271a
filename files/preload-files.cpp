// quollex: files that programs make themselves in /dev/shm, kept inside the
// sandbox's names.
//
// Preloaded ahead of the C library, this file's open, stat, unlink, mkstemp
// and their family (calls.def lists them) map an absolute path
// /dev/shm/<first>[/<rest>] to /dev/shm/snap.<sandbox>.<first>[/<rest>]
// before handing the call on to the next definition (normally the C
// library's), so that a program's own files there (Python's multiprocessing
// heap, middleware lock files) carry names the sandbox allows. A program that
// makes /dev/shm/x and later opens, stats or removes /dev/shm/x meets its own
// file every time. /dev/shm/sem.<x>, the C library's file for the semaphore
// <x>, becomes /dev/shm/sem.snap.<sandbox>.<x>, the file the semaphore library
// makes for it.
//
// Left as they are: /dev/shm itself; first components already in the
// sandbox's names (snap.<sandbox>.*, sem.snap.<sandbox>.*), which is how the
// other two libraries' own files pass through; first components matching
// QUOLLEX_SHM_KEEP (colon-separated shell patterns, as for shared memory);
// every path outside /dev/shm; relative paths, and so a descriptor-relative
// call with a relative path. What follows the first component goes on as the
// caller wrote it. Outside a sandbox every call passes through byte for byte.
//
// The common road: a path that cannot name anything below /dev/shm, in any
// spelling this library maps, is handed on after a look at its first few
// bytes, with no buffer, no copy and no look at the environment. The
// environment is read once, at the library's first call under /dev/shm.
//
// Everything here runs inside somebody else's process: no heap, no
// exceptions, no constructors, no state beyond the cached next definitions
// and that copy of the environment, and nothing exported but the interposed
// functions. A mapped call uses stack in proportion to its path.

// The fortified inline wrappers of open() and friends would stand where this
// file defines the functions themselves.
#undef _FORTIFY_SOURCE

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "entry-points.h"
#include "quollex-preload.h"

namespace {

// Next definitions, one slot per call of the table.
#define QUOLLEX_CALL(symbol, road, params, args) \
  std::atomic<QUOLLEX_CALL_TYPE(symbol)> original_##symbol{nullptr};
// readdir_r and readdir64_r are deprecated, and still called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "calls.def"
#pragma GCC diagnostic pop
#undef QUOLLEX_CALL

settings_store store;

// The keep variable, after "QUOLLEX_".
constexpr const char keep_suffix[] = "SHM_KEEP=";

environment settings() { return store.get(keep_suffix); }

bool debugging_now() { return settings().debug; }

// Whether `path` can name something below /dev/shm at all. Every spelling
// that the walk below maps starts with "/" and then "d", "/" or "."; of the
// paths below /dev, only "/dev/s...", "/dev//..." and "/dev/...." may.
// Everything else (/dev/null, /data/x, /etc) goes straight on. Kept inline
// and small: every call passes here.
// For each byte: whether it may follow "/" (bit 0: "/", "." or "d") or
// "/dev/" (bit 1: "s", "/" or ".") in a path that lies below /dev/shm.
constexpr struct byte_table {
  unsigned char bits[256] = {};
  constexpr byte_table() {
    bits[static_cast<unsigned char>('/')] = 3;
    bits[static_cast<unsigned char>('.')] = 3;
    bits[static_cast<unsigned char>('d')] = 1;
    bits[static_cast<unsigned char>('s')] = 2;
  }
} follows;

inline __attribute__((always_inline)) bool maybe_shm(const char *path) {
  if (path == nullptr || path[0] != '/') {
    return false;
  }
  const auto c = static_cast<unsigned char>(path[1]);
  if ((follows.bits[c] & 1) == 0) {
    return false;
  }
  if (c != 'd') {
    return true;  // "//" or "/."
  }
  return path[2] == 'e' && path[3] == 'v' && path[4] == '/' &&
         (follows.bits[static_cast<unsigned char>(path[5])] & 2) != 0;
}

// Where a path lies below /dev/shm, as the kernel walks it by name: its first
// component below /dev/shm (the last one the walk placed there, after any
// ".." that came back) and what follows it, which never climbs out of it.
struct below_shm {
  const char *first;
  size_t first_len;
  const char *rest;  // up to the terminator, as the caller wrote it
  size_t rest_len;
};

// Walks `path` by name: repeated slashes and "." go, ".." takes back the
// component before it (at the root it stays there). True when the path ends
// below /dev/shm, with `where` filled in.
bool locate(const char *path, below_shm *where, bool *itself = nullptr) {
  size_t depth = 0;
  bool dev = false;  // the component at depth 0 is "dev"
  bool shm = false;  // the component at depth 1 is "shm"
  const char *first = nullptr;
  size_t first_len = 0;
  const char *p = path;
  for (;;) {
    while (*p == '/') {
      ++p;
    }
    if (*p == '\0') {
      break;
    }
    const char *start = p;
    while (*p != '/' && *p != '\0') {
      ++p;
    }
    const auto n = static_cast<size_t>(p - start);
    if (n == 1 && start[0] == '.') {
      continue;
    }
    if (n == 2 && start[0] == '.' && start[1] == '.') {
      if (depth > 0) {
        --depth;
      }
      continue;
    }
    if (depth == 0) {
      dev = n == 3 && memcmp(start, "dev", 3) == 0;
    } else if (depth == 1) {
      shm = n == 3 && memcmp(start, "shm", 3) == 0;
    } else if (depth == 2) {
      first = start;
      first_len = n;
    }
    ++depth;
  }
  if (itself != nullptr) {
    *itself = depth == 2 && dev && shm;
  }
  if (depth < 3 || !dev || !shm) {
    return false;
  }
  where->first = first;
  where->first_len = first_len;
  where->rest = first + first_len;
  where->rest_len = strlen(where->rest);
  return true;
}

bool starts_sandbox(const char *name, size_t n, const environment &env) {
  return n > 5 + env.snap_len && memcmp(name, "snap.", 5) == 0 &&
         memcmp(name + 5, env.snapname, env.snap_len) == 0 && name[5 + env.snap_len] == '.';
}

// What becomes of one component right below /dev/shm.
enum class component { as_is, mapped, mapped_sem, too_long };

component decide(const char *name, size_t n, const environment &env) {
  // A sandbox name too long to be kept names no file that fits.
  const bool long_sandbox = env.snap_len > NAME_MAX;
  const bool sem = n >= 4 && memcmp(name, "sem.", 4) == 0;
  if (!long_sandbox &&
      (starts_sandbox(name, n, env) || (sem && starts_sandbox(name + 4, n - 4, env)))) {
    return component::as_is;  // already the sandbox's
  }
  if (matches_any(env.keep, env.keep_len, name, n)) {
    return component::as_is;
  }
  // "snap.<sandbox>." goes in front of the name, or after the "sem." of a
  // semaphore's file.
  if (long_sandbox || 5 + env.snap_len + 1 + n > NAME_MAX) {
    return component::too_long;
  }
  return sem ? component::mapped_sem : component::mapped;
}

// Walks `path` by name, as the kernel does: repeated slashes and "." leave
// the place as it is, ".." takes back the component before it (at the root
// it stays there). Every component that the walk reaches right below
// /dev/shm is decided on; with `out`, the path is written there as the
// caller wrote it, the sandbox's prefix in front of every such component
// that is mapped. Returns the mapped path's size with its terminator, 0
// when no component was reached below /dev/shm, or -1 with errno set.
ssize_t walk(const char *path, const environment &env, char *out, size_t size) {
  name_builder text(out, size);
  const size_t prefix_len = 5 + env.snap_len + 1;
  size_t depth = 0;
  bool dev = false;  // the component at depth 0 is "dev"
  bool shm = false;  // the component at depth 1 is "shm"
  bool below = false;
  size_t length = 0;
  const char *p = path;
  for (;;) {
    const char *slashes = p;
    while (*p == '/') {
      ++p;
    }
    if (out != nullptr) {
      text.add(slashes, static_cast<size_t>(p - slashes));
    }
    length += static_cast<size_t>(p - slashes);
    if (*p == '\0') {
      break;
    }
    const char *start = p;
    while (*p != '/' && *p != '\0') {
      ++p;
    }
    const auto n = static_cast<size_t>(p - start);
    length += n;
    component verdict = component::as_is;
    if (n == 1 && start[0] == '.') {
      // stays where it is
    } else if (n == 2 && start[0] == '.' && start[1] == '.') {
      depth = depth > 0 ? depth - 1 : 0;
    } else {
      if (depth == 0) {
        dev = n == 3 && memcmp(start, "dev", 3) == 0;
      } else if (depth == 1) {
        shm = n == 3 && memcmp(start, "shm", 3) == 0;
      } else if (depth == 2 && dev && shm) {
        below = true;
        verdict = decide(start, n, env);
        if (verdict == component::too_long) {
          errno = ENAMETOOLONG;
          return -1;
        }
      }
      ++depth;
    }
    if (verdict == component::as_is) {
      if (out != nullptr) {
        text.add(start, n);
      }
      continue;
    }
    length += prefix_len;
    if (out != nullptr) {
      const size_t keep = verdict == component::mapped_sem ? 4 : 0;
      text.add(start, keep)
          .add("snap.")
          .add(env.snapname, env.snap_len)
          .add(".")
          .add(start + keep, n - keep);
    }
  }
  if (!below) {
    return 0;
  }
  if (out != nullptr) {
    text.ok();
  }
  return static_cast<ssize_t>(length + 1);
}

// What becomes of one path, and the room its mapping needs.
struct judgement {
  enum { as_is, mapped, refused } verdict = as_is;
  const char *path = nullptr;  // as judged
  below_shm where{};           // where it ends below /dev/shm, if it does
  size_t size = 0;             // of the mapped path, its terminator included
};

constexpr const char shm_dir[] = "/dev/shm/";
constexpr size_t shm_dir_len = sizeof shm_dir - 1;

// Judges a path for which maybe_shm() holds; writes the call's debug lines.
judgement judge(const char *call, const char *path, const environment &env,
                bool *itself = nullptr) {
  judgement j;
  j.path = path;
  locate(path, &j.where, itself);
  // Without a sandbox nothing is mapped; the walk only tells whether the
  // path concerns /dev/shm, for the debug lines.
  environment outside = env;
  if (env.snapname == nullptr) {
    outside.snapname = "";
    outside.snap_len = 0;
    outside.keep = nullptr;
  }
  const int saved = errno;
  const ssize_t size = walk(path, env.snapname != nullptr ? env : outside, nullptr, 0);
  if (env.snapname == nullptr) {
    errno = saved;  // no name is made, so none is too long
  }
  if (size == 0) {
    return j;  // /dev/shm itself, or not below it
  }
  if (env.debug) {
    say(call, "()");
    say("requested path: ", path);
  }
  if (env.snapname == nullptr) {
    if (env.debug) {
      say(no_sandbox_line);
    }
    return j;
  }
  j.verdict = judgement::refused;
  if (size < 0) {
    return j;  // ENAMETOOLONG
  }
  // A '/' in the sandbox name would put the file in another directory.
  if (memchr(env.snapname, '/', env.snap_len) != nullptr) {
    if (env.debug) {
      say("refused: the sandbox name holds a '/': ", env.snapname);
    }
    errno = EINVAL;
    return j;
  }
  if (static_cast<size_t>(size) == strlen(path) + 1) {
    j.verdict = judgement::as_is;  // every component stays as it is
    return j;
  }
  if (static_cast<size_t>(size) > PATH_MAX) {
    errno = ENAMETOOLONG;
    return j;
  }
  j.size = static_cast<size_t>(size);
  j.verdict = judgement::mapped;
  return j;
}

// Any path: judged when it may lie in /dev/shm, else left as it is.
judgement judge_any(const char *call, const char *path, const environment &env) {
  return maybe_shm(path) ? judge(call, path, env) : judgement{};
}

// Writes the mapped path into `out`, of j.size bytes.
void write_mapping(const judgement &j, const environment &env, char *out) {
  walk(j.path, env, out, j.size);
  if (env.debug) {
    say("rewritten path: ", out);
  }
}

// The mapped path's buffer, on the stack of the frame that calls it: as big
// as the path needs.
#define QUOLLEX_MAPPING(j) (static_cast<char *>(__builtin_alloca((j).size)))

// ---------------------------------------------------------------------------
// Relative paths. One that starts from /dev/shm itself (the working
// directory, or a descriptor of the directory) names what the same path
// written after "/dev/shm/" names, and is judged as that path. A process
// learns that it may hold such a directory only from its own calls: the
// working directory is looked at after chdir and fchdir (and once, at the
// first relative path, for one inherited), and a descriptor is looked at
// when an open of /dev/shm itself, or of a relative name that may be it
// ("shm", "." or ".."), gives one. Until then a relative path costs one load.

enum : unsigned {
  cwd_is_shm = 1,      // the working directory is /dev/shm
  shm_descriptor = 2,  // a descriptor of /dev/shm may be open
  cwd_unknown = 4,     // the working directory not looked at yet
};
std::atomic<unsigned> relative_state{cwd_unknown};

// What a directory is, by system calls of the library's own (no next
// definition sees them): its device and inode, or false when it cannot be
// looked at.
struct identity {
  unsigned long dev;
  unsigned long ino;
};

bool identify(int dirfd, const char *path, identity *id) {
  const int saved = errno;
  struct statx stx {};
  const int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
  const bool ok = syscall(SYS_statx, dirfd, path, flags | AT_STATX_SYNC_AS_STAT,
                          STATX_TYPE | STATX_INO, &stx) == 0 &&
                  S_ISDIR(stx.stx_mode);
  errno = saved;
  if (ok) {
    id->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id->ino = stx.stx_ino;
  }
  return ok;
}

// /dev/shm's, looked up once: 0 not yet, 1 known, 2 none.
std::atomic<int> shm_known{0};
std::atomic<unsigned long> shm_dev{0};
std::atomic<unsigned long> shm_ino{0};

bool is_shm(int dirfd, const char *path) {
  identity id{};
  if (!identify(dirfd, path, &id)) {
    return false;
  }
  int known = shm_known.load(std::memory_order_acquire);
  if (known == 0) {
    identity shm{};
    known = identify(AT_FDCWD, "/dev/shm", &shm) ? 1 : 2;
    shm_dev.store(shm.dev, std::memory_order_relaxed);
    shm_ino.store(shm.ino, std::memory_order_relaxed);
    shm_known.store(known, std::memory_order_release);
  }
  return known == 1 && id.dev == shm_dev.load(std::memory_order_relaxed) &&
         id.ino == shm_ino.load(std::memory_order_relaxed);
}

bool descriptor_is_shm(int fd) { return is_shm(fd, ""); }

// Looks at the working directory (after chdir and fchdir, and at the first
// relative path). Outside a sandbox nothing is looked at.
void note_cwd(const environment &env) {
  if (env.snapname != nullptr && is_shm(AT_FDCWD, ".")) {
    relative_state.fetch_or(cwd_is_shm, std::memory_order_relaxed);
  } else {
    relative_state.fetch_and(~static_cast<unsigned>(cwd_is_shm), std::memory_order_relaxed);
  }
  relative_state.fetch_and(~static_cast<unsigned>(cwd_unknown), std::memory_order_relaxed);
}

// Whether a relative path starts from /dev/shm itself.
bool starts_in_shm(int dirfd, const environment &env) {
  unsigned state = relative_state.load(std::memory_order_relaxed);
  if ((state & cwd_unknown) != 0) {
    note_cwd(env);
    state = relative_state.load(std::memory_order_relaxed);
  }
  if (env.snapname == nullptr) {
    return false;
  }
  if (dirfd == AT_FDCWD) {
    return (state & cwd_is_shm) != 0;
  }
  return (state & shm_descriptor) != 0 && descriptor_is_shm(dirfd);
}

// The room a relative path needs written out after "/dev/shm/", when it
// starts from /dev/shm itself; else 0.
size_t whole_size(int dirfd, const char *path, const environment &env) {
  if (path == nullptr || path[0] == '/' || path[0] == '\0' || !starts_in_shm(dirfd, env)) {
    return 0;
  }
  return shm_dir_len + strlen(path) + 1;
}

const char *write_whole(char *out, size_t size, const char *path) {
  name_builder(out, size).add(shm_dir, shm_dir_len).add(path, size - shm_dir_len - 1).ok();
  return out;
}

// What a path is judged as: itself, or a relative path written out below
// /dev/shm, in a buffer on the stack of the frame that says it.
// NOLINTBEGIN(bugprone-macro-parentheses): `judged` names the variables made.
#define QUOLLEX_JUDGED(judged, dirfd, path, env)                                  \
  const size_t judged##_size = whole_size(dirfd, path, env);                      \
  char *judged##_room = static_cast<char *>(__builtin_alloca(judged##_size + 1)); \
  const char *judged = judged##_size != 0 ? write_whole(judged##_room, judged##_size, path) : (path)
// NOLINTEND(bugprone-macro-parentheses)

// Whether the last component of a relative path may be /dev/shm itself.
bool may_be_shm_itself(const char *path) {
  size_t end = strlen(path);
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') {
    --start;
  }
  const char *c = path + start;
  const size_t n = end - start;
  return (n == 3 && memcmp(c, "shm", 3) == 0) || (n == 1 && c[0] == '.') ||
         (n == 2 && c[0] == '.' && c[1] == '.');
}

// After an open that went on as written: notes a descriptor of /dev/shm.
void note_descriptor(int fd, const char *path, bool itself, const environment &env) {
  if (fd < 0 || env.snapname == nullptr ||
      (relative_state.load(std::memory_order_relaxed) & shm_descriptor) != 0) {
    return;
  }
  if (itself || (path[0] != '/' && may_be_shm_itself(path) && descriptor_is_shm(fd))) {
    relative_state.fetch_or(shm_descriptor, std::memory_order_relaxed);
  }
}

// Whether a call's path may concern /dev/shm: maybe_shm(), or a relative
// path while the process may stand in /dev/shm or hold it. Inline: every
// call passes here.
inline __attribute__((always_inline)) bool worth_a_look(const char *path) {
  if (path != nullptr && path[0] != '/') {
    return path[0] != '\0' && relative_state.load(std::memory_order_relaxed) != 0;
  }
  return maybe_shm(path);
}

// The same for an open, whose result may be a descriptor of /dev/shm.
inline __attribute__((always_inline)) bool worth_a_look(const char *path, int oflag) {
  if (path != nullptr && path[0] != '/') {
    return path[0] != '\0' &&
           ((oflag & O_DIRECTORY) != 0 || relative_state.load(std::memory_order_relaxed) != 0);
  }
  return maybe_shm(path);
}

// ---------------------------------------------------------------------------
// The sandbox's view of /dev/shm.

// How a name directly in /dev/shm is shown to the program inside the
// sandbox: in the spelling it wrote when that spelling maps back to the name
// (snap.<sandbox>.x as x, sem.snap.<sandbox>.x as sem.x), as it is when it is
// reached as it is (".", "..", kept names, the sandbox's names that no
// spelling maps to), and not at all when it is somebody else's. Returns the
// bytes to drop at *at, 0 to show the name as it is, or SIZE_MAX to hide it.
constexpr size_t hidden = SIZE_MAX;

size_t view_of(const char *name, size_t n, const environment &env, size_t *at) {
  *at = 0;
  if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) {
    return 0;
  }
  const bool long_sandbox = env.snap_len > NAME_MAX;
  size_t insert = 0;
  bool ours = !long_sandbox && starts_sandbox(name, n, env);
  if (!ours && !long_sandbox && n > 4 && memcmp(name, "sem.", 4) == 0 &&
      starts_sandbox(name + 4, n - 4, env)) {
    ours = true;
    insert = 4;
  }
  if (!ours) {
    return matches_any(env.keep, env.keep_len, name, n) ? 0 : hidden;
  }
  const size_t prefix = 5 + env.snap_len + 1;
  const size_t shown_len = n - prefix;
  if (shown_len == insert) {
    return 0;  // "snap.<sandbox>." or "sem.snap.<sandbox>.": no spelling maps to it
  }
  // The spelling without the prefix, and whether mapping it gives the name back.
  char shown[NAME_MAX + 1];
  if (n > NAME_MAX) {
    return 0;
  }
  memcpy(shown, name, insert);
  memcpy(shown + insert, name + insert + prefix, n - insert - prefix);
  const bool sem = shown_len > 4 && memcmp(shown, "sem.", 4) == 0;
  if ((sem ? 4 : 0) != insert || starts_sandbox(shown, shown_len, env) ||
      (sem && starts_sandbox(shown + 4, shown_len - 4, env)) ||
      matches_any(env.keep, env.keep_len, shown, shown_len)) {
    return 0;
  }
  *at = insert;
  return prefix;
}

// A path the C library made (realpath, getcwd), shown in the spelling the
// program wrote when it lies below a name of the sandbox's in /dev/shm. The
// path only gets shorter.
void in_callers_spelling(char *path) {
  if (path == nullptr || memcmp(path, shm_dir, shm_dir_len) != 0) {
    return;
  }
  const environment env = settings();
  if (env.snapname == nullptr) {
    return;
  }
  char *name = path + shm_dir_len;
  const size_t n = strcspn(name, "/");
  size_t at = 0;
  const size_t drop = view_of(name, n, env, &at);
  if (drop == 0 || drop == hidden) {
    return;
  }
  memmove(name + at, name + at + drop, strlen(name + at + drop) + 1);
}

// ---------------------------------------------------------------------------
// The roads.

// The road of a call with one path, once worth_a_look() has said it may
// concern /dev/shm: `go` is called with the path that reaches the next
// definition. Out of line, so that the common road carries no frame of it.
// `opens`: the call gives a descriptor that may be of /dev/shm.
template <bool opens, typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> one_path(std::atomic<Fn> &slot, const char *call, int dirfd,
                                                 const char *path, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failure<result_of<Fn>>();
  }
  if (path == nullptr || path[0] == '\0') {
    return go(next, path);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, dirfd, path, env);
  bool itself = false;
  judgement j;
  if (maybe_shm(judged)) {
    j = judge(call, judged, env, &itself);
  }
  if (j.verdict == judgement::as_is) {
    const auto r = go(next, path);
    if constexpr (opens) {
      note_descriptor(r, path, itself, env);
    }
    return r;
  }
  if (j.verdict == judgement::refused) {
    return failure<result_of<Fn>>();
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, mapped);
  return go(next, static_cast<const char *>(mapped));
}

// The same for a call with two paths (rename, link), either of which may
// concern /dev/shm.
template <typename Fn, typename Go>
__attribute__((noinline)) int two_paths(std::atomic<Fn> &slot, const char *call, int fromfd,
                                        const char *from, int tofd, const char *to, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged_from, fromfd, from, env);
  QUOLLEX_JUDGED(judged_to, tofd, to, env);
  judgement jf;
  judgement jt;
  if (maybe_shm(judged_from)) {
    jf = judge(call, judged_from, env);
    if (jf.verdict == judgement::refused) {
      return -1;
    }
  }
  if (maybe_shm(judged_to)) {
    jt = judge(call, judged_to, env);
    if (jt.verdict == judgement::refused) {
      return -1;
    }
  }
  const char *final_from = from;
  const char *final_to = to;
  if (jf.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(jf);
    write_mapping(jf, env, mapped);
    final_from = mapped;
  }
  if (jt.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(jt);
    write_mapping(jt, env, mapped);
    final_to = mapped;
  }
  return go(next, final_from, final_to);
}

// Length of the characters a template call fills in.
constexpr size_t template_xs = 6;

// The road of the mkstemp family: the next definition fills in the mapped
// template, and the caller's template gets the same characters in its own
// spelling, so that a later call with it finds the file through the mapping.
// A call that returns a pointer (mkdtemp) returns the caller's template.
template <typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> from_template(std::atomic<Fn> &slot, const char *call,
                                                      char *tmpl, int suffix_len, Go go) {
  using result = result_of<Fn>;
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failure<result>();
  }
  if (tmpl == nullptr || tmpl[0] == '\0') {
    return go(next, tmpl);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, AT_FDCWD, tmpl, env);
  const judgement j = judge_any(call, judged, env);
  if (j.verdict == judgement::as_is) {
    return go(next, tmpl);
  }
  if (j.verdict == judgement::refused) {
    return failure<result>();
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, mapped);
  // The characters to fill and the suffix end both spellings alike, unless
  // the suffix reaches back into the component the mapping rewrote.
  if (suffix_len < 0) {
    errno = EINVAL;
    return failure<result>();
  }
  const size_t tail = template_xs + static_cast<size_t>(suffix_len);
  const size_t tmpl_len = strlen(tmpl);
  const size_t mapped_len = j.size - 1;
  if (tmpl_len < tail || memcmp(tmpl + tmpl_len - tail, mapped + mapped_len - tail, tail) != 0) {
    errno = EINVAL;
    return failure<result>();
  }
  const result r = go(next, mapped);
  if (r == failure<result>()) {
    return r;
  }
  memcpy(tmpl + tmpl_len - tail, mapped + mapped_len - tail, template_xs);
  if constexpr (std::is_pointer_v<result>) {
    return tmpl;
  } else {
    return r;
  }
}

// The road of bind, connect and sendto: an AF_UNIX address whose path may
// concern /dev/shm goes on with the path mapped, in an address of its own on
// the stack. Abstract and unnamed addresses go on as they are.
template <typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> unix_address(std::atomic<Fn> &slot, const char *call,
                                                     const sockaddr *addr, socklen_t len, Go go) {
  using result = result_of<Fn>;
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failure<result>();
  }
  constexpr size_t path_at = offsetof(sockaddr_un, sun_path);
  if (len <= path_at || len > sizeof(sockaddr_un)) {
    return go(next, addr, len);
  }
  // The path as the kernel reads it: up to its terminator or the address's end.
  char path[sizeof(sockaddr_un::sun_path) + 1];
  const size_t n = len - path_at;
  memcpy(path, reinterpret_cast<const char *>(addr) + path_at, n);
  path[n] = '\0';
  if (path[0] == '\0') {
    return go(next, addr, len);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, AT_FDCWD, path, env);
  const judgement j = judge_any(call, judged, env);
  if (j.verdict == judgement::as_is) {
    return go(next, addr, len);
  }
  if (j.verdict == judgement::refused) {
    return failure<result>();
  }
  sockaddr_un mapped{};
  if (j.size > sizeof mapped.sun_path) {
    errno = ENAMETOOLONG;
    return failure<result>();
  }
  mapped.sun_family = AF_UNIX;
  write_mapping(j, env, mapped.sun_path);
  return go(next, reinterpret_cast<const sockaddr *>(&mapped),
            static_cast<socklen_t>(path_at + j.size));
}

// ---------------------------------------------------------------------------
// Listings of /dev/shm itself. Inside a sandbox a directory stream of
// /dev/shm shows the sandbox's view of it (view_of()): the entries are
// rewritten in the stream's own buffer (names only get shorter), and
// somebody else's are passed over. The streams are kept in a fixed table,
// lock-free; while none is open a readdir costs one load more. A stream
// opened while the table is full shows /dev/shm as it is.

constexpr size_t view_slots = 64;
std::atomic<DIR *> views[view_slots];
std::atomic<int> views_open{0};

void add_view(DIR *d) {
  for (auto &slot : views) {
    DIR *expected = nullptr;
    if (slot.compare_exchange_strong(expected, d, std::memory_order_relaxed)) {
      views_open.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

bool is_view(DIR *d) {
  return std::any_of(std::begin(views), std::end(views), [d](const std::atomic<DIR *> &slot) {
    return slot.load(std::memory_order_relaxed) == d;
  });
}

void drop_view(DIR *d) {
  for (auto &slot : views) {
    DIR *expected = d;
    if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) {
      views_open.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
}

// After opendir or fdopendir: a stream of /dev/shm itself inside a sandbox
// becomes a view, and its descriptor one of /dev/shm.
void note_stream(DIR *d, const char *path) {
  if (d == nullptr) {
    return;
  }
  const environment env = settings();
  if (env.snapname == nullptr) {
    return;
  }
  if (path != nullptr) {
    bool itself = false;
    below_shm where{};
    const bool may = path[0] == '/' ? (maybe_shm(path) && (locate(path, &where, &itself), itself))
                                    : path[0] != '\0' && may_be_shm_itself(path);
    if (!may) {
      return;
    }
  } else if ((relative_state.load(std::memory_order_relaxed) & shm_descriptor) == 0) {
    return;  // fdopendir of a descriptor that cannot be /dev/shm
  }
  if (descriptor_is_shm(dirfd(d))) {
    relative_state.fetch_or(shm_descriptor, std::memory_order_relaxed);
    add_view(d);
  }
}

// An entry as the view shows it; false when it is passed over.
template <typename Entry>
bool show(Entry *e, const environment &env) {
  const size_t n = strlen(e->d_name);
  size_t at = 0;
  const size_t drop = view_of(e->d_name, n, env, &at);
  if (drop == hidden) {
    return false;
  }
  if (drop != 0) {
    memmove(e->d_name + at, e->d_name + at + drop, n - at - drop + 1);
  }
  return true;
}

template <typename Fn>
__attribute__((noinline)) result_of<Fn> read_view(std::atomic<Fn> &slot, const char *call, DIR *d) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return nullptr;
  }
  if (!is_view(d)) {
    return next(d);
  }
  const environment env = settings();
  for (;;) {
    const auto e = next(d);
    if (e == nullptr || show(e, env)) {
      return e;
    }
  }
}

template <typename Fn, typename Entry>
__attribute__((noinline)) int read_view_r(std::atomic<Fn> &slot, const char *call, DIR *d,
                                          Entry *entry, Entry **result) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return ENOSYS;
  }
  if (!is_view(d)) {
    return next(d, entry, result);
  }
  const environment env = settings();
  for (;;) {
    const int r = next(d, entry, result);
    if (r != 0 || *result == nullptr || show(*result, env)) {
      return r;
    }
  }
}

// scandir reads by calls of the C library's own: its filter is where the
// view is applied, with the caller's filter after it (kept per thread for
// the call's length).
template <typename Entry>
thread_local int (*scan_filter)(const Entry *) __attribute__((tls_model("initial-exec"))) = nullptr;

template <typename Entry>
int view_filter(const Entry *e) {
  // The entry is the directory stream's own buffer, which scandir copies
  // after the filter said yes.
  if (!show(const_cast<Entry *>(e), settings())) {
    return 0;
  }
  const auto user = scan_filter<Entry>;
  return user == nullptr ? 1 : user(e);
}

template <typename Entry, typename Fn, typename Go>
__attribute__((noinline)) int scan(std::atomic<Fn> &slot, const char *call, int dirfd,
                                   const char *path, int (*filter)(const Entry *), Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  if (path == nullptr || path[0] == '\0') {
    return go(next, path, filter);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, dirfd, path, env);
  bool itself = false;
  judgement j;
  if (maybe_shm(judged)) {
    j = judge(call, judged, env, &itself);
  }
  if (j.verdict == judgement::refused) {
    return -1;
  }
  if (j.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(j);
    write_mapping(j, env, mapped);
    return go(next, static_cast<const char *>(mapped), filter);
  }
  if (env.snapname == nullptr ||
      !(itself || (path[0] != '/' && may_be_shm_itself(path) && is_shm(dirfd, path)))) {
    return go(next, path, filter);
  }
  const auto saved = scan_filter<Entry>;
  scan_filter<Entry> = filter;
  const int r = go(next, path, &view_filter<Entry>);
  scan_filter<Entry> = saved;
  return r;
}

// glob reads by calls of the C library's own unless asked to use the
// caller's: for a pattern that may concern /dev/shm inside a sandbox it is
// given this library's opendir, readdir, closedir, stat and lstat, so that it
// matches the names the program wrote and gives them back in its spelling.
template <typename Glob, typename Fn, typename Go>
__attribute__((noinline)) int glob_road(std::atomic<Fn> &slot, const char *call,
                                        const char *pattern, int flags, Glob *pglob, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return GLOB_ABORTED;
  }
  const environment env = settings();
  if (env.snapname == nullptr || (flags & GLOB_ALTDIRFUNC) != 0 || pglob == nullptr) {
    return go(next, flags);
  }
  pglob->gl_opendir = [](const char *path) -> void * { return opendir(path); };
  pglob->gl_closedir = [](void *d) { closedir(static_cast<DIR *>(d)); };
#if __TIMESIZE == 32
  if constexpr (std::is_same_v<Glob, quollex_glob64_time64>) {
    pglob->gl_readdir = [](void *d) { return readdir64(static_cast<DIR *>(d)); };
    pglob->gl_stat = [](const char *path, quollex_stat64_time64 *buf) {
      return __stat64_time64(path, buf);
    };
    pglob->gl_lstat = [](const char *path, quollex_stat64_time64 *buf) {
      return __lstat64_time64(path, buf);
    };
  } else
#endif
      if constexpr (std::is_same_v<Glob, glob64_t>) {
    pglob->gl_readdir = [](void *d) { return readdir64(static_cast<DIR *>(d)); };
    pglob->gl_stat = [](const char *path, struct stat64 *buf) { return stat64(path, buf); };
    pglob->gl_lstat = [](const char *path, struct stat64 *buf) { return lstat64(path, buf); };
  } else {
    pglob->gl_readdir = [](void *d) { return readdir(static_cast<DIR *>(d)); };
    pglob->gl_stat = [](const char *path, struct stat *buf) { return stat(path, buf); };
    pglob->gl_lstat = [](const char *path, struct stat *buf) { return lstat(path, buf); };
  }
  (void)pattern;
  return go(next, flags | GLOB_ALTDIRFUNC);
}

// ---------------------------------------------------------------------------
// Symbolic links. The kernel reads a link's text only when it follows the
// link, from the link's directory: a link the program makes in /dev/shm
// (under the sandbox's name) with the text "/dev/shm/x", or "x" when the link
// lies directly in /dev/shm, would lead to the unmapped name. Such a text is
// written in the sandbox's spelling ("/dev/shm/snap.<sandbox>.x", and
// "snap.<sandbox>.x"), and readlink gives it back in the program's. Other
// texts are data, written and read as they are.

// Whether a link's path (after judge()) lies directly in /dev/shm.
bool directly_in_shm(const judgement &j) {
  if (j.where.first == nullptr) {
    return false;  // the path does not end below /dev/shm
  }
  for (size_t i = 0; i < j.where.rest_len; ++i) {
    if (j.where.rest[i] != '/') {
      return false;
    }
  }
  return true;
}

template <typename Fn, typename Go>
__attribute__((noinline)) int make_symlink(std::atomic<Fn> &slot, const char *call,
                                           const char *target, int dirfd, const char *path, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  if (path == nullptr || path[0] == '\0') {
    return go(next, target, path);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, dirfd, path, env);
  const judgement j = judge_any(call, judged, env);
  if (j.verdict == judgement::refused) {
    return -1;
  }
  if (j.verdict == judgement::as_is) {
    return go(next, target, path);
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, mapped);
  // The text: absolute below /dev/shm, or relative from /dev/shm itself.
  const bool absolute = target != nullptr && target[0] == '/';
  const bool relative =
      target != nullptr && target[0] != '/' && target[0] != '\0' && directly_in_shm(j);
  const size_t whole = relative ? shm_dir_len + strlen(target) + 1 : 0;
  char *room = static_cast<char *>(__builtin_alloca(whole + 1));
  const char *text_path = relative ? write_whole(room, whole, target) : target;
  judgement jt;
  if ((absolute || relative) && maybe_shm(text_path)) {
    const int saved = errno;
    jt = judge(call, text_path, env);
    errno = saved;  // a text that cannot be mapped is written as it is
  }
  const char *text = target;
  if (jt.verdict == judgement::mapped) {
    char *mapped_text = QUOLLEX_MAPPING(jt);
    walk(jt.path, env, mapped_text, jt.size);
    text = relative ? mapped_text + shm_dir_len : mapped_text;
    if (env.debug) {
      say("rewritten link text: ", text);
    }
  }
  return go(next, text, static_cast<const char *>(mapped));
}

// readlink's text (n bytes at buf) in the program's spelling: a text in the
// sandbox's spelling that make_symlink() would have written. The text only
// gets shorter.
ssize_t text_in_callers_spelling(int dirfd, const char *path, char *buf, ssize_t n) {
  if (n <= 0 || buf == nullptr || path == nullptr || path[0] == '\0') {
    return n;
  }
  const environment env = settings();
  if (env.snapname == nullptr) {
    return n;
  }
  const auto len = static_cast<size_t>(n);
  size_t name_at = 0;
  if (len > shm_dir_len && memcmp(buf, shm_dir, shm_dir_len) == 0) {
    name_at = shm_dir_len;
  } else if (buf[0] == '/') {
    return n;
  } else {
    QUOLLEX_JUDGED(judged, dirfd, path, env);
    below_shm where{};
    if (!maybe_shm(judged) || !locate(judged, &where)) {
      return n;
    }
    judgement j;
    j.where = where;
    if (!directly_in_shm(j)) {
      return n;
    }
  }
  char *name = buf + name_at;
  const size_t left = len - name_at;
  const void *slash = memchr(name, '/', left);
  const size_t first_len =
      slash != nullptr ? static_cast<size_t>(static_cast<const char *>(slash) - name) : left;
  size_t at = 0;
  const size_t drop = view_of(name, first_len, env, &at);
  if (drop == 0 || drop == hidden) {
    return n;
  }
  memmove(name + at, name + at + drop, left - at - drop);
  return n - static_cast<ssize_t>(drop);
}

// A mode argument is there only with O_CREAT or O_TMPFILE.
constexpr bool needs_mode(int oflag) {
  return (oflag & O_CREAT) != 0 || (oflag & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

// The roads of calls.def, as bodies of the definitions below. The common
// road (a next definition known, no path that may concern /dev/shm) is
// handed straight on; everything else goes to the road's function above,
// which looks up the next definition when it is not known yet. The lambda's
// parameters stand for the next definition and the mapped paths.
#define QUOLLEX_ROAD_ONE(symbol, args, opens, dirfd, look)             \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !(look), 1)) {               \
    return next args;                                                  \
  }                                                                    \
  return one_path<opens>(original_##symbol, #symbol, dirfd, path,      \
                         [=](auto next, const char *path) { return next args; });

#define QUOLLEX_ROAD_path(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, false, AT_FDCWD, worth_a_look(path))

#define QUOLLEX_ROAD_at_path(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, false, dirfd, worth_a_look(path))

#define QUOLLEX_ROAD_open_mode \
  mode_t mode = 0;             \
  if (needs_mode(oflag)) {     \
    va_list ap;                \
    va_start(ap, oflag);       \
    mode = va_arg(ap, mode_t); \
    va_end(ap);                \
  }

#define QUOLLEX_ROAD_open(symbol, args) \
  QUOLLEX_ROAD_open_mode QUOLLEX_ROAD_ONE(symbol, args, true, AT_FDCWD, worth_a_look(path, oflag))

#define QUOLLEX_ROAD_at_open(symbol, args) \
  QUOLLEX_ROAD_open_mode QUOLLEX_ROAD_ONE(symbol, args, true, dirfd, worth_a_look(path, oflag))

// The fortified opens take no mode.
#define QUOLLEX_ROAD_open_2(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, true, AT_FDCWD, worth_a_look(path, oflag))

#define QUOLLEX_ROAD_at_open_2(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, true, dirfd, worth_a_look(path, oflag))

#define QUOLLEX_ROAD_TWO(symbol, args, fromfd, tofd)                                      \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                    \
  from = opaque(from);                                                                    \
  to = opaque(to);                                                                        \
  if (__builtin_expect(next != nullptr && !worth_a_look(from) && !worth_a_look(to), 1)) { \
    return next args;                                                                     \
  }                                                                                       \
  return two_paths(original_##symbol, #symbol, fromfd, from, tofd, to,                    \
                   [=](auto next, const char *from, const char *to) { return next args; });

#define QUOLLEX_ROAD_two_paths(symbol, args) QUOLLEX_ROAD_TWO(symbol, args, AT_FDCWD, AT_FDCWD)

#define QUOLLEX_ROAD_at_two_paths(symbol, args) QUOLLEX_ROAD_TWO(symbol, args, fromfd, tofd)

#define QUOLLEX_ROAD_temp_file_suffix(symbol, args)                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  tmpl = opaque(tmpl);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(tmpl), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return from_template(original_##symbol, #symbol, tmpl, suffix_len,   \
                       [=](auto next, char *tmpl) { return next args; });

#define QUOLLEX_ROAD_temp_file(symbol, args) \
  constexpr int suffix_len = 0;              \
  QUOLLEX_ROAD_temp_file_suffix(symbol, args)

#define QUOLLEX_ROAD_temp_dir(symbol, args) QUOLLEX_ROAD_temp_file(symbol, args)

// A path the C library resolves (realpath): the result comes back in the
// caller's spelling.
#define QUOLLEX_ROAD_resolve(symbol, args)                             \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,   \
                         [=](auto next, const char *path) {            \
                           char *const resolved_path = next args;      \
                           in_callers_spelling(resolved_path);         \
                           return resolved_path;                       \
                         });

// chdir: the working directory is looked at again after it changed.
#define QUOLLEX_ROAD_chdir(symbol, args)                                                       \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                         \
  path = opaque(path);                                                                         \
  const int r = next != nullptr && !worth_a_look(path)                                         \
                    ? next args                                                                \
                    : one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,              \
                                      [=](auto next, const char *path) { return next args; }); \
  if (r == 0) {                                                                                \
    note_cwd(settings());                                                                      \
  }                                                                                            \
  return r;

#define QUOLLEX_ROAD_fchdir(symbol, args)                        \
  const auto next = next_definition(original_##symbol, #symbol); \
  if (next == nullptr) {                                         \
    return -1;                                                   \
  }                                                              \
  const int r = next args;                                       \
  if (r == 0) {                                                  \
    note_cwd(settings());                                        \
  }                                                              \
  return r;

// opendir and fdopendir: a stream of /dev/shm itself becomes a view.
#define QUOLLEX_ROAD_open_dir(symbol, args)                                                     \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                          \
  path = opaque(path);                                                                          \
  DIR *const d = next != nullptr && !worth_a_look(path)                                         \
                     ? next args                                                                \
                     : one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,              \
                                       [=](auto next, const char *path) { return next args; }); \
  note_stream(d, path);                                                                         \
  return d;

#define QUOLLEX_ROAD_fd_dir(symbol, args)                        \
  const auto next = next_definition(original_##symbol, #symbol); \
  if (next == nullptr) {                                         \
    return nullptr;                                              \
  }                                                              \
  DIR *const d = next args;                                      \
  note_stream(d, nullptr);                                       \
  return d;

#define QUOLLEX_ROAD_close_dir(symbol, args)                               \
  const auto next = next_definition(original_##symbol, #symbol);           \
  if (next == nullptr) {                                                   \
    return -1;                                                             \
  }                                                                        \
  dir = opaque(dir);                                                       \
  if (views_open.load(std::memory_order_relaxed) != 0 && dir != nullptr) { \
    drop_view(dir);                                                        \
  }                                                                        \
  return next args;

#define QUOLLEX_ROAD_read_dir(symbol, args)                                                      \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && views_open.load(std::memory_order_relaxed) == 0, 1)) { \
    return next args;                                                                            \
  }                                                                                              \
  return read_view(original_##symbol, #symbol, dir);

#define QUOLLEX_ROAD_read_dir_r(symbol, args)                                                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && views_open.load(std::memory_order_relaxed) == 0, 1)) { \
    return next args;                                                                            \
  }                                                                                              \
  return read_view_r(original_##symbol, #symbol, dir, entry, result);

#define QUOLLEX_ROAD_scan_dir(symbol, args, dirfd)             \
  return scan(original_##symbol, #symbol, dirfd, path, filter, \
              [=](auto next, const char *path, auto filter) { return next args; });

#define QUOLLEX_ROAD_scan(symbol, args) QUOLLEX_ROAD_scan_dir(symbol, args, AT_FDCWD)
#define QUOLLEX_ROAD_at_scan(symbol, args) QUOLLEX_ROAD_scan_dir(symbol, args, dirfd)

#define QUOLLEX_ROAD_glob(symbol, args)                                \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return glob_road(original_##symbol, #symbol, path, flags, pglob,     \
                   [=](auto next, int flags) { return next args; });

// symlink, symlinkat: the link's path is mapped, and a text that leads into
// /dev/shm with it.
#define QUOLLEX_ROAD_SYMLINK(symbol, args, dirfd)                      \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return make_symlink(original_##symbol, #symbol, target, dirfd, path, \
                      [=](auto next, const char *target, const char *path) { return next args; });

#define QUOLLEX_ROAD_symlink(symbol, args) QUOLLEX_ROAD_SYMLINK(symbol, args, AT_FDCWD)
#define QUOLLEX_ROAD_at_symlink(symbol, args) QUOLLEX_ROAD_SYMLINK(symbol, args, dirfd)

// readlink and family: the text comes back in the program's spelling.
#define QUOLLEX_ROAD_READLINK(symbol, args, dirfd)                     \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return text_in_callers_spelling(                                     \
      dirfd, path, buf,                                                \
      one_path<false>(original_##symbol, #symbol, dirfd, path,         \
                      [=](auto next, const char *path) { return next args; }));

#define QUOLLEX_ROAD_read_link(symbol, args) QUOLLEX_ROAD_READLINK(symbol, args, AT_FDCWD)
#define QUOLLEX_ROAD_at_read_link(symbol, args) QUOLLEX_ROAD_READLINK(symbol, args, dirfd)

// bind, connect, sendto: an AF_UNIX address. Any other goes straight on.
#define QUOLLEX_ROAD_unix_address(symbol, args)                                                  \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  addr = opaque(addr);                                                                           \
  if (__builtin_expect(next != nullptr && (addr == nullptr || addr->sa_family != AF_UNIX), 1)) { \
    return next args;                                                                            \
  }                                                                                              \
  return unix_address(original_##symbol, #symbol, addr, len,                                     \
                      [=](auto next, const sockaddr *addr, socklen_t len) { return next args; });

// sendmsg: a message addressed (msg_name) to an AF_UNIX path goes on as a
// copy of its header with the address mapped; the rest of it, data and
// control messages, is the caller's own. Any other goes straight on.
#define QUOLLEX_ROAD_unix_message(symbol, args)                                                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                             \
  msg = opaque(msg);                                                                               \
  if (__builtin_expect(                                                                            \
          next != nullptr && (msg == nullptr || msg->msg_name == nullptr ||                        \
                              msg->msg_namelen < sizeof(sa_family_t) ||                            \
                              static_cast<const sockaddr *>(msg->msg_name)->sa_family != AF_UNIX), \
          1)) {                                                                                    \
    return next args;                                                                              \
  }                                                                                                \
  return unix_address(original_##symbol, #symbol, static_cast<const sockaddr *>(msg->msg_name),    \
                      msg->msg_namelen, [=](auto next, const sockaddr *addr, socklen_t len) {      \
                        if (addr == msg->msg_name) {                                               \
                          return next args;                                                        \
                        }                                                                          \
                        msghdr mapped = *msg;                                                      \
                        mapped.msg_name = const_cast<sockaddr *>(addr);                            \
                        mapped.msg_namelen = len;                                                  \
                        return next(fd, &mapped, flags);                                           \
                      });

// The C library's headers name the parameters with reserved names; these say
// what each one is.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
#define QUOLLEX_CALL(symbol, road, params, args)                                            \
  extern "C" QUOLLEX_EXPORT auto symbol params noexcept(nothrow<QUOLLEX_CALL_TYPE(symbol)>) \
      ->result_of<QUOLLEX_CALL_TYPE(symbol)> {                                              \
    QUOLLEX_ROAD_##road(symbol, args)                                                       \
  }
// readdir_r and readdir64_r are deprecated, and still called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "calls.def"
#pragma GCC diagnostic pop
#undef QUOLLEX_CALL
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
