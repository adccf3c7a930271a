// quollex files library: what the library knows of the process.
//
// Relative paths start from /dev/shm itself when the working directory, or a
// descriptor of the directory, is /dev/shm; directory streams of /dev/shm
// show the sandbox's view. A process learns that it may hold such a
// directory only from its own calls: the working directory is looked at at
// the first relative path after it may have moved (at the start, after
// chdir and fchdir, inside and after the C library's walks that move it), a
// descriptor when an open of /dev/shm itself, or of a relative name that may
// be it ("shm", "." or ".."), gives one, and a stream when opendir or
// fdopendir gives one of /dev/shm. Until then a relative path costs one
// load. All of that state lives here, under one rule:
//
//   Every process and thread may mark the working directory unknown, and
//   may note that a descriptor of /dev/shm may be open: either only makes
//   a reader look again. A definite value (where the working directory is,
//   which directory /dev/shm is) is stored only by a process with memory of
//   its own; any other uses what it looked at for its own call and stores
//   nothing.
//
// A child that shares its parent's memory (vfork, posix_spawn, clone with
// CLONE_VM) has none: what it stores its parent would read as its own. The
// C library registers a robust futex list with the kernel for every
// process it starts, every fork child and every thread; the kernel drops the
// registration in every new child, so a child sharing memory that the C
// library did not make (vfork, posix_spawn, clone) has none, and that is
// what tells it (a fork child has memory of its own and takes the picture
// over at its first store). A process whose kernel says nothing of the list
// (an emulator, a filter) stores nothing and looks every time. A look that
// a move of the working directory overtook (another thread, a signal
// handler) is marked unknown again.
//
// The table of streams: a slot names a stream its process allocated and
// frees only through closedir, which empties the slot first; a child sharing
// memory that leaves a slot behind leaves its stream allocated too, so the
// slot never names another stream.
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
  cwd_unknown = 4,     // the working directory not looked at since it may have moved
  cwd_on_shm_fs = 8,   // the working directory lies on /dev/shm's file system
};
std::atomic<unsigned> relative_state{cwd_unknown};
// How often the working directory may have moved: a look that one overtook
// is not believed.
std::atomic<unsigned> cwd_moves{0};

// Whether this process may store a definite value (the rule above).
bool memory_of_its_own() {
  const int saved = errno;
  void *head = nullptr;
  size_t len = 0;
  const bool own = syscall(SYS_get_robust_list, 0, &head, &len) == 0 && head != nullptr;
  errno = saved;
  return own;
}

// After a call that may have moved the working directory.
void forget_cwd() {
  cwd_moves.fetch_add(1, std::memory_order_seq_cst);
  relative_state.fetch_or(cwd_unknown, std::memory_order_seq_cst);
}

// The C library's walks that move the working directory themselves (nftw
// with FTW_CHDIR): the caller's callback runs behind one that marks it
// unknown first (kept per thread for the walk's length, as scandir's
// filter), and it is unknown again after the walk.
template <typename Func>
thread_local Func walk_callback __attribute__((tls_model("initial-exec"))) = nullptr;

template <typename Func>
struct moved_callback;

template <typename... Args>
struct moved_callback<int (*)(Args...)> {
  static int call(Args... args) {
    forget_cwd();
    return walk_callback<int (*)(Args...)>(args...);
  }
};

// `walk` is called with the callback the walk is to make.
template <typename Func, typename Walk>
__attribute__((noinline)) int moving_walk(Func func, Walk walk) {
  const Func saved = walk_callback<Func>;
  walk_callback<Func> = func;
  const int r = walk(func == nullptr ? func : &moved_callback<Func>::call);
  walk_callback<Func> = saved;
  forget_cwd();
  return r;
}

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
  identity shm{};
  int known = shm_known.load(std::memory_order_acquire);
  if (known == 0) {
    known = identify(AT_FDCWD, "/dev/shm", &shm) ? 1 : 2;
    if (memory_of_its_own()) {
      shm_dev.store(shm.dev, std::memory_order_relaxed);
      shm_ino.store(shm.ino, std::memory_order_relaxed);
      shm_known.store(known, std::memory_order_release);
    }
  } else {
    shm.dev = shm_dev.load(std::memory_order_relaxed);
    shm.ino = shm_ino.load(std::memory_order_relaxed);
  }
  const bool dev = known == 1 && id.dev == shm.dev;
  if (same_fs != nullptr) {
    *same_fs = dev;
  }
  return dev && id.ino == shm.ino;
}

bool descriptor_is_shm(int fd) { return is_shm(fd, ""); }

// Where the working directory is (cwd_is_shm, cwd_on_shm_fs): as the
// picture says, or as a look finds it while it is unknown (stored by the rule
// above). Outside a sandbox it is nowhere, for every process, and nothing is
// looked at.
unsigned cwd_where(const environment &env) {
  constexpr unsigned where = cwd_is_shm | cwd_on_shm_fs;
  unsigned state = relative_state.load(std::memory_order_acquire);
  if ((state & cwd_unknown) == 0) {
    return state & where;
  }
  const unsigned moves = cwd_moves.load(std::memory_order_seq_cst);
  bool same_fs = false;
  const bool in = env.snapname != nullptr && is_shm(AT_FDCWD, ".", &same_fs);
  const unsigned seen =
      (in ? static_cast<unsigned>(cwd_is_shm) : 0U) |
      (env.snapname != nullptr && same_fs ? static_cast<unsigned>(cwd_on_shm_fs) : 0U);
  if (env.snapname != nullptr && !memory_of_its_own()) {
    return seen;
  }
  while ((state & cwd_unknown) != 0 &&
         !relative_state.compare_exchange_weak(state, (state & shm_descriptor) | seen,
                                               std::memory_order_seq_cst)) {
  }
  if (cwd_moves.load(std::memory_order_seq_cst) != moves) {
    relative_state.fetch_or(cwd_unknown, std::memory_order_seq_cst);
  }
  return seen;
}

// Whether the working directory is /dev/shm itself.
bool cwd_in_shm(const environment &env) { return (cwd_where(env) & cwd_is_shm) != 0; }

// Whether a relative path starts from /dev/shm itself. The working directory
// is looked at first whatever the path starts from, so that a process that
// stands outside /dev/shm and holds none of it goes back to the one load.
bool starts_in_shm(int dirfd, const environment &env) {
  const bool in = cwd_in_shm(env);
  if (env.snapname == nullptr) {
    return false;
  }
  if (dirfd == AT_FDCWD) {
    return in;
  }
  return (relative_state.load(std::memory_order_relaxed) & shm_descriptor) != 0 &&
         descriptor_is_shm(dirfd);
}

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
