// quollex files library: Unix sockets whose path lies in /dev/shm.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

#include "view.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// Whether the process has named a Unix socket below /dev/shm inside a
// sandbox (bind, connect, sendto, sendmsg): from then on the addresses that
// come back (getsockname, getpeername, accept, recvfrom, recvmsg) are looked
// at. A fork child keeps it; an exec starts without it, so the addresses
// of sockets inherited across exec come back as they are.
std::atomic<bool> unix_names_in_shm{false};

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
  if (env.snapname != nullptr && j.where.first != nullptr &&
      !unix_names_in_shm.load(std::memory_order_relaxed)) {
    unix_names_in_shm.store(true, std::memory_order_relaxed);
  }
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

// An address the kernel gave back (`given` the room the caller had, *len
// the address's length), in the program's spelling when it is an AF_UNIX
// path in /dev/shm; one cut short by the caller's room stays as it is.
void unix_name_in_callers_spelling(sockaddr *addr, socklen_t given, socklen_t *len) {
  constexpr size_t path_at = offsetof(sockaddr_un, sun_path);
  const socklen_t got = *len;
  if (got <= path_at || got > sizeof(sockaddr_un) || got > given || addr->sa_family != AF_UNIX) {
    return;
  }
  char path[sizeof(sockaddr_un::sun_path) + 1];
  char *const sun_path = reinterpret_cast<char *>(addr) + path_at;
  const size_t n = got - path_at;
  memcpy(path, sun_path, n);
  path[n] = '\0';
  const size_t before = strlen(path);
  if (before == 0) {
    return;  // abstract
  }
  in_callers_spelling(path);
  const size_t after = strlen(path);
  if (after != before) {
    memcpy(sun_path, path, after + 1);
    *len = static_cast<socklen_t>(path_at + after + 1);
  }
}

// The road of the calls that give an address back into `addr`, of `*len`
// bytes: `go` makes the call with the caller's arguments.
template <typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> unix_name(std::atomic<Fn> &slot, const char *call,
                                                  sockaddr *addr, socklen_t *len, Go go) {
  using result = result_of<Fn>;
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failure<result>();
  }
  const socklen_t given = len != nullptr ? *len : 0;
  const result r = go(next);
  if (r != failure<result>() && addr != nullptr && len != nullptr) {
    unix_name_in_callers_spelling(addr, given, len);
  }
  return r;
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
