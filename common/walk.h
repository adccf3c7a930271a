// quollex files library: the walk of a path and its verdict.
//
// Where an absolute path ends below /dev/shm, what becomes of each component
// the walk reaches right below it, and the mapped path, written where the
// caller says.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses, and of the loader of statically linked programs (loader/); everything
// here has internal linkage.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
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

// What becomes of one component right below /dev/shm.
enum class component { as_is, mapped, mapped_sem, too_long };

// A name of the sandbox's that the program spelled itself (view.h).
void note_sandbox_spelling(const char *name, size_t n, const environment &env);

// Inline: every mapped path passes here. Only a name that starts with 's'
// ("snap." or "sem.") can be the sandbox's already, or a semaphore's file.
inline __attribute__((always_inline)) component decide(const char *name, size_t n,
                                                       const environment &env) {
  // A sandbox name too long to be kept names no file that fits.
  const bool long_sandbox = env.snap_len > NAME_MAX;
  bool sem = false;
  if (name[0] == 's') {
    sem = n >= 4 && memcmp(name, "sem.", 4) == 0;
    if (!long_sandbox &&
        (starts_sandbox(name, n, env) || (sem && starts_sandbox(name + 4, n - 4, env)))) {
      note_sandbox_spelling(name, n, env);
      return component::as_is;  // already the sandbox's
    }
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

// The room a mapping is written in, on the stack of the frame that makes it
// (QUOLLEX_ROOM): the path with one sandbox prefix, which is what nearly
// every mapped path needs. While the walk goes on it holds the places of
// the second and later prefixes, one 32-bit offset each: every prefix after
// the first follows a ".." and a component of its own, at least five bytes
// of the path, so their offsets always fit in it. A path that would not
// fit in PATH_MAX with one prefix gets no room: mapped, it is too long.
struct mapping_room {
  char *at = nullptr;
  size_t size = 0;
  size_t length = 0;  // of the path
};

constexpr size_t prefix_length(const environment &env) { return 5 + env.snap_len + 1; }

// The room a path of `length` bytes needs (QUOLLEX_ROOM makes it).
inline mapping_room measure_room(size_t length, const environment &env) {
  mapping_room r;
  r.length = length;
  if (env.snapname != nullptr && env.snap_len <= NAME_MAX &&
      r.length + 1 + prefix_length(env) <= PATH_MAX) {
    r.size = r.length + 1 + prefix_length(env);
  }
  return r;
}

// NOLINTBEGIN(bugprone-macro-parentheses): `name` names the variable made.
#define QUOLLEX_ROOM_OF(name, length, env)       \
  mapping_room name = measure_room(length, env); \
  name.at = static_cast<char *>(__builtin_alloca(name.size))
#define QUOLLEX_ROOM(name, path, env) QUOLLEX_ROOM_OF(name, strlen(path), env)
// NOLINTEND(bugprone-macro-parentheses)

// What the walk of a path found.
struct walked {
  below_shm where{};      // where.first null: the path does not end below /dev/shm
  bool itself = false;    // the path ends at /dev/shm itself
  bool below = false;     // a component was reached right below /dev/shm
  bool too_long = false;  // one of those cannot be mapped
  bool plain = false;     // the path starts with "/dev/shm/"
  size_t marks = 0;       // the sandbox prefixes the mapped path takes
  size_t first_mark = 0;  // where the first goes; the others are in the room
};

// Starts with "/dev/shm/", the way most paths below it are written.
constexpr const char shm_dir[] = "/dev/shm/";
constexpr size_t shm_dir_len = sizeof shm_dir - 1;

// Whether the eight bytes at `p` hold a '/'.
inline bool slash_in_word(const char *p) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t highs = 0x8080808080808080;
  uint64_t v = 0;
  memcpy(&v, p, sizeof v);
  v ^= ones * '/';  // a '/' is now a zero byte
  return ((v - ones) & ~v & highs) != 0;
}

// The end of the component at `p`: the next '/', or `end`. A short one
// (most are) is looked at eight bytes at a time, then byte by byte; what
// is longer than 16 bytes is left to memchr.
inline const char *component_end(const char *p, const char *end) {
  if (end - p >= 8 && !slash_in_word(p)) {
    p += 8;
    if (end - p >= 8 && !slash_in_word(p)) {
      p += 8;
      if (end - p >= 8) {
        const void *slash = memchr(p, '/', static_cast<size_t>(end - p));
        return slash != nullptr ? static_cast<const char *>(slash) : end;
      }
    }
  }
  while (p != end && *p != '/') {
    ++p;
  }
  return p;
}

// Eight bytes of a path, in memory order.
inline uint64_t word_at(const char *p) {
  uint64_t v = 0;
  memcpy(&v, p, sizeof v);
  return v;
}

// The bytes of `v` that are `c`: the high bit of each such byte set, and no
// other bit (no borrow crosses from one byte into the next).
inline uint64_t bytes_equal(uint64_t v, unsigned char c) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t lows = 0x7f7f7f7f7f7f7f7f;
  v ^= ones * c;
  return ~(((v & lows) + lows) | v | lows);
}

// Where in memory order the first byte of such a mask (not zero) lies, and
// the mask without its first `d` bytes (d from 1 to 7).
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline size_t first_byte(uint64_t m) { return static_cast<size_t>(__builtin_ctzll(m)) / 8; }
inline uint64_t without_first(uint64_t m, size_t d) { return m & (~uint64_t{0} << (8 * d)); }
#else
inline size_t first_byte(uint64_t m) { return static_cast<size_t>(__builtin_clzll(m)) / 8; }
inline uint64_t without_first(uint64_t m, size_t d) { return m & (~uint64_t{0} >> (8 * d)); }
#endif

// The next '/' from `p` on, or `end`, eight bytes at a time; the last
// bytes are read in the word that ends at `end`, which must lie at least
// eight bytes past the start of the path.
inline const char *next_slash(const char *p, const char *end) {
  while (end - p >= 8) {
    const uint64_t m = bytes_equal(word_at(p), '/');
    if (m != 0) {
      return p + first_byte(m);
    }
    p += 8;
  }
  if (p == end) {
    return end;
  }
  const char *const last = end - 8;
  const uint64_t m = without_first(bytes_equal(word_at(last), '/'), static_cast<size_t>(p - last));
  return m != 0 ? last + first_byte(m) : end;
}

// The walk of the commonest path below /dev/shm: "/dev/shm/", a name and
// what follows it, where no component starts with '.' (so none is "." or
// ".."). Its one component right below /dev/shm is that name, and nothing
// after it climbs back. `path` (`length` bytes) starts with "/dev/shm/";
// false when it is not of that shape, and needs the whole walk.
inline __attribute__((always_inline)) bool quick_walk(const char *path, size_t length,
                                                      const environment *env, walked *w) {
  if (length <= shm_dir_len || path[shm_dir_len] == '/') {
    return false;
  }
  // A '/' that a '.' follows, looked for eight places at a time from the
  // slash after "shm"; the last words end at the terminator. "/dev/shm"
  // holds no such pair, so a word reaching back into it finds none there.
  const char *const end = path + length;
  const char *k = path + shm_dir_len - 1;
  for (;;) {
    if (end - k < 9) {
      k = end - 9;
    }
    if ((bytes_equal(word_at(k), '/') & bytes_equal(word_at(k + 1), '.')) != 0) {
      return false;
    }
    if (end - k <= 9) {
      break;
    }
    k += 8;
  }
  const char *const first = path + shm_dir_len;
  const char *const rest = next_slash(first, end);
  const auto n = static_cast<size_t>(rest - first);
  w->plain = true;
  w->below = true;
  const component verdict = env != nullptr ? decide(first, n, *env) : component::as_is;
  if (verdict == component::too_long) {
    w->too_long = true;
    return true;
  }
  if (verdict != component::as_is) {
    w->marks = 1;
    w->first_mark = shm_dir_len + (verdict == component::mapped_sem ? 4 : 0);
  }
  w->where = {first, n, rest, static_cast<size_t>(end - rest)};
  return true;
}

// Whether the path (r.length bytes) starts with "/dev/shm/", the way most
// paths below it are written.
inline bool plain_shm_path(const char *path, const mapping_room &r) {
  return r.length >= shm_dir_len && memcmp(path, shm_dir, shm_dir_len) == 0;
}

// The walk: `path` (r.length bytes; `plain`: plain_shm_path()) by name, as
// the kernel walks it. Repeated slashes and
// "." leave the place as it is, ".." takes back the component before it (at
// the root it stays there). With `env`, every component that the walk
// reaches right below /dev/shm is decided on, and the places of the
// sandbox's prefixes are kept (the second and later ones in `r`); without,
// only where the path goes is found. A component that cannot be mapped ends
// the walk.
inline __attribute__((always_inline)) walked walk(const char *path, const environment *env,
                                                  const mapping_room &r, bool plain) {
  walked w;
  if (plain && quick_walk(path, r.length, env, &w)) {
    return w;
  }
  size_t depth = 0;
  bool dev = false;  // the component at depth 0 is "dev"
  bool shm = false;  // the component at depth 1 is "shm"
  const char *first = nullptr;
  size_t first_len = 0;
  const char *p = path;
  const char *const end = path + r.length;
  if (plain) {
    p += shm_dir_len;  // where "/", "dev", "/", "shm", "/" lead
    depth = 2;
    dev = shm = true;
    w.plain = true;
  }
  for (;;) {
    while (*p == '/') {
      ++p;
    }
    if (p == end) {
      break;
    }
    const char *start = p;
    p = component_end(p, end);
    const auto n = static_cast<size_t>(p - start);
    if (start[0] == '.' && (n == 1 || (n == 2 && start[1] == '.'))) {
      if (n == 2 && depth > 0) {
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
      if (dev && shm) {
        w.below = true;
        const component verdict = env != nullptr ? decide(start, n, *env) : component::as_is;
        if (verdict == component::too_long) {
          w.too_long = true;
          return w;
        }
        if (verdict != component::as_is) {
          const auto mark =
              static_cast<size_t>(start - path) + (verdict == component::mapped_sem ? 4 : 0);
          if (w.marks == 0) {
            w.first_mark = mark;
          } else if (w.marks * sizeof(uint32_t) <= r.size) {
            const auto offset = static_cast<uint32_t>(mark);
            memcpy(r.at + (w.marks - 1) * sizeof offset, &offset, sizeof offset);
          }
          ++w.marks;
        }
      }
    }
    ++depth;
  }
  w.itself = depth == 2 && dev && shm;
  if (depth >= 3 && dev && shm) {
    w.where.first = first;
    w.where.first_len = first_len;
    w.where.rest = first + first_len;
    w.where.rest_len = static_cast<size_t>(p - w.where.rest);
  }
  return w;
}

// Where a path ends below /dev/shm, and whether it is /dev/shm itself: the
// walk without a sandbox's decisions.
bool locate(const char *path, below_shm *where, bool *itself = nullptr) {
  mapping_room r;
  r.length = strlen(path);
  const walked w = walk(path, nullptr, r, plain_shm_path(path, r));
  if (itself != nullptr) {
    *itself = w.itself;
  }
  if (w.where.first == nullptr) {
    return false;
  }
  *where = w.where;
  return true;
}

// What becomes of one path, and its mapping.
struct judgement {
  enum : unsigned char { as_is, mapped, refused } verdict = as_is;
  uint32_t marks = 0;          // the sandbox prefixes of a mapped path
  const char *path = nullptr;  // as judged
  below_shm where{};           // where it ends below /dev/shm, if it does
  // The judge's room: a mapped path that takes one prefix, written there;
  // else the places of the second and later prefixes.
  char *room = nullptr;
  uint32_t size = 0;  // of the mapped path, its terminator included
  uint32_t first_mark = 0;
};

// Copies n bytes: up to 16 (a sandbox name, the rest of most paths) in two
// overlapping moves or fewer, more by memcpy.
inline __attribute__((always_inline)) void copy_bytes(char *out, const char *from, size_t n) {
  if (n >= 8 && n <= 16) {
    const uint64_t head = word_at(from);
    const uint64_t tail = word_at(from + n - 8);
    memcpy(out, &head, sizeof head);
    memcpy(out + n - 8, &tail, sizeof tail);
  } else if (n >= 4 && n < 8) {
    uint32_t head = 0;
    uint32_t tail = 0;
    memcpy(&head, from, sizeof head);
    memcpy(&tail, from + n - 4, sizeof tail);
    memcpy(out, &head, sizeof head);
    memcpy(out + n - 4, &tail, sizeof tail);
  } else {
    memcpy(out, from, n);
  }
}

// Writes the sandbox's prefix at `out`; returns where the next piece goes.
inline __attribute__((always_inline)) char *prefix_at(char *out, const environment &env) {
  constexpr char snap[] = {'s', 'n', 'a', 'p', '.'};
  memcpy(out, snap, sizeof snap);
  copy_bytes(out + 5, env.snapname, env.snap_len);
  out[5 + env.snap_len] = '.';
  return out + prefix_length(env);
}

// Writes n bytes of the path, then the prefix.
inline __attribute__((always_inline)) char *piece_and_prefix(char *out, const char *from, size_t n,
                                                             const environment &env) {
  memcpy(out, from, n);
  return prefix_at(out + n, env);
}

// Writes the mapped path into `out`, of j.size bytes: the path as the
// caller wrote it, the sandbox's prefix at the places the walk kept.
void write_pieces(const judgement &j, const environment &env, char *out) {
  size_t from = 0;
  char *at = out;
  for (size_t i = 0; i < j.marks; ++i) {
    size_t mark = j.first_mark;
    if (i > 0) {
      uint32_t offset = 0;
      memcpy(&offset, j.room + (i - 1) * sizeof offset, sizeof offset);
      mark = offset;
    }
    at = piece_and_prefix(at, j.path + from, mark - from, env);
    from = mark;
  }
  memcpy(at, j.path + from, j.size - static_cast<size_t>(at - out));
}

// Judges a path in one walk; writes the call's debug lines. A path that
// maybe_shm() turns away stays as it is. `r` is the room QUOLLEX_ROOM
// made for the path; a path that takes one prefix is written there now.
judgement judge(const char *call, const char *path, const environment &env, const mapping_room &r,
                bool *itself = nullptr) {
  judgement j;
  j.path = path;
  const bool plain = plain_shm_path(path, r);
  if (!plain && !maybe_shm(path)) {
    return j;
  }
  const bool inside = env.snapname != nullptr;
  // Without a sandbox nothing is mapped; the walk only tells whether the
  // path concerns /dev/shm, for the debug lines.
  const walked w = walk(path, inside ? &env : nullptr, r, plain);
  j.where = w.where;
  if (itself != nullptr) {
    *itself = w.itself;
  }
  if (!w.below) {
    return j;  // /dev/shm itself, or not below it
  }
  if (env.debug) {
    say(call, "()");
    say("requested path: ", path);
  }
  if (!inside) {
    if (env.debug) {
      say(no_sandbox_line);
    }
    return j;
  }
  j.verdict = judgement::refused;
  if (w.too_long) {
    errno = ENAMETOOLONG;
    return j;
  }
  // A '/' in the sandbox name would put the file in another directory.
  if (env.snap_slash) {
    if (env.debug) {
      say("refused: the sandbox name holds a '/': ", env.snapname);
    }
    errno = EINVAL;
    return j;
  }
  if (w.marks == 0) {
    j.verdict = judgement::as_is;  // every component stays as it is
    return j;
  }
  const size_t size = r.length + 1 + w.marks * prefix_length(env);
  // The room keeps the places of every prefix of a path that fits.
  if (size > PATH_MAX || (w.marks - 1) * sizeof(uint32_t) > r.size) {
    errno = ENAMETOOLONG;
    return j;
  }
  j.size = static_cast<uint32_t>(size);
  j.room = r.at;
  j.marks = static_cast<uint32_t>(w.marks);
  j.first_mark = static_cast<uint32_t>(w.first_mark);
  j.verdict = judgement::mapped;
  if (w.marks == 1) {
    // The room is the size of the path with one prefix. Most such paths
    // start with "/dev/shm/" and take it right there.
    char *rest = nullptr;
    if (w.plain && w.first_mark == shm_dir_len) {
      memcpy(r.at, shm_dir, shm_dir_len);
      rest = prefix_at(r.at + shm_dir_len, env);
    } else {
      rest = piece_and_prefix(r.at, path, w.first_mark, env);
    }
    copy_bytes(rest, path + w.first_mark, r.length - w.first_mark + 1);
  }
  return j;
}

// Any path.
judgement judge_any(const char *call, const char *path, const environment &env,
                    const mapping_room &r) {
  return judge(call, path, env, r);
}

// The mapped path in `out`, of j.size bytes: QUOLLEX_MAPPING(j) or a buffer
// of the caller's.
inline __attribute__((always_inline)) void write_mapped(const judgement &j, const environment &env,
                                                        char *out) {
  if (j.marks != 1) {
    write_pieces(j, env, out);
  } else if (out != j.room) {
    memcpy(out, j.room, j.size);
  }
}

// The same, with the call's debug line.
inline __attribute__((always_inline)) void write_mapping(const judgement &j, const environment &env,
                                                         char *out) {
  write_mapped(j, env, out);
  if (env.debug) {
    say("rewritten path: ", out);
  }
}

// The mapped path's buffer: where the judge wrote it, or one as big as it
// needs on the stack of the frame that calls this.
#define QUOLLEX_MAPPING(j) \
  ((j).marks == 1 ? (j).room : static_cast<char *>(__builtin_alloca((j).size)))

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
