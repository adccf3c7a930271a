// quollex files library: inotify events on /dev/shm itself.
//
// A watch on /dev/shm reports the names of the entries it sees as they are:
// snap.<sandbox>.ready for the file the program made as ready, and every
// other sandbox's names. Its events get the view's rule (view.h): the
// program's names in its spelling, nobody else's.
//
// The watches are noted in a fixed table, lock-free, when
// inotify_add_watch gives one on /dev/shm inside a sandbox; while the table
// is empty a read costs one load more. A noted descriptor is read as an
// inotify descriptor only while the kernel still says it is one, so that a
// descriptor closed and reused for something else is read as it is; a new
// inotify descriptor of the same number forgets the old one's watches, and
// a watch's IN_IGNORED event forgets it. Out of reach: a descriptor
// inherited across exec, a copy made with dup, more than 16 watches at once.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "view.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// A watch, as the descriptor in the high half and the watch in the low
// half (a watch is never 0, so neither is a slot in use).
constexpr size_t watch_slots = 16;
std::atomic<uint64_t> shm_watches[watch_slots];
std::atomic<int> shm_watches_held{0};

constexpr uint64_t watch_key(int fd, int wd) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32) | static_cast<uint32_t>(wd);
}

bool watching_shm(int fd, int wd) {
  const uint64_t key = watch_key(fd, wd);
  return std::any_of(std::begin(shm_watches), std::end(shm_watches),
                     [key](const std::atomic<uint64_t> &slot) {
                       return slot.load(std::memory_order_relaxed) == key;
                     });
}

bool holds_watches(int fd) {
  return std::any_of(std::begin(shm_watches), std::end(shm_watches),
                     [fd](const std::atomic<uint64_t> &slot) {
                       const uint64_t v = slot.load(std::memory_order_relaxed);
                       return v != 0 && static_cast<int>(v >> 32) == fd;
                     });
}

// Forgets one watch, or with `wd` 0 every watch of `fd`.
void forget_watches(int fd, int wd) {
  for (auto &slot : shm_watches) {
    uint64_t v = slot.load(std::memory_order_relaxed);
    if (v != 0 && static_cast<int>(v >> 32) == fd &&
        (wd == 0 || static_cast<uint32_t>(v) == static_cast<uint32_t>(wd)) &&
        slot.compare_exchange_strong(v, 0, std::memory_order_relaxed)) {
      shm_watches_held.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

// After inotify_add_watch gave `wd` for `path` (as handed on): notes a
// watch on /dev/shm itself inside a sandbox.
void note_watch(int fd, int wd, const char *path) {
  if (wd < 0 || settings().snapname == nullptr || watching_shm(fd, wd) || !is_shm(AT_FDCWD, path)) {
    return;
  }
  const uint64_t key = watch_key(fd, wd);
  for (auto &slot : shm_watches) {
    uint64_t expected = 0;
    if (slot.compare_exchange_strong(expected, key, std::memory_order_relaxed)) {
      shm_watches_held.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

template <typename Fn, typename Go>
__attribute__((noinline)) int new_inotify(std::atomic<Fn> &slot, const char *call, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  const int fd = go(next);
  if (fd >= 0) {
    forget_watches(fd, 0);
  }
  return fd;
}

// Whether the kernel says `fd` is an inotify descriptor.
bool is_inotify(int fd) {
  constexpr char dir[] = "/proc/self/fd/";
  char link[sizeof dir + 10];
  char digits[10];
  size_t k = 0;
  for (auto v = static_cast<unsigned>(fd); k == 0 || v != 0; v /= 10) {
    digits[k++] = static_cast<char>('0' + v % 10);
  }
  memcpy(link, dir, sizeof dir - 1);
  for (size_t i = 0; i < k; ++i) {
    link[sizeof dir - 1 + i] = digits[k - 1 - i];
  }
  link[sizeof dir - 1 + k] = '\0';
  char text[sizeof "anon_inode:inotify"];
  const int saved = errno;
  const long n = syscall(SYS_readlinkat, AT_FDCWD, link, text, sizeof text);
  errno = saved;
  return n == static_cast<long>(sizeof text - 1) && memcmp(text, "anon_inode:inotify", n) == 0;
}

// Rewrites the n bytes of events read from `fd` in place: a name of a watch
// on /dev/shm as the view shows it, an event of a name it hides dropped.
// Returns the bytes left.
size_t events_in_view(int fd, char *buf, size_t n) {
  const environment env = settings();
  size_t at = 0;
  size_t out = 0;
  while (n - at >= sizeof(inotify_event)) {
    inotify_event e{};
    memcpy(&e, buf + at, sizeof e);
    const size_t whole = sizeof e + e.len;
    if (whole > n - at) {
      break;
    }
    bool keep = true;
    if (watching_shm(fd, e.wd)) {
      if ((e.mask & IN_IGNORED) != 0) {
        forget_watches(fd, e.wd);
      }
      char *name = buf + at + sizeof e;
      const size_t len = strnlen(name, e.len);
      size_t drop_at = 0;
      const size_t drop = len == 0 ? 0 : view_of(name, len, env, &drop_at);
      if (drop == hidden) {
        keep = false;
      } else if (drop != 0) {
        memmove(name + drop_at, name + drop_at + drop, len - drop_at - drop);
        memset(name + len - drop, 0, drop);
      }
    }
    if (keep) {
      memmove(buf + out, buf + at, whole);
      out += whole;
    }
    at += whole;
  }
  memmove(buf + out, buf + at, n - at);
  return out + (n - at);
}

// The road of read and __read_chk while a watch on /dev/shm is held: `go`
// reads with the caller's arguments. A read whose every event was somebody
// else's reads again (a descriptor that does not block says EAGAIN), never
// returning 0, which would say the end.
template <typename Fn, typename Go>
__attribute__((noinline)) ssize_t read_events(std::atomic<Fn> &slot, const char *call, int fd,
                                              void *buf, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  if (!holds_watches(fd) || !is_inotify(fd)) {
    return go(next);
  }
  for (;;) {
    const ssize_t r = go(next);
    if (r <= 0) {
      return r;
    }
    const size_t left = events_in_view(fd, static_cast<char *>(buf), static_cast<size_t>(r));
    if (left != 0) {
      return static_cast<ssize_t>(left);
    }
  }
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
