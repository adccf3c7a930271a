// quollex files library: the roads a path call takes once it may concern
// /dev/shm: one path, two paths, a template.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fcntl.h>

#include "relative.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// The judgement of a call's path, as QUOLLEX_JUDGED writes it out, in a
// room on the stack of the frame that says it: `j` names it. A relative
// path written out below /dev/shm is not measured a second time.
// NOLINTBEGIN(bugprone-macro-parentheses): `j` names the variables made.
#define QUOLLEX_JUDGE(j, call, dirfd, path, env, itself)                                     \
  QUOLLEX_JUDGED(j##_path, dirfd, path, env);                                                \
  QUOLLEX_ROOM_OF(j##_room, j##_path_size != 0 ? j##_path_size - 1 : strlen(j##_path), env); \
  const judgement j = judge(call, j##_path, env, j##_room, itself)
// NOLINTEND(bugprone-macro-parentheses)

// The roads.

// The road of a call with one path, once worth_a_look() has said it may
// concern /dev/shm: `go` is called with the path that reaches the next
// definition. Out of line, so that the common road carries no frame of it.
// `opens`: the call gives a descriptor that may be of /dev/shm. `looked`:
// the caller comes here, once its next definition is known, only with a
// path that worth_a_look() let through.
template <bool opens, bool looked = false, typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> one_path(std::atomic<Fn> &slot, const char *call, int dirfd,
                                                 const char *path, Go go) {
  const Fn known = slot.load(std::memory_order_relaxed);
  const Fn next = known != nullptr ? known : look_up(slot, call);
  if (next == nullptr) {
    return failure<result_of<Fn>>();
  }
  // A first call comes here before its next definition is known: an
  // absolute path that cannot concern /dev/shm goes on without a look at
  // the environment, as it would on the common road.
  if ((!looked || known == nullptr) &&
      (path == nullptr || path[0] == '\0' || (path[0] == '/' && !maybe_shm(path)))) {
    return go(next, path);
  }
  const environment env = settings();
  bool itself = false;
  QUOLLEX_JUDGE(j, call, dirfd, path, env, &itself);
  if (j.verdict == judgement::as_is) {
    const auto r = go(next, path);
    if constexpr (opens) {
      note_descriptor(r, path, itself, env);
    }
    return r;
  }
  if (j.verdict == judgement::refused) {
    return failure<result_of<Fn>>();
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, mapped);
  return go(next, static_cast<const char *>(mapped));
}

// The same for a call with two paths (rename, link), either of which may
// concern /dev/shm.
template <typename Fn, typename Go>
__attribute__((noinline)) int two_paths(std::atomic<Fn> &slot, const char *call, int fromfd,
                                        const char *from, int tofd, const char *to, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return -1;
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged_from, fromfd, from, env);
  QUOLLEX_JUDGED(judged_to, tofd, to, env);
  judgement jf;
  judgement jt;
  if (maybe_shm(judged_from)) {
    QUOLLEX_ROOM(room, judged_from, env);
    jf = judge(call, judged_from, env, room);
    if (jf.verdict == judgement::refused) {
      return -1;
    }
  }
  if (maybe_shm(judged_to)) {
    QUOLLEX_ROOM(room, judged_to, env);
    jt = judge(call, judged_to, env, room);
    if (jt.verdict == judgement::refused) {
      return -1;
    }
  }
  const char *final_from = from;
  const char *final_to = to;
  if (jf.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(jf);
    write_mapping(jf, env, mapped);
    final_from = mapped;
  }
  if (jt.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(jt);
    write_mapping(jt, env, mapped);
    final_to = mapped;
  }
  return go(next, final_from, final_to);
}

// Length of the characters a template call fills in.
constexpr size_t template_xs = 6;

// The road of the mkstemp family: the next definition fills in the mapped
// template, and the caller's template gets the same characters in its own
// spelling, so that a later call with it finds the file through the mapping.
// A call that returns a pointer (mkdtemp) returns the caller's template.
template <typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> from_template(std::atomic<Fn> &slot, const char *call,
                                                      char *tmpl, int suffix_len, Go go) {
  using result = result_of<Fn>;
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failure<result>();
  }
  if (tmpl == nullptr || tmpl[0] == '\0') {
    return go(next, tmpl);
  }
  const environment env = settings();
  QUOLLEX_JUDGED(judged, AT_FDCWD, tmpl, env);
  QUOLLEX_ROOM(room, judged, env);
  const judgement j = judge_any(call, judged, env, room);
  if (j.verdict == judgement::as_is) {
    return go(next, tmpl);
  }
  if (j.verdict == judgement::refused) {
    return failure<result>();
  }
  char *mapped = QUOLLEX_MAPPING(j);
  write_mapping(j, env, mapped);
  // The characters to fill and the suffix end both spellings alike, unless
  // the suffix reaches back into the component the mapping rewrote.
  if (suffix_len < 0) {
    errno = EINVAL;
    return failure<result>();
  }
  const size_t tail = template_xs + static_cast<size_t>(suffix_len);
  const size_t tmpl_len = strlen(tmpl);
  const size_t mapped_len = j.size - 1;
  if (tmpl_len < tail || memcmp(tmpl + tmpl_len - tail, mapped + mapped_len - tail, tail) != 0) {
    errno = EINVAL;
    return failure<result>();
  }
  const result r = go(next, mapped);
  if (r == failure<result>()) {
    return r;
  }
  memcpy(tmpl + tmpl_len - tail, mapped + mapped_len - tail, template_xs);
  if constexpr (std::is_pointer_v<result>) {
    return tmpl;
  } else {
    return r;
  }
}

// The road of bind, connect and sendto: an AF_UNIX address whose path may
// concern /dev/shm goes on with the path mapped, in an address of its own on
// the stack. Abstract and unnamed addresses go on as they are.

// A mode argument is there only with O_CREAT or O_TMPFILE.
constexpr bool needs_mode(int oflag) {
  return (oflag & O_CREAT) != 0 || (oflag & O_TMPFILE) == O_TMPFILE;
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
