// The snap's rules for /dev/shm, as logic the supervisor's session applies
// to each stopped call and a test may call directly.
//
// A snap's AppArmor profile allows an instance only these names in /dev/shm:
//   /dev/shm/snap.<instance>.**     everything, links and programs included
//   /dev/shm/sem.snap.<instance>.*  everything but programs; older snapd
//                                   refused hard links
// and fails every other name there with EACCES. AppArmor judges a name once
// the kernel has looked it up, so the kernel's own lookup errors come first: a
// missing file opened without O_CREAT is ENOENT, O_CREAT|O_EXCL on an existing
// name EEXIST, whatever the rules say. Names outside /dev/shm are never
// judged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "supervisor.h"

namespace supervisor {

// ---- What each system call does with the names it is given

enum class action {
  open,    // open, creat, openat, openat2
  create,  // mknod, mkdir, symlink: a new name
  remove,  // unlink, rmdir
  modify,  // truncate, chmod, chown: an existing file
  link,    // a second name for an existing file
  rename,  // an existing name moved to another
  bind,    // a Unix socket's new name
  reach,   // a Unix socket's existing name, connected to
  exec,    // a program run from its name
};

enum class follow {
  always,      // the last component followed
  never,       // the last component taken as it is
  open_flags,  // followed unless O_NOFOLLOW, or O_CREAT|O_EXCL
  at_follow,   // followed with AT_SYMLINK_FOLLOW
  at_nofollow  // followed unless AT_SYMLINK_NOFOLLOW
};

constexpr int none = -1;

struct call_shape {
  const char *name;
  action what;
  int dirfd_arg;        // the directory a relative path starts from; -1: the working directory
  int path_arg;         // the (first) path judged
  int dirfd2_arg;       // the same for the new name of a link or a rename
  int path2_arg;        // -1: no second path
  int flags_arg;        // -1: no flags
  follow last;          // for the first path; a new name is never followed
  bool how = false;     // flags_arg points at openat2's struct open_how
  int fixed_flags = 0;  // open flags the call implies (creat)
  bool dir_is_error = false;   // the kernel refuses a directory before any LSM (truncate)
  int address_len_arg = none;  // path_arg points at a socket address this long: an AF_UNIX path
  int envp_arg = none;         // the environment of the program run
};

// Every call the supervisor stops, by its name.
struct shape_list {
  const call_shape *first;
  size_t count;
  const call_shape *begin() const { return first; }
  const call_shape *end() const { return first + count; }
};
shape_list call_shapes();

// fchmodat2 is newer than some libseccomp releases: its number, where the
// architecture shares the generic table's.
constexpr int fchmodat2_number = 452;

// Whether the call follows a symbolic link as the last component.
bool follows_last(follow rule, uint64_t flags);

// ---- Names resolved as the kernel resolves them

// What a path names, once resolved, and what the rules make of it.
struct target {
  bool judged = false;  // false: outside /dev/shm, the rules say nothing
  bool itself = false;  // /dev/shm itself
  bool nested = false;  // below a directory in /dev/shm, not directly in it
  std::string path;     // the resolved path
  std::string text;     // the path as the caller gave it
  std::string top;      // the name directly in /dev/shm it lies in
  bool exists = false;
  bool is_dir = false;
  bool is_symlink = false;
  bool trailing_slash = false;
  dev_t dev = 0;  // the device of the directory holding it; 0: not known
};

bool starts_with(const std::string &s, const std::string &prefix);
std::string real_path(const std::string &path, bool *ok);
bool read_link(const std::string &path, std::string *text);
std::string joined(const std::string &dir, const std::string &name);

// Resolves `text` (from `base` when relative; `caller` is /proc/<tid>, for
// /proc/self) into `*t`, `shm` being /dev/shm's real path. False when the
// kernel's own lookup of the directory part fails (a missing directory, a
// loop, a component that is no directory): the kernel then answers for
// itself, before any LSM would judge the name.
bool resolve(const std::string &shm, const std::string &caller, const std::string &base,
             const std::string &text, bool follow_last, target *t);

// ---- The rules

struct verdict {
  bool go_on = true;
  int error = 0;
};

constexpr verdict go_on{true, 0};
inline verdict fail(int error) { return {false, error}; }

bool name_allowed(const snap_rules &rules, const target &t);
// A new name given to an existing file (links refused to sem.snap.* names
// on older snapd).
bool link_allowed(const snap_rules &rules, const target &t);
// Programs run from the sandbox's files only.
bool exec_allowed(const snap_rules &rules, const target &t);
// Whether the rules refuse the call's first name, whatever the kernel says.
bool first_refused(const snap_rules &rules, const call_shape &shape, const target &t);
// The answer to a call on `first` (and `second`, a link's or a rename's new
// name) with `flags`: go on, or the errno the confined call gets.
verdict judge(const snap_rules &rules, const call_shape &shape, const target &first,
              const target *second, uint64_t flags);

}  // namespace supervisor
