// quollex files library: what the library knows of the process.
//
// Relative paths start from /dev/shm itself when the working directory, or a
// descriptor of the directory, is /dev/shm; directory streams of /dev/shm
// show the sandbox's view. A process learns that it may hold such a
// directory only from its own calls: the working directory is looked at
// after chdir and fchdir (and once, at the first relative path, for one
// inherited), a descriptor when an open of /dev/shm itself, or of a relative
// name that may be it ("shm", "." or ".."), gives one, and a stream when
// opendir or fdopendir gives one of /dev/shm. Until then a relative path
// costs one load. All of that state lives here.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <atomic>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "walk.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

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

// With `same_fs`: whether the directory lies on /dev/shm's file system.
bool is_shm(int dirfd, const char *path, bool *same_fs = nullptr) {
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
  const bool dev = known == 1 && id.dev == shm_dev.load(std::memory_order_relaxed);
  if (same_fs != nullptr) {
    *same_fs = dev;
  }
  return dev && id.ino == shm_ino.load(std::memory_order_relaxed);
}

bool descriptor_is_shm(int fd) { return is_shm(fd, ""); }

// Looks at the working directory (after chdir and fchdir, and at the first
// relative path). Outside a sandbox nothing is looked at.
// Whether the working directory lies on /dev/shm's file system (/dev/shm
// or below it), inside a sandbox: the names getcwd and realpath give back
// may then be the sandbox's.
std::atomic<bool> cwd_on_shm_fs{false};

void note_cwd(const environment &env) {
  bool same_fs = false;
  const bool shm = env.snapname != nullptr && is_shm(AT_FDCWD, ".", &same_fs);
  cwd_on_shm_fs.store(env.snapname != nullptr && same_fs, std::memory_order_relaxed);
  if (shm) {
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

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
