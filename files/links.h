// quollex files library: symbolic links made and read in /dev/shm.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <cstring>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "roads.h"
#include "view.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// Symbolic links. The kernel reads a link's text only when it follows the
// link, from the link's directory: a link the program makes in /dev/shm
// (under the sandbox's name) with the text "/dev/shm/x", or "x" when the link
// lies directly in /dev/shm, would lead to the unmapped name. Such a text is
// written in the sandbox's spelling ("/dev/shm/snap.<sandbox>.x", and
// "snap.<sandbox>.x"), and readlink gives it back in the program's. Other
// texts are data, written and read as they are.

// Whether a link's path (after judge()) lies directly in /dev/shm.
bool directly_in_shm(const judgement &j) {
  if (j.where.first == nullptr) {
    return false;  // the path does not end below /dev/shm
  }
  for (size_t i = 0; i < j.where.rest_len; ++i) {
    if (j.where.rest[i] != '/') {
      return false;
    }
  }
  return true;
}

template <typename Fn, typename Go>
__attribute__((noinline)) int make_symlink(std::atomic<Fn> &slot, const char *call,
                                           const char *target, int dirfd, const char *path, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  if (path == nullptr || path[0] == '\0') {
    return go(next, target, path);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, dirfd, path, env);
  QUOLLEX_ROOM(path_room, judged, env);
  const judgement j = judge_any(call, judged, env, path_room);
  if (j.verdict == judgement::refused) {
    return -1;
  }
  if (j.verdict == judgement::as_is) {
    return go(next, target, path);
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, mapped);
  // The text: absolute below /dev/shm, or relative from /dev/shm itself.
  const bool absolute = target != nullptr && target[0] == '/';
  const bool relative =
      target != nullptr && target[0] != '/' && target[0] != '\0' && directly_in_shm(j);
  const size_t whole = relative ? shm_dir_len + strlen(target) + 1 : 0;
  char *room = static_cast<char *>(__builtin_alloca(whole + 1));
  const char *text_path = relative ? write_whole(room, whole, target) : target;
  judgement jt;
  if ((absolute || relative) && maybe_shm(text_path)) {
    const int saved = errno;
    QUOLLEX_ROOM(text_room, text_path, env);
    jt = judge(call, text_path, env, text_room);
    errno = saved;  // a text that cannot be mapped is written as it is
  }
  const char *text = target;
  if (jt.verdict == judgement::mapped) {
    char *mapped_text = QUOLLEX_MAPPING(jt);
    write_mapped(jt, env, mapped_text);
    text = relative ? mapped_text + shm_dir_len : mapped_text;
    if (env.debug) {
      say("rewritten link text: ", text);
    }
  }
  return go(next, text, static_cast<const char *>(mapped));
}

// readlink's text (n bytes at buf) in the program's spelling: a text in the
// sandbox's spelling that make_symlink() would have written. The text only
// gets shorter.
ssize_t text_in_callers_spelling(int dirfd, const char *path, char *buf, ssize_t n) {
  if (n <= 0 || buf == nullptr || path == nullptr || path[0] == '\0') {
    return n;
  }
  const environment env = settings();
  if (env.snapname == nullptr) {
    return n;
  }
  const auto len = static_cast<size_t>(n);
  size_t name_at = 0;
  if (len > shm_dir_len && memcmp(buf, shm_dir, shm_dir_len) == 0) {
    name_at = shm_dir_len;
  } else if (buf[0] == '/') {
    return n;
  } else {
    QUOLLEX_JUDGED(judged, dirfd, path, env);
    below_shm where{};
    if (!maybe_shm(judged) || !locate(judged, &where)) {
      return n;
    }
    judgement j;
    j.where = where;
    if (!directly_in_shm(j)) {
      return n;
    }
  }
  char *name = buf + name_at;
  const size_t left = len - name_at;
  const void *slash = memchr(name, '/', left);
  const size_t first_len =
      slash != nullptr ? static_cast<size_t>(static_cast<const char *>(slash) - name) : left;
  size_t at = 0;
  const size_t drop = view_of(name, first_len, env, &at);
  if (drop == 0 || drop == hidden) {
    return n;
  }
  memmove(name + at, name + at + drop, left - at - drop);
  return n - static_cast<ssize_t>(drop);
}

// The road of readlink and its family, out of line so that the common road
// carries no frame of it.
template <typename Fn, typename Go>
__attribute__((noinline)) ssize_t read_link(std::atomic<Fn> &slot, const char *call, int dirfd,
                                            const char *path, char *buf, Go go) {
  if (!worth_a_look(path)) {
    // A link of the kernel's (/proc/self/fd/<n>): its text is looked at, and
    // the environment read, only when the text names something in /dev/shm.
    const Fn next = next_definition(slot, call);
    if (next == nullptr) {
      return -1;
    }
    const ssize_t n = go(next, path);
    if (n <= static_cast<ssize_t>(shm_dir_len) || memcmp(buf, shm_dir, shm_dir_len) != 0) {
      return n;
    }
    return text_in_callers_spelling(dirfd, path, buf, n);
  }
  return text_in_callers_spelling(dirfd, path, buf, one_path<false>(slot, call, dirfd, path, go));
}

// A symbolic link's size as lstat and its family report it: the length of
// the text readlink gives back, which is shorter than the one stored when
// the stored text is in the sandbox's spelling. `callers_path` (relative to
// `dirfd`) is the caller's, `handed_on` the path the call went on with. Only the
// head of the text is read: only its first component can change.
inline off64_t shown_link_size(int dirfd, const char *callers_path, const char *handed_on,
                               off64_t size) {
  if (size <= 0 || settings().snapname == nullptr) {
    return size;
  }
  char head[shm_dir_len + NAME_MAX + 1];
  const int saved = errno;
  const long n = syscall(SYS_readlinkat, dirfd, handed_on, head, sizeof head);
  errno = saved;
  if (n <= 0) {
    return size;
  }
  return size - (n - text_in_callers_spelling(dirfd, callers_path, head, n));
}

template <typename Stat>
void shown_link_size(int dirfd, const char *callers_path, const char *handed_on, Stat *buf) {
  if (buf != nullptr && S_ISLNK(buf->st_mode)) {
    buf->st_size = shown_link_size(dirfd, callers_path, handed_on, buf->st_size);
  }
}

inline void shown_link_size(int dirfd, const char *callers_path, const char *handed_on,
                            struct statx *buf) {
  constexpr unsigned needed = STATX_TYPE | STATX_SIZE;
  if (buf != nullptr && (buf->stx_mask & needed) == needed && S_ISLNK(buf->stx_mode)) {
    buf->stx_size = static_cast<__u64>(
        shown_link_size(dirfd, callers_path, handed_on, static_cast<off64_t>(buf->stx_size)));
  }
}

#if __TIMESIZE == 32
inline void shown_link_size(int dirfd, const char *callers_path, const char *handed_on,
                            quollex_stat64_time64 *buf) {
  shown_link_size(dirfd, callers_path, handed_on,
                  reinterpret_cast<quollex_stat64_time64_head *>(buf));
}
#endif

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
