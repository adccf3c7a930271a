// The snap's rules for /dev/shm: see rules.h.
#include "rules.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace supervisor {
namespace {

constexpr int max_symlink_hops = 40;  // the kernel's own limit

// Columns follow the fields of call_shape, and numbers are argument positions counted from 0:
// linkat's 0, 1, 2, 3, 4 are the old directory, old path, new directory, new path and flags. creat
// has no flags argument, so its implied flags stand in fixed_flags and judge still sees O_CREAT.
const call_shape shapes[] = {
    {"open", action::open, none, 0, none, none, 1, follow::open_flags},
    {"creat", action::open, none, 0, none, none, none, follow::open_flags, false,
     O_CREAT | O_WRONLY | O_TRUNC},
    {"openat", action::open, 0, 1, none, none, 2, follow::open_flags},
    {"openat2", action::open, 0, 1, none, none, 2, follow::open_flags, true},
    {"mknod", action::create, none, 0, none, none, none, follow::never},
    {"mknodat", action::create, 0, 1, none, none, none, follow::never},
    {"mkdir", action::create, none, 0, none, none, none, follow::never},
    {"mkdirat", action::create, 0, 1, none, none, none, follow::never},
    {"symlink", action::create, none, 1, none, none, none, follow::never},  // arg 0 is link text
    {"symlinkat", action::create, 1, 2, none, none, none, follow::never},
    {"link", action::link, none, 0, none, 1, none, follow::never},
    {"linkat", action::link, 0, 1, 2, 3, 4, follow::at_follow},
    {"rename", action::rename, none, 0, none, 1, none, follow::never},
    {"renameat", action::rename, 0, 1, 2, 3, none, follow::never},
    {"renameat2", action::rename, 0, 1, 2, 3, 4, follow::never},
    {"unlink", action::remove, none, 0, none, none, none, follow::never},
    {"unlinkat", action::remove, 0, 1, none, none, none, follow::never},
    {"rmdir", action::remove, none, 0, none, none, none, follow::never},
    {"truncate", action::modify, none, 0, none, none, none, follow::always, false, 0, true},
    {"chmod", action::modify, none, 0, none, none, none, follow::always},
    {"fchmodat", action::modify, 0, 1, none, none, none, follow::always},
    {"fchmodat2", action::modify, 0, 1, none, none, 3, follow::at_nofollow},
    {"chown", action::modify, none, 0, none, none, none, follow::always},
    {"lchown", action::modify, none, 0, none, none, none, follow::never},
    {"fchownat", action::modify, 0, 1, none, none, 4, follow::at_nofollow},
    {"bind", action::bind, none, 1, none, none, none, follow::never, false, 0, false, 2},
    {"connect", action::reach, none, 1, none, none, none, follow::always, false, 0, false, 2},
    {"execve", action::exec, none, 0, none, none, none, follow::always, false, 0, false, none, 2},
    {"execveat", action::exec, 0, 1, none, none, 4, follow::at_nofollow, false, 0, false, none, 3},
};

}  // namespace

// The entries have static storage, which known_calls relies on: it keeps pointers to them.
shape_list call_shapes() { return {shapes, sizeof shapes / sizeof shapes[0]}; }

bool follows_last(follow rule, uint64_t flags) {
  switch (rule) {
    case follow::always:
      return true;
    case follow::never:
      return false;
    case follow::open_flags:
      // Both O_CREAT and O_EXCL must be set to stop the following: O_CREAT alone still goes
      // through a link.
      return (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    case follow::at_follow:
      return (flags & AT_SYMLINK_FOLLOW) != 0;
    case follow::at_nofollow:
      return (flags & AT_SYMLINK_NOFOLLOW) == 0;
  }
  return false;
}

bool starts_with(const std::string &s, const std::string &prefix) {
  // compare stops at the end of s, so a string shorter than the prefix is simply unequal: "sna"
  // does not start with "snap.".
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string real_path(const std::string &path, bool *ok) {
  // Given no buffer, realpath allocates one; on failure it returns null, the result is empty and
  // free does nothing.
  char *resolved = realpath(path.c_str(), nullptr);
  *ok = resolved != nullptr;
  std::string out = *ok ? resolved : "";
  free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  return out;
}

bool read_link(const std::string &path, std::string *text) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long text silently and adds no NUL, so a full buffer counts as a failure and
  // the length comes from n.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    return false;
  }
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

namespace {

// /proc/self means the caller, not the supervisor.
std::string as_caller(const std::string &path, const std::string &caller) {
  if (caller.empty()) {
    return path;
  }
  for (const char *self : {"/proc/self", "/proc/thread-self"}) {
    const size_t n = strlen(self);
    // Whole components must match: with caller /proc/42, /proc/self/fd/3 becomes /proc/42/fd/3,
    // while /proc/selfish stays as it is.
    if (starts_with(path, self) && (path.size() == n || path[n] == '/')) {
      return caller + path.substr(n);
    }
  }
  return path;
}

}  // namespace

std::string joined(const std::string &dir, const std::string &name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

namespace {

// The path must contain a slash, as an absolute one does. /a/b gives /a and b, /a gives / and a,
// and / gives / and an empty last part.
void split_last(const std::string &path, std::string *dir, std::string *last) {
  const size_t slash = path.rfind('/');
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *last = path.substr(slash + 1);
}

}  // namespace

bool resolve(const std::string &shm, const std::string &caller, const std::string &base,
             const std::string &text, bool follow_last, target *t) {
  std::string full = as_caller(text[0] == '/' ? text : base + "/" + text, caller);
  std::string dir;
  std::string last;
  // One pass for each link followed at the last component: 40 are followed and the 41st fails.
  // Links inside the directory part are left to realpath and not counted.
  for (int hops = 0;; ++hops) {
    if (hops > max_symlink_hops) {
      return false;
    }
    while (full.size() > 1 && full.back() == '/') {
      full.pop_back();
      // The caller's own slash counts, not one ending a link's text; refused_open uses it for
      // ENOTDIR.
      if (hops == 0) {
        t->trailing_slash = true;
      }
    }
    split_last(full, &dir, &last);
    bool ok = false;
    // These are no names to judge, so the whole path must exist and is resolved first:
    // /dev/shm/snap.a.d/.. becomes /dev/shm. For the root, false leaves the answer to the kernel.
    if (last.empty() || last == "." || last == "..") {
      full = real_path(full, &ok);
      if (!ok || full == "/") {
        return false;
      }
      split_last(full, &dir, &last);
    }
    // The directory must exist, but the last component may be a name yet to be created. With links
    // and dots gone from dir, the comparisons with shm below can be plain string ones.
    dir = real_path(dir, &ok);
    if (!ok) {
      return false;
    }
    struct stat st {};
    const std::string candidate = joined(dir, last);
    std::string link;
    // A relative link starts from the directory holding it, not from base. A dangling link is
    // followed too, so an open that would create its target is judged by the target's name.
    if (follow_last && lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        read_link(candidate, &link) && !link.empty()) {
      full = as_caller(link[0] == '/' ? link : joined(dir, link), caller);
      continue;
    }
    break;
  }
  t->path = joined(dir, last);
  struct stat st {};
  // lstat describes the name itself, so a dangling link that was not followed still exists.
  if (lstat(t->path.c_str(), &st) == 0) {
    t->exists = true;
    t->is_dir = S_ISDIR(st.st_mode);
    t->is_symlink = S_ISLNK(st.st_mode);
  }
  // Taken from the directory, since the name may not exist yet; judge compares it to tell EXDEV.
  if (stat(dir.c_str(), &st) == 0) {
    t->dev = st.st_dev;
  }
  if (t->path == shm) {
    t->judged = true;
    t->itself = true;
  } else if (dir == shm) {
    t->judged = true;
    t->top = last;
  } else if (starts_with(dir, shm + "/")) {
    t->judged = true;
    t->nested = true;
    t->top = dir.substr(shm.size() + 1);
    // Cut to the first component: for a dir of /dev/shm/snap.a.d/sub, "snap.a.d/sub" has its slash
    // at 8 and becomes "snap.a.d". Without a slash, find gives npos and min keeps the full size.
    t->top.resize(std::min(t->top.size(), t->top.find('/')));
  }
  return true;
}

bool name_allowed(const snap_rules &rules, const target &t) {
  if (!t.judged) {
    return true;
  }
  if (t.itself) {
    return false;
  }
  // The dot after the instance keeps instance a from matching snap.ab.x. The semaphore prefix
  // counts for names directly in /dev/shm, so a file below a sem.snap.a.d directory is refused.
  return starts_with(t.top, "snap." + rules.instance + ".") ||
         (!t.nested && starts_with(t.top, "sem.snap." + rules.instance + "."));
}

bool link_allowed(const snap_rules &rules, const target &t) {
  if (!name_allowed(rules, t)) {
    return false;
  }
  // This narrows name_allowed: with links_allowed false, a sem.snap name directly in /dev/shm is
  // refused as a link's new name, while snap names still pass.
  return rules.links_allowed || !t.judged || t.nested ||
         !starts_with(t.top, "sem.snap." + rules.instance + ".");
}

// sem.snap.<instance>.* is read, written, locked and mapped, never executed.
bool exec_allowed(const snap_rules &rules, const target &t) {
  return !t.judged || (!t.itself && starts_with(t.top, "snap." + rules.instance + "."));
}

namespace {

// The answer for an open of a refused name: the lookup's own error, if any.
verdict refused_open(const target &t, uint64_t flags) {
  // The order of the tests decides the errno: an existing directory gives EEXIST with
  // O_CREAT|O_EXCL but EISDIR with O_CREAT alone.
  if ((flags & O_CREAT) != 0) {
    if (t.exists && (flags & O_EXCL) != 0) {
      return fail(EEXIST);
    }
    if (t.exists && t.is_dir) {
      return fail(EISDIR);
    }
    return fail(EACCES);
  }
  if (!t.exists) {
    return fail(ENOENT);
  }
  // With O_PATH the open would yield the link itself, so ELOOP does not apply.
  if (t.is_symlink && (flags & O_NOFOLLOW) != 0 && (flags & O_PATH) == 0) {
    return fail(ELOOP);
  }
  if (!t.is_dir && ((flags & O_DIRECTORY) != 0 || t.trailing_slash)) {
    return fail(ENOTDIR);
  }
  return fail(EACCES);
}

}  // namespace

// Tells the session which name to put in its report: a link or rename can be refused for its
// second name alone.
bool first_refused(const snap_rules &rules, const call_shape &shape, const target &t) {
  switch (shape.what) {
    case action::exec:
      return !exec_allowed(rules, t);
    case action::reach:
      return false;
    default:
      return !name_allowed(rules, t);
  }
}

// The rules are asked first; a refusal then picks the errno from what resolve found. second must
// not be null for a link or a rename, which dereference it; the other actions ignore it.
verdict judge(const snap_rules &rules, const call_shape &shape, const target &first,
              const target *second, uint64_t flags) {
  switch (shape.what) {
    case action::open: {
      // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared: a plain O_DIRECTORY
      // open is a listing. With O_TMPFILE, /dev/shm itself would get a new file, so the open goes
      // on to name_allowed and is refused.
      const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
      if (first.itself && !tmpfile) {
        return go_on;  // listing /dev/shm
      }
      return name_allowed(rules, first) ? go_on : refused_open(first, flags);
    }
    case action::create:
      if (name_allowed(rules, first)) {
        return go_on;
      }
      return fail(first.exists ? EEXIST : EACCES);
    case action::remove:
    case action::modify:
      if (name_allowed(rules, first)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      return fail(shape.dir_is_error && first.is_dir ? EISDIR : EACCES);
    case action::link:
      // Both names must pass: a foreign file in /dev/shm cannot be linked in under one of the
      // snap's own names.
      if (name_allowed(rules, first) && link_allowed(rules, *second)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      if (second->exists) {
        return fail(EEXIST);
      }
      // A device of 0 is unknown and proves no difference, so it gives EACCES.
      return fail(first.dev != 0 && second->dev != 0 && first.dev != second->dev ? EXDEV : EACCES);
    case action::rename:
      if (name_allowed(rules, first) && name_allowed(rules, *second)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      if ((flags & RENAME_NOREPLACE) != 0 && second->exists) {
        return fail(EEXIST);
      }
      // An exchange needs both names to exist, so a missing second one is ENOENT.
      if ((flags & RENAME_EXCHANGE) != 0 && !second->exists) {
        return fail(ENOENT);
      }
      return fail(first.dev != 0 && second->dev != 0 && first.dev != second->dev ? EXDEV : EACCES);
    case action::bind:
      // The socket's name is made as mknod makes one; an existing name is
      // the kernel's EADDRINUSE first.
      if (name_allowed(rules, first)) {
        return go_on;
      }
      return fail(first.exists ? EADDRINUSE : EACCES);
    case action::reach:
      // Connecting to a socket's name asks AppArmor nothing beyond the
      // socket's family: the kernel answers (ENOENT, ECONNREFUSED, ...).
      return go_on;
    case action::exec:
      if (exec_allowed(rules, first)) {
        return go_on;
      }
      if (!first.exists) {
        return fail(ENOENT);
      }
      // A link normally remains here when execveat was given AT_SYMLINK_NOFOLLOW, hence ELOOP.
      return fail(first.is_symlink ? ELOOP : EACCES);
  }
  return fail(EACCES);
}

}  // namespace supervisor
