// Values for the parameters that the lines of files/calls.def name, so that
// a call can be made from its line alone: `fn args` with the line's
// arguments, each one a local of this name. The path parameters take what
// the caller gives (QUOLLEX_CALL_ARGUMENTS' own parameters), and so do an
// open's and a stream's flags; the others are plain values a call on an
// existing file accepts (no flags, mode 0600, the caller's own user), and
// every argument a call only hands on (a buffer, a callback, an attribute's
// value, a handle) is `anything`: room nobody else uses, a function that
// does nothing, or a zero.
#pragma once

#include <cstddef>
#include <cstdio>
#include <type_traits>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "files/declarations.h"

namespace quollex::test {

alignas(16) inline unsigned char anything_room[4096];

// A function of any type that does nothing and returns zero (a callback the
// call wants, not null: its parameters are declared non-null).
template <typename F>
struct nothing_of;
template <typename R, typename... A>
struct nothing_of<R (*)(A...)> {
  static R call(A... /*unused*/) { return R{}; }
};

struct anything {
  template <typename T>
  operator T() const {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_pointer_v<T>) {
      if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
        return &nothing_of<T>::call;
      } else {
        return reinterpret_cast<T>(anything_room);
      }
    } else {
      return T{};
    }
  }
};

}  // namespace quollex::test

// The locals a line's arguments name: `path_` and `path2_` the paths (from
// and to for two), `dirfd_` and `dirfd2_` the descriptors they are
// relative to, `tmpl_` a template and `suffix_len_` its suffix's length,
// `oflag_` an open's flags and `modes_` a stream's (a call on an existing
// file that must not make one where there is none: O_RDONLY, "re").
#define QUOLLEX_CALL_ARGUMENTS(path_, path2_, dirfd_, dirfd2_, tmpl_, suffix_len_, oflag_, modes_) \
  [[maybe_unused]] const int dirfd = (dirfd_);                                                     \
  [[maybe_unused]] const int fromfd = (dirfd_);                                                    \
  [[maybe_unused]] const int tofd = (dirfd2_);                                                     \
  [[maybe_unused]] const int oflag = (oflag_);                                                     \
  [[maybe_unused]] const int flags = 0;                                                            \
  [[maybe_unused]] const int type = F_OK;                                                          \
  [[maybe_unused]] const int ver = quollex_stat_ver;                                               \
  [[maybe_unused]] const mode_t mode = 0600;                                                       \
  [[maybe_unused]] const char *path = (path_);                                                     \
  [[maybe_unused]] const char *from = (path_);                                                     \
  [[maybe_unused]] const char *to = (path2_);                                                      \
  [[maybe_unused]] char *tmpl = (tmpl_);                                                           \
  [[maybe_unused]] const int suffix_len = (suffix_len_);                                           \
  [[maybe_unused]] const char *modes = (modes_);                                                   \
  [[maybe_unused]] FILE *stream = nullptr;                                                         \
  [[maybe_unused]] const off_t length = 0;                                                         \
  [[maybe_unused]] const uid_t owner = getuid();                                                   \
  [[maybe_unused]] const gid_t group = getgid();                                                   \
  [[maybe_unused]] const unsigned int mask = 0;                                                    \
  [[maybe_unused]] const ::quollex::test::anything buf;                                            \
  [[maybe_unused]] const ::quollex::test::anything func;                                           \
  [[maybe_unused]] const ::quollex::test::anything list;                                           \
  [[maybe_unused]] const ::quollex::test::anything name;                                           \
  [[maybe_unused]] const ::quollex::test::anything times;                                          \
  [[maybe_unused]] const ::quollex::test::anything tvp;                                            \
  [[maybe_unused]] const ::quollex::test::anything value;                                          \
  [[maybe_unused]] const ::quollex::test::anything dev;                                            \
  [[maybe_unused]] const ::quollex::test::anything mount_id;                                       \
  [[maybe_unused]] const ::quollex::test::anything descriptors;                                    \
  [[maybe_unused]] const ::quollex::test::anything fanotify_fd;                                    \
  [[maybe_unused]] const ::quollex::test::anything fd;                                             \
  [[maybe_unused]] const ::quollex::test::anything id;                                             \
  [[maybe_unused]] const ::quollex::test::anything size;                                           \
  [[maybe_unused]] const ::quollex::test::anything handle;                                         \
  [[maybe_unused]] const ::quollex::test::anything actions;
