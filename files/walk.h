// quollex files library: the walk of a path and its verdict.
//
// Where an absolute path ends below /dev/shm, what becomes of each component
// the walk reaches right below it, and the mapped path, written where the
// caller says.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>

#include <sys/types.h>

#include "quollex-preload.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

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

// A name of the sandbox's that the program spelled itself (view.h).
void note_sandbox_spelling(const char *name, size_t n, const environment &env);

component decide(const char *name, size_t n, const environment &env) {
  // A sandbox name too long to be kept names no file that fits.
  const bool long_sandbox = env.snap_len > NAME_MAX;
  const bool sem = n >= 4 && memcmp(name, "sem.", 4) == 0;
  if (!long_sandbox &&
      (starts_sandbox(name, n, env) || (sem && starts_sandbox(name + 4, n - 4, env)))) {
    note_sandbox_spelling(name, n, env);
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

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
