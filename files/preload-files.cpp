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

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entry-points.h"
#include "quollex-preload.h"

namespace {

// Next definitions, one slot per call of the table.
#define QUOLLEX_CALL(symbol, road, params, args) \
  std::atomic<QUOLLEX_CALL_TYPE(symbol)> original_##symbol{nullptr};
#include "calls.def"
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
  size_t size = 0;  // of the mapped path, its terminator included
};

// Judges a path for which maybe_shm() holds; writes the call's debug lines.
judgement judge(const char *call, const char *path, const environment &env) {
  judgement j;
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

// Writes the mapped path into `out`, of j.size bytes.
void write_mapping(const judgement &j, const environment &env, const char *path, char *out) {
  walk(path, env, out, j.size);
}

// The mapped path's buffer, on the stack of the frame that calls it: as big
// as the path needs.
#define QUOLLEX_MAPPING(j) (static_cast<char *>(__builtin_alloca((j).size)))

// The road of a call with one path, once maybe_shm() has said it may concern
// /dev/shm: `go` is called with the path that reaches the next definition.
// Out of line, so that the common road carries no frame of it.
template <typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> one_path(std::atomic<Fn> &slot, const char *call,
                                                 const char *path, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failure<result_of<Fn>>();
  }
  if (!maybe_shm(path)) {
    return go(next, path);
  }
  const environment env = settings();
  const judgement j = judge(call, path, env);
  if (j.verdict == judgement::as_is) {
    return go(next, path);
  }
  if (j.verdict == judgement::refused) {
    return failure<result_of<Fn>>();
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, path, mapped);
  if (env.debug) {
    say("rewritten path: ", mapped);
  }
  return go(next, static_cast<const char *>(mapped));
}

// The same for a call with two paths (rename, link), either of which may
// concern /dev/shm.
template <typename Fn, typename Go>
__attribute__((noinline)) int two_paths(std::atomic<Fn> &slot, const char *call, const char *from,
                                        const char *to, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  if (!maybe_shm(from) && !maybe_shm(to)) {
    return go(next, from, to);
  }
  const environment env = settings();
  judgement jf;
  judgement jt;
  if (maybe_shm(from)) {
    jf = judge(call, from, env);
    if (jf.verdict == judgement::refused) {
      return -1;
    }
  }
  if (maybe_shm(to)) {
    jt = judge(call, to, env);
    if (jt.verdict == judgement::refused) {
      return -1;
    }
  }
  const char *final_from = from;
  const char *final_to = to;
  if (jf.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(jf);
    write_mapping(jf, env, from, mapped);
    if (env.debug) {
      say("rewritten path: ", mapped);
    }
    final_from = mapped;
  }
  if (jt.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(jt);
    write_mapping(jt, env, to, mapped);
    if (env.debug) {
      say("rewritten path: ", mapped);
    }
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
  if (!maybe_shm(tmpl)) {
    return go(next, tmpl);
  }
  const environment env = settings();
  const judgement j = judge(call, tmpl, env);
  if (j.verdict == judgement::as_is) {
    return go(next, tmpl);
  }
  if (j.verdict == judgement::refused) {
    return failure<result>();
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, tmpl, mapped);
  if (env.debug) {
    say("rewritten path: ", mapped);
  }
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
#define QUOLLEX_ROAD_path(symbol, args)                                \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !maybe_shm(path), 1)) {      \
    return next args;                                                  \
  }                                                                    \
  return one_path(original_##symbol, #symbol, path,                    \
                  [=](auto next, const char *path) { return next args; });

#define QUOLLEX_ROAD_at_path(symbol, args) QUOLLEX_ROAD_path(symbol, args)

#define QUOLLEX_ROAD_open(symbol, args) \
  mode_t mode = 0;                      \
  if (needs_mode(oflag)) {              \
    va_list ap;                         \
    va_start(ap, oflag);                \
    mode = va_arg(ap, mode_t);          \
    va_end(ap);                         \
  }                                     \
  QUOLLEX_ROAD_path(symbol, args)

#define QUOLLEX_ROAD_at_open(symbol, args) QUOLLEX_ROAD_open(symbol, args)

#define QUOLLEX_ROAD_two_paths(symbol, args)                                        \
  const auto next = original_##symbol.load(std::memory_order_relaxed);              \
  from = opaque(from);                                                              \
  to = opaque(to);                                                                  \
  if (__builtin_expect(next != nullptr && !maybe_shm(from) && !maybe_shm(to), 1)) { \
    return next args;                                                               \
  }                                                                                 \
  return two_paths(original_##symbol, #symbol, from, to,                            \
                   [=](auto next, const char *from, const char *to) { return next args; });

#define QUOLLEX_ROAD_at_two_paths(symbol, args) QUOLLEX_ROAD_two_paths(symbol, args)

#define QUOLLEX_ROAD_temp_file_suffix(symbol, args)                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  tmpl = opaque(tmpl);                                                 \
  if (__builtin_expect(next != nullptr && !maybe_shm(tmpl), 1)) {      \
    return next args;                                                  \
  }                                                                    \
  return from_template(original_##symbol, #symbol, tmpl, suffix_len,   \
                       [=](auto next, char *tmpl) { return next args; });

#define QUOLLEX_ROAD_temp_file(symbol, args) \
  constexpr int suffix_len = 0;              \
  QUOLLEX_ROAD_temp_file_suffix(symbol, args)

#define QUOLLEX_ROAD_temp_dir(symbol, args) QUOLLEX_ROAD_temp_file(symbol, args)

// The C library's headers name the parameters with reserved names; these say
// what each one is.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
#define QUOLLEX_CALL(symbol, road, params, args)                                            \
  extern "C" QUOLLEX_EXPORT auto symbol params noexcept(nothrow<QUOLLEX_CALL_TYPE(symbol)>) \
      ->result_of<QUOLLEX_CALL_TYPE(symbol)> {                                              \
    QUOLLEX_ROAD_##road(symbol, args)                                                       \
  }
#include "calls.def"
#undef QUOLLEX_CALL
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
