// quollex files library: the sandbox's view of /dev/shm.
//
// Names directly in /dev/shm, as the program inside the sandbox sees them:
// in listings, and in the paths the C library makes.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <cstdint>
#include <type_traits>

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include "relative.h"
#include "view-of.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// Paths whose links the kernel makes itself (/proc/<pid>/fd/<n>,
// /proc/self/cwd, /dev/fd/<n>): their texts name files as they are, in the
// sandbox's spelling. Inline: every readlink and realpath passes here.
inline __attribute__((always_inline)) bool kernel_link(const char *path) {
  return path != nullptr && path[0] == '/' &&
         ((path[1] == 'p' && memcmp(path, "/proc/", 6) == 0) ||
          (path[1] == 'd' && memcmp(path, "/dev/fd/", 8) == 0));
}

// Whether the C library's resolution of `path` (realpath) may end below
// /dev/shm: a path worth a look, a link of the kernel's, or a relative path
// while the working directory lies on /dev/shm's file system.
inline __attribute__((always_inline)) bool may_resolve_into_shm(const char *path) {
  return worth_a_look(path) || kernel_link(path) ||
         (path != nullptr && path[0] != '/' &&
          (relative_state.load(std::memory_order_relaxed) & cwd_on_shm_fs) != 0);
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
    QUOLLEX_ROOM(room, judged, env);
    j = judge(call, judged, env, room, &itself);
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
  // A pattern on the sandbox's names spells them as a name does.
  below_shm where{};
  if (maybe_shm(pattern) && locate(pattern, &where) &&
      (starts_sandbox(where.first, where.first_len, env) ||
       (where.first_len > 4 && memcmp(where.first, "sem.", 4) == 0 &&
        starts_sandbox(where.first + 4, where.first_len - 4, env)))) {
    note_sandbox_spelling(where.first, where.first_len, env);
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
  return go(next, flags | GLOB_ALTDIRFUNC);
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
