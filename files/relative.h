// quollex files library: relative paths judged as the paths below /dev/shm they name.
//
// One that starts from /dev/shm itself names what the same path written
// after "/dev/shm/" names, and is judged as that path.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <cstddef>
#include <cstring>

#include <fcntl.h>

#include "picture.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// The room a relative path needs written out after "/dev/shm/", when it
// starts from /dev/shm itself; else 0.
size_t whole_size(int dirfd, const char *path, const environment &env) {
  if (path == nullptr || path[0] == '/' || path[0] == '\0' || !starts_in_shm(dirfd, env)) {
    return 0;
  }
  return shm_dir_len + strlen(path) + 1;
}

// Writes it into `out`, of that size.
const char *write_whole(char *out, size_t size, const char *path) {
  memcpy(out, shm_dir, shm_dir_len);
  memcpy(out + shm_dir_len, path, size - shm_dir_len);
  return out;
}

// What a path is judged as: itself, or a relative path written out below
// /dev/shm, in a buffer on the stack of the frame that says it.
// NOLINTBEGIN(bugprone-macro-parentheses): `judged` names the variables made.
#define QUOLLEX_JUDGED(judged, dirfd, path, env)                                  \
  const size_t judged##_size =                                                    \
      (path) != nullptr && (path)[0] == '/' ? 0 : whole_size(dirfd, path, env);   \
  char *judged##_room = static_cast<char *>(__builtin_alloca(judged##_size + 1)); \
  const char *judged = judged##_size != 0 ? write_whole(judged##_room, judged##_size, path) : (path)
// NOLINTEND(bugprone-macro-parentheses)

// Whether a call's path may concern /dev/shm: maybe_shm(), or a relative
// path while the process may stand in /dev/shm or hold it. Inline: every
// call passes here.
inline __attribute__((always_inline)) bool worth_a_look(const char *path) {
  if (path != nullptr && path[0] != '/') {
    return path[0] != '\0' && relative_state.load(std::memory_order_relaxed) != 0;
  }
  return maybe_shm(path);
}

// The same for an open, whose result may be a descriptor of /dev/shm.
inline __attribute__((always_inline)) bool worth_a_look(const char *path, int oflag) {
  if (path != nullptr && path[0] != '/') {
    return path[0] != '\0' &&
           ((oflag & O_DIRECTORY) != 0 || relative_state.load(std::memory_order_relaxed) != 0);
  }
  return maybe_shm(path);
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
