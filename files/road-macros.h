// quollex files library: the roads of calls.def, as bodies of the definitions
// that preload-files.cpp makes from it.
//
// Part of preload-files.cpp, which includes it once, after every room.
#pragma once

#include "cwd.h"
#include "events.h"
#include "links.h"
#include "roads.h"
#include "sockets.h"
#include "view.h"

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
#define QUOLLEX_ROAD_resolve(symbol, args)                                   \
  const auto next = original_##symbol.load(std::memory_order_relaxed);       \
  path = opaque(path);                                                       \
  if (__builtin_expect(next != nullptr && !may_resolve_into_shm(path), 1)) { \
    return next args;                                                        \
  }                                                                          \
  return one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,         \
                         [=](auto next, const char *path) {                  \
                           char *const resolved_path = next args;            \
                           in_callers_spelling(resolved_path);               \
                           return resolved_path;                             \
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

// readlink and family: the text comes back in the program's spelling, the
// texts of the kernel's own links too.
#define QUOLLEX_ROAD_READLINK(symbol, args, dirfd)                                         \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                     \
  path = opaque(path);                                                                     \
  if (__builtin_expect(next != nullptr && !worth_a_look(path) && !kernel_link(path), 1)) { \
    return next args;                                                                      \
  }                                                                                        \
  return read_link(original_##symbol, #symbol, dirfd, path, buf,                           \
                   [=](auto next, const char *path) { return next args; });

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

// lstat and its family: a symbolic link's size is that of the text readlink
// gives back. `nofollow` says whether the call looks at a link itself.
#define QUOLLEX_ROAD_LINK_STAT(symbol, args, dirfd, nofollow)                 \
  const auto next = original_##symbol.load(std::memory_order_relaxed);        \
  path = opaque(path);                                                        \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {          \
    return next args;                                                         \
  }                                                                           \
  const char *const callers_path = path;                                      \
  return one_path<false>(original_##symbol, #symbol, dirfd, path,             \
                         [=](auto next, const char *path) {                   \
                           const auto r = next args;                          \
                           if (r == 0 && (nofollow)) {                        \
                             shown_link_size(dirfd, callers_path, path, buf); \
                           }                                                  \
                           return r;                                          \
                         });

#define QUOLLEX_ROAD_link_stat(symbol, args) QUOLLEX_ROAD_LINK_STAT(symbol, args, AT_FDCWD, true)
#define QUOLLEX_ROAD_at_link_stat(symbol, args) \
  QUOLLEX_ROAD_LINK_STAT(symbol, args, dirfd, (flags & AT_SYMLINK_NOFOLLOW) != 0)

// inotify_add_watch: a watch on /dev/shm itself is noted, for its events.
#define QUOLLEX_ROAD_watch(symbol, args)                               \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,   \
                         [=](auto next, const char *path) {            \
                           const int wd = next args;                   \
                           note_watch(fd, wd, path);                   \
                           return wd;                                  \
                         });

// inotify_init, inotify_init1: a new descriptor has no watch of ours.
#define QUOLLEX_ROAD_inotify_new(symbol, args)                                                   \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && shm_watches_held.load(std::memory_order_relaxed) == 0, \
                       1)) {                                                                     \
    return next args;                                                                            \
  }                                                                                              \
  return new_inotify(original_##symbol, #symbol, [=](auto next) { return next args; });

// read: the events of a watch on /dev/shm itself get the view. While no
// such watch is held, a read costs one load more.
#define QUOLLEX_ROAD_read_events(symbol, args)                                                   \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && shm_watches_held.load(std::memory_order_relaxed) == 0, \
                       1)) {                                                                     \
    return next args;                                                                            \
  }                                                                                              \
  return read_events(original_##symbol, #symbol, fd, buf, [=](auto next) { return next args; });

// getcwd and family: the working directory in the program's spelling, while
// it may lie on /dev/shm's file system.
#define QUOLLEX_ROAD_cwd(symbol, args)                                 \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  if (__builtin_expect(next != nullptr && !cwd_may_be_in_shm(), 1)) {  \
    return next args;                                                  \
  }                                                                    \
  return working_directory(original_##symbol, #symbol, buf, size,      \
                           [=](auto next) { return next args; });

#define QUOLLEX_ROAD_cwd_alloc(symbol, args)                           \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  if (__builtin_expect(next != nullptr && !cwd_may_be_in_shm(), 1)) {  \
    return next args;                                                  \
  }                                                                    \
  return working_directory(original_##symbol, #symbol, nullptr, 0,     \
                           [=](auto next) { return next args; });

// getsockname, getpeername, accept, recvfrom and family: an AF_UNIX address
// in /dev/shm comes back in the program's spelling, once the process has
// named a socket there.
#define QUOLLEX_ROAD_unix_name(symbol, args)                                                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                          \
  if (__builtin_expect(next != nullptr && (addr == nullptr ||                                   \
                                           !unix_names_in_shm.load(std::memory_order_relaxed)), \
                       1)) {                                                                    \
    return next args;                                                                           \
  }                                                                                             \
  return unix_name(original_##symbol, #symbol, addr, len, [=](auto next) { return next args; });

#define QUOLLEX_ROAD_unix_message_name(symbol, args)                                            \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                          \
  if (__builtin_expect(next != nullptr && (msg == nullptr || msg->msg_name == nullptr ||        \
                                           !unix_names_in_shm.load(std::memory_order_relaxed)), \
                       1)) {                                                                    \
    return next args;                                                                           \
  }                                                                                             \
  return unix_name(original_##symbol, #symbol,                                                  \
                   msg != nullptr ? static_cast<sockaddr *>(msg->msg_name) : nullptr,           \
                   msg != nullptr ? &msg->msg_namelen : nullptr,                                \
                   [=](auto next) { return next args; });
