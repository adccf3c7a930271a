// quollex files library: Unix sockets whose path lies in /dev/shm.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

#include "relative.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

template <typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> unix_address(std::atomic<Fn> &slot, const char *call,
                                                     const sockaddr *addr, socklen_t len, Go go) {
  using result = result_of<Fn>;
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failure<result>();
  }
  constexpr size_t path_at = offsetof(sockaddr_un, sun_path);
  if (len <= path_at || len > sizeof(sockaddr_un)) {
    return go(next, addr, len);
  }
  // The path as the kernel reads it: up to its terminator or the address's end.
  char path[sizeof(sockaddr_un::sun_path) + 1];
  const size_t n = len - path_at;
  memcpy(path, reinterpret_cast<const char *>(addr) + path_at, n);
  path[n] = '\0';
  if (path[0] == '\0') {
    return go(next, addr, len);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, AT_FDCWD, path, env);
  QUOLLEX_ROOM(room, judged, env);
  const judgement j = judge_any(call, judged, env, room);
  if (j.verdict == judgement::as_is) {
    return go(next, addr, len);
  }
  if (j.verdict == judgement::refused) {
    return failure<result>();
  }
  sockaddr_un mapped{};
  if (j.size > sizeof mapped.sun_path) {
    errno = ENAMETOOLONG;
    return failure<result>();
  }
  mapped.sun_family = AF_UNIX;
  write_mapping(j, env, mapped.sun_path);
  return go(next, reinterpret_cast<const sockaddr *>(&mapped),
            static_cast<socklen_t>(path_at + j.size));
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
