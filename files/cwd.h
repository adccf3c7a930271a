// quollex files library: the working directory as the program sees it.
//
// getcwd and get_current_dir_name give back the kernel's name of the
// working directory; below a name of the sandbox's in /dev/shm that is
// /dev/shm/snap.<sandbox>.d, which the program knows as /dev/shm/d.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

#include "view.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// Whether the working directory may lie on /dev/shm's file system: not
// looked at yet, or looked at and found there. Inline: every getcwd passes
// here.
inline __attribute__((always_inline)) bool cwd_may_be_in_shm() {
  return (relative_state.load(std::memory_order_relaxed) & (cwd_unknown | cwd_on_shm_fs)) != 0;
}

// The road of getcwd and its family: `go` calls the next definition with
// the caller's arguments (`buf` of `size` bytes, or none: the C library
// allocates). A buffer too small for the kernel's name may still hold the
// program's: the kernel is asked again into one of the library's own, no
// bigger than the two names' difference more.
template <typename Fn, typename Go>
__attribute__((noinline)) char *working_directory(std::atomic<Fn> &slot, const char *call,
                                                  char *buf, size_t size, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return nullptr;
  }
  const environment env = settings();
  if ((cwd_where(env) & cwd_on_shm_fs) == 0) {
    return go(next);
  }
  const int saved = errno;
  char *const r = go(next);
  if (r != nullptr) {
    in_callers_spelling(r);
    return r;
  }
  if (errno != ERANGE || buf == nullptr || size == 0) {
    return r;
  }
  const size_t room = std::min<size_t>(size + 5 + env.snap_len + 1, PATH_MAX);
  char *whole = static_cast<char *>(__builtin_alloca(room));
  if (syscall(SYS_getcwd, whole, room) < 0) {
    errno = ERANGE;
    return nullptr;
  }
  in_callers_spelling(whole);
  const size_t n = strlen(whole);
  if (n >= size) {
    errno = ERANGE;
    return nullptr;
  }
  memcpy(buf, whole, n + 1);
  errno = saved;
  return buf;
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
