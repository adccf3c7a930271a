// quollex: the sandbox's view of a name directly in /dev/shm, shared by the
// files library (listings, resolved names) and the supervisor of statically
// linked programs (their listings of /dev/shm).
//
// Included once by each program that uses it, after walk.h; everything here
// has internal linkage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quollex-preload.h"
#include "walk.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// The sandbox's view of /dev/shm.
//
// A program sees its names in the spelling it uses. One that writes x gets
// snap.<sandbox>.x back as x. One that spells a name of the sandbox's
// itself (it makes /dev/shm/snap.<sandbox>.mine: it knows the snap's
// names) gets every name of the sandbox's back as it is from then on, so
// that it finds its own by listing or by a pattern on the prefix. Either
// spelling opens the same file; somebody else's names stay hidden.

// Whether the program has spelled a name of the sandbox's that the view
// would show without its prefix. Set once, never cleared (a fork child
// keeps it, an exec starts without it).
std::atomic<bool> spells_sandbox{false};

// How a name directly in /dev/shm is shown to the program inside the
// sandbox: in the spelling it wrote when that spelling maps back to the name
// (snap.<sandbox>.x as x, sem.snap.<sandbox>.x as sem.x), as it is when it is
// reached as it is (".", "..", kept names, the sandbox's names that no
// spelling maps to), and not at all when it is somebody else's. Returns the
// bytes to drop at *at, 0 to show the name as it is, or SIZE_MAX to hide it.
constexpr size_t hidden = SIZE_MAX;

size_t view_of(const char *name, size_t n, const environment &env, size_t *at) {
  *at = 0;
  if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) {
    return 0;
  }
  const bool long_sandbox = env.snap_len > NAME_MAX;
  size_t insert = 0;
  bool ours = !long_sandbox && starts_sandbox(name, n, env);
  if (!ours && !long_sandbox && n > 4 && memcmp(name, "sem.", 4) == 0 &&
      starts_sandbox(name + 4, n - 4, env)) {
    ours = true;
    insert = 4;
  }
  if (!ours) {
    return matches_any(env.keep, env.keep_len, name, n) ? 0 : hidden;
  }
  const size_t prefix = 5 + env.snap_len + 1;
  const size_t shown_len = n - prefix;
  if (shown_len == insert) {
    return 0;  // "snap.<sandbox>." or "sem.snap.<sandbox>.": no spelling maps to it
  }
  // The spelling without the prefix, and whether mapping it gives the name back.
  char shown[NAME_MAX + 1];
  if (n > NAME_MAX) {
    return 0;
  }
  memcpy(shown, name, insert);
  memcpy(shown + insert, name + insert + prefix, n - insert - prefix);
  const bool sem = shown_len > 4 && memcmp(shown, "sem.", 4) == 0;
  if ((sem ? 4 : 0) != insert || starts_sandbox(shown, shown_len, env) ||
      (sem && starts_sandbox(shown + 4, shown_len - 4, env)) ||
      matches_any(env.keep, env.keep_len, shown, shown_len)) {
    return 0;
  }
  if (spells_sandbox.load(std::memory_order_relaxed)) {
    return 0;
  }
  *at = insert;
  return prefix;
}

void note_sandbox_spelling(const char *name, size_t n, const environment &env) {
  if (spells_sandbox.load(std::memory_order_relaxed)) {
    return;
  }
  // Names the view shows as they are (snap.<sandbox>.sem.x) do not tell.
  size_t at = 0;
  const size_t drop = view_of(name, n, env, &at);
  if (drop != 0 && drop != hidden) {
    spells_sandbox.store(true, std::memory_order_relaxed);
  }
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
