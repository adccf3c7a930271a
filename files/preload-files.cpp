// quollex: files that programs make themselves in /dev/shm, kept inside the
// sandbox's names.
//
// Preloaded ahead of the C library, this file's open, stat, unlink, mkstemp
// and their family map an absolute path /dev/shm/<first>[/<rest>] to
// /dev/shm/snap.<sandbox>.<first>[/<rest>] before handing the call on to the
// next definition (normally the C library's), so that a program's own files
// there (Python's multiprocessing heap, middleware lock files) carry names the
// sandbox allows. A program that makes /dev/shm/x and later opens, stats or
// removes /dev/shm/x meets its own file every time.
//
// Left as they are: /dev/shm itself; first components already in the
// sandbox's names (snap.<sandbox>.*, sem.snap.<sandbox>.*), which is how the
// other two libraries' own files pass through; names matching QUOLLEX_SHM_KEEP
// (colon-separated shell patterns, as for shared memory); every path outside
// /dev/shm; relative paths, and so a descriptor-relative call with a relative
// path (even where the descriptor is /dev/shm: telling that would cost a
// system call on every such call). Outside a sandbox every call passes
// through byte for byte.
//
// The test that decides whether a path may concern /dev/shm looks at two
// bytes; only a path that starts "/d", "//" or "/." is looked at further, and
// only one that resolves under /dev/shm reads the environment.
//
// Everything here runs inside somebody else's process: no heap, no
// exceptions, no constructors, no state beyond the cached next definitions,
// and nothing exported but the interposed functions.

// The fortified inline wrappers of open() and friends would stand where this
// file defines the functions themselves.
#undef _FORTIFY_SOURCE

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quollex-preload.h"

// Entry points the C library exports for programs built against older or
// fortified headers; its current headers do not declare them all.
extern "C" {
int __open_2(const char *path, int oflag);
int __open64_2(const char *path, int oflag);
int __openat_2(int dirfd, const char *path, int oflag);
int __openat64_2(int dirfd, const char *path, int oflag);
int __xstat(int ver, const char *path, struct stat *buf) noexcept;
int __xstat64(int ver, const char *path, struct stat64 *buf) noexcept;
int __lxstat(int ver, const char *path, struct stat *buf) noexcept;
int __lxstat64(int ver, const char *path, struct stat64 *buf) noexcept;
int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf, int flags) noexcept;
int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *buf, int flags) noexcept;
}

namespace {

constexpr const char keep_variable[] = "QUOLLEX_SHM_KEEP";
constexpr const char shm_dir[] = "/dev/shm";
constexpr size_t shm_dir_len = sizeof shm_dir - 1;

using path_buffer = char[PATH_MAX];

// Whether `path` can name something under /dev/shm at all. Every spelling the
// kernel resolves there starts with '/' and then 'd', '/' or '.'; everything
// else goes straight on. Kept inline and small: every call passes here.
inline bool maybe_shm(const char *path) {
  return path != nullptr && path[0] == '/' && (path[1] == 'd' || path[1] == '/' || path[1] == '.');
}

// The path as the kernel would walk it by name: repeated slashes and "."
// dropped, ".." taking back the component before it (at the root it stays
// there). Writes it to out, without a trailing slash ("/" for the root);
// false when it does not fit, which the kernel would refuse anyway.
bool normalise(const char *path, path_buffer &out, size_t *out_len) {
  size_t len = 0;
  const char *p = path;
  while (*p != '\0') {
    while (*p == '/') {
      ++p;
    }
    const char *start = p;
    while (*p != '/' && *p != '\0') {
      ++p;
    }
    const auto n = static_cast<size_t>(p - start);
    if (n == 0 || (n == 1 && start[0] == '.')) {
      continue;
    }
    if (n == 2 && start[0] == '.' && start[1] == '.') {
      while (len > 0 && out[len - 1] != '/') {
        --len;
      }
      if (len > 0) {
        --len;  // the slash before the component taken back
      }
      continue;
    }
    if (len + 1 + n >= sizeof out) {
      return false;
    }
    out[len++] = '/';
    memcpy(out + len, start, n);
    len += n;
  }
  if (len == 0) {
    out[len++] = '/';
  }
  out[len] = '\0';
  *out_len = len;
  return true;
}

// Whether the path's last component asks for a directory: a trailing slash,
// or a last component "." or "..".
bool names_directory(const char *path) {
  const size_t len = strlen(path);
  if (len == 0) {
    return false;
  }
  const char *last = path + len;
  while (last > path && last[-1] != '/') {
    --last;
  }
  const auto n = static_cast<size_t>(path + len - last);
  return n == 0 || (n == 1 && last[0] == '.') || (n == 2 && last[0] == '.' && last[1] == '.');
}

// Whether the file name `first` (of n bytes) already belongs to the sandbox:
// "snap.<sandbox>." or "sem.snap.<sandbox>." and whatever follows.
bool in_sandbox_names(const char *first, size_t n, const char *snapname, size_t sandbox_len) {
  const auto starts = [&](const char *prefix, size_t prefix_len) {
    return n >= prefix_len + sandbox_len + 1 && memcmp(first, prefix, prefix_len) == 0 &&
           memcmp(first + prefix_len, snapname, sandbox_len) == 0 &&
           first[prefix_len + sandbox_len] == '.';
  };
  return starts("snap.", 5) || starts("sem.snap.", 9);
}

enum class verdict {
  as_is,    // the path goes on unchanged
  mapped,   // the path goes on as the mapping
  refused,  // the call fails; errno says why
};

// Decides what becomes of a path for which maybe_shm() holds, and writes the
// mapping to `out`. `call` names the call in the debug lines.
verdict map_path(const char *call, const char *path, path_buffer &out) {
  size_t len = 0;
  if (!normalise(path, out, &len)) {
    return verdict::as_is;  // longer than a path may be: the kernel's ENAMETOOLONG
  }
  // "/dev/shm/<first>[/<rest>]"; /dev/shm itself and everything else stay.
  constexpr size_t dir_len = shm_dir_len + 1;  // with its slash
  if (len <= dir_len || memcmp(out, shm_dir, shm_dir_len) != 0 || out[shm_dir_len] != '/') {
    return verdict::as_is;
  }
  const bool verbose = debugging();
  if (verbose) {
    debug(call, "()");
    debug("requested path: ", path);
  }
  const char *snapname = get_snap_name();
  if (snapname == nullptr) {
    return verdict::as_is;
  }
  const size_t sandbox_len = strlen(snapname);

  char *first = out + dir_len;
  const auto first_len = static_cast<size_t>(strchrnul(first, '/') - first);
  if (in_sandbox_names(first, first_len, snapname, sandbox_len)) {
    return verdict::as_is;
  }
  // kept() compares a terminated name: the first component alone. A longer
  // one is refused below, mapped or not.
  if (first_len <= NAME_MAX) {
    char name[NAME_MAX + 1];
    memcpy(name, first, first_len);
    name[first_len] = '\0';
    if (kept(keep_variable, name)) {
      return verdict::as_is;
    }
  }

  // "snap.<sandbox>." goes in front of the first component.
  const size_t prefix_len = 5 + sandbox_len + 1;
  if (prefix_len + first_len > NAME_MAX) {
    errno = ENAMETOOLONG;
    return verdict::refused;
  }
  // A '/' in the sandbox name would put the file in another directory.
  if (strchr(snapname, '/') != nullptr) {
    errno = EINVAL;
    return verdict::refused;
  }
  const bool slash = names_directory(path);
  if (len + prefix_len + (slash ? 1 : 0) >= sizeof out) {
    errno = ENAMETOOLONG;
    return verdict::refused;
  }
  // The rest moves along with its terminator.
  memmove(first + prefix_len, first,
          len - dir_len + 1);  // NOLINT(bugprone-not-null-terminated-result)
  char *end = append(first, "snap.", 5);
  end = append(end, snapname, sandbox_len);
  *end = '.';
  len += prefix_len;
  if (slash) {
    out[len++] = '/';
    out[len] = '\0';
  }
  if (verbose) {
    debug("rewritten path: ", out);
  }
  return verdict::mapped;
}

// What a call returns when it fails before the next definition is reached.
template <typename R>
constexpr R failure() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return -1;
  }
}

// The road of a call with one path, once maybe_shm() has said it may concern
// /dev/shm: `go` is called with the path that reaches the next definition.
// Out of line, so that the common road carries no path buffer.
template <typename Go>
__attribute__((noinline)) auto one_path(const char *call, const char *path, Go go)
    -> decltype(go(path)) {
  path_buffer mapped;
  switch (map_path(call, path, mapped)) {
    case verdict::as_is:
      return go(path);
    case verdict::refused:
      return failure<decltype(go(path))>();
    case verdict::mapped:
      break;
  }
  return go(static_cast<const char *>(mapped));
}

// The same for a call with two paths (rename, link), either of which may
// concern /dev/shm.
template <typename Go>
__attribute__((noinline)) int two_paths(const char *call, const char *from, const char *to, Go go) {
  path_buffer mapped_from;
  path_buffer mapped_to;
  const char *final_from = from;
  const char *final_to = to;
  if (maybe_shm(from)) {
    switch (map_path(call, from, mapped_from)) {
      case verdict::as_is:
        break;
      case verdict::refused:
        return -1;
      case verdict::mapped:
        final_from = mapped_from;
        break;
    }
  }
  if (maybe_shm(to)) {
    switch (map_path(call, to, mapped_to)) {
      case verdict::as_is:
        break;
      case verdict::refused:
        return -1;
      case verdict::mapped:
        final_to = mapped_to;
        break;
    }
  }
  return go(final_from, final_to);
}

// Length of the characters a template call fills in, with its suffix.
constexpr size_t template_xs = 6;

// The road of the mkstemp family: the next definition fills in the mapped
// template, and the caller's template gets the same characters in its own
// spelling, so that a later call with it finds the file through the mapping.
// `go` returns whether it succeeded.
template <typename Go>
__attribute__((noinline)) bool fill_template(const char *call, char *tmpl, int suffix_len, Go go) {
  path_buffer mapped;
  switch (map_path(call, tmpl, mapped)) {
    case verdict::as_is:
      return go(tmpl);
    case verdict::refused:
      return false;
    case verdict::mapped:
      break;
  }
  // The characters to fill and the suffix end both spellings alike, unless
  // the suffix itself holds a component the mapping rewrote.
  if (suffix_len < 0) {
    errno = EINVAL;
    return false;
  }
  const size_t tail = template_xs + static_cast<size_t>(suffix_len);
  const size_t tmpl_len = strlen(tmpl);
  const size_t mapped_len = strlen(mapped);
  if (tmpl_len < tail || mapped_len < tail ||
      memcmp(tmpl + tmpl_len - tail, mapped + mapped_len - tail, tail) != 0) {
    errno = EINVAL;
    return false;
  }
  if (!go(mapped)) {
    return false;
  }
  memcpy(tmpl + tmpl_len - tail, mapped + mapped_len - tail, template_xs);
  return true;
}

// A mode argument is there only with O_CREAT or O_TMPFILE.
constexpr bool needs_mode(int oflag) {
  return (oflag & O_CREAT) != 0 || (oflag & O_TMPFILE) == O_TMPFILE;
}

// Next definitions, one slot each.
template <typename Fn>
using slot = std::atomic<Fn>;

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open_2_fn = int (*)(const char *, int);
using openat_2_fn = int (*)(int, const char *, int);
using creat_fn = int (*)(const char *, mode_t);
using fopen_fn = FILE *(*)(const char *, const char *);
using freopen_fn = FILE *(*)(const char *, const char *, FILE *);
using path_fn = int (*)(const char *);
using unlinkat_fn = int (*)(int, const char *, int);
using two_fn = int (*)(const char *, const char *);
using renameat_fn = int (*)(int, const char *, int, const char *);
using renameat2_fn = int (*)(int, const char *, int, const char *, unsigned int);
using linkat_fn = int (*)(int, const char *, int, const char *, int);
using stat_fn = int (*)(const char *, struct stat *);
using stat64_fn = int (*)(const char *, struct stat64 *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);
using fstatat64_fn = int (*)(int, const char *, struct stat64 *, int);
using xstat_fn = int (*)(int, const char *, struct stat *);
using xstat64_fn = int (*)(int, const char *, struct stat64 *);
using fxstatat_fn = int (*)(int, int, const char *, struct stat *, int);
using fxstatat64_fn = int (*)(int, int, const char *, struct stat64 *, int);
using statx_fn = int (*)(int, const char *, int, unsigned int, struct statx *);
using access_fn = int (*)(const char *, int);
using faccessat_fn = int (*)(int, const char *, int, int);
using truncate_fn = int (*)(const char *, off_t);
using truncate64_fn = int (*)(const char *, off64_t);
using mode_fn = int (*)(const char *, mode_t);
using fchmodat_fn = int (*)(int, const char *, mode_t, int);
using chown_fn = int (*)(const char *, uid_t, gid_t);
using fchownat_fn = int (*)(int, const char *, uid_t, gid_t, int);
using mkdirat_fn = int (*)(int, const char *, mode_t);
using mkstemp_fn = int (*)(char *);
using mkostemp_fn = int (*)(char *, int);
using mkstemps_fn = int (*)(char *, int);
using mkostemps_fn = int (*)(char *, int, int);
using mkdtemp_fn = char *(*)(char *);

slot<open_fn> next_open, next_open64;
slot<openat_fn> next_openat, next_openat64;
slot<open_2_fn> next_open_2, next_open64_2;
slot<openat_2_fn> next_openat_2, next_openat64_2;
slot<creat_fn> next_creat, next_creat64;
slot<fopen_fn> next_fopen, next_fopen64;
slot<freopen_fn> next_freopen, next_freopen64;
slot<path_fn> next_unlink, next_remove, next_rmdir;
slot<unlinkat_fn> next_unlinkat;
slot<two_fn> next_rename, next_link;
slot<renameat_fn> next_renameat;
slot<renameat2_fn> next_renameat2;
slot<linkat_fn> next_linkat;
slot<stat_fn> next_stat, next_lstat;
slot<stat64_fn> next_stat64, next_lstat64;
slot<fstatat_fn> next_fstatat;
slot<fstatat64_fn> next_fstatat64;
slot<xstat_fn> next_xstat, next_lxstat;
slot<xstat64_fn> next_xstat64, next_lxstat64;
slot<fxstatat_fn> next_fxstatat;
slot<fxstatat64_fn> next_fxstatat64;
slot<statx_fn> next_statx;
slot<access_fn> next_access;
slot<faccessat_fn> next_faccessat;
slot<truncate_fn> next_truncate;
slot<truncate64_fn> next_truncate64;
slot<mode_fn> next_chmod, next_mkdir;
slot<fchmodat_fn> next_fchmodat;
slot<chown_fn> next_chown, next_lchown;
slot<fchownat_fn> next_fchownat;
slot<mkdirat_fn> next_mkdirat;
slot<mkstemp_fn> next_mkstemp, next_mkstemp64;
slot<mkostemp_fn> next_mkostemp, next_mkostemp64;
slot<mkstemps_fn> next_mkstemps, next_mkstemps64;
slot<mkostemps_fn> next_mkostemps, next_mkostemps64;
slot<mkdtemp_fn> next_mkdtemp;

// The body every call with one path shares: the next definition, then the
// common road or the road through /dev/shm. The arguments name `path`; on the
// second road the lambda's own `path` stands for the mapped one.
#define QUOLLEX_ONE_PATH(slot_name, symbol, path, ...)  \
  const auto next = next_definition(slot_name, symbol); \
  if (next == nullptr) {                                \
    return failure<decltype(next(__VA_ARGS__))>();      \
  }                                                     \
  (path) = opaque(path);                                \
  if (!maybe_shm(path)) {                               \
    return next(__VA_ARGS__);                           \
  }                                                     \
  return one_path(symbol, path, [&](const char *path) { return next(__VA_ARGS__); })

template <typename Fn>
inline __attribute__((always_inline)) int open_like(slot<Fn> &s, const char *symbol,
                                                    const char *path, int oflag, mode_t mode) {
  const Fn next = next_definition(s, symbol);
  if (next == nullptr) {
    return -1;
  }
  path = opaque(path);
  if (!maybe_shm(path)) {
    return next(path, oflag, mode);
  }
  return one_path(symbol, path, [&](const char *p) { return next(p, oflag, mode); });
}

template <typename Fn>
inline __attribute__((always_inline)) int openat_like(slot<Fn> &s, const char *symbol, int dirfd,
                                                      const char *path, int oflag, mode_t mode) {
  const Fn next = next_definition(s, symbol);
  if (next == nullptr) {
    return -1;
  }
  path = opaque(path);
  if (!maybe_shm(path)) {
    return next(dirfd, path, oflag, mode);
  }
  return one_path(symbol, path, [&](const char *p) { return next(dirfd, p, oflag, mode); });
}

template <typename Fn>
inline __attribute__((always_inline)) int two_path_call(slot<Fn> &s, const char *symbol,
                                                        const char *from, const char *to) {
  const Fn next = next_definition(s, symbol);
  if (next == nullptr) {
    return -1;
  }
  from = opaque(from);
  to = opaque(to);
  if (!maybe_shm(from) && !maybe_shm(to)) {
    return next(from, to);
  }
  return two_paths(symbol, from, to, [&](const char *f, const char *t) { return next(f, t); });
}

template <typename Fn, typename... Flags>
inline __attribute__((always_inline)) int template_call(slot<Fn> &s, const char *symbol, char *tmpl,
                                                        int suffix_len, Flags... flags) {
  const Fn next = next_definition(s, symbol);
  if (next == nullptr) {
    return -1;
  }
  tmpl = opaque(tmpl);
  if (!maybe_shm(tmpl)) {
    return next(tmpl, flags...);
  }
  int fd = -1;
  fill_template(symbol, tmpl, suffix_len, [&](char *t) {
    fd = next(t, flags...);
    return fd >= 0;
  });
  return fd;
}

}  // namespace

#define QUOLLEX_MODE_ARG(oflag) \
  mode_t mode = 0;              \
  if (needs_mode(oflag)) {      \
    va_list ap;                 \
    va_start(ap, oflag);        \
    mode = va_arg(ap, mode_t);  \
    va_end(ap);                 \
  }

// The C library's headers name the parameters with reserved names; these say
// what each one is.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

QUOLLEX_EXPORT int open(const char *path, int oflag, ...) {
  QUOLLEX_MODE_ARG(oflag)
  return open_like(next_open, "open", path, oflag, mode);
}

QUOLLEX_EXPORT int open64(const char *path, int oflag, ...) {
  QUOLLEX_MODE_ARG(oflag)
  return open_like(next_open64, "open64", path, oflag, mode);
}

QUOLLEX_EXPORT int openat(int dirfd, const char *path, int oflag, ...) {
  QUOLLEX_MODE_ARG(oflag)
  return openat_like(next_openat, "openat", dirfd, path, oflag, mode);
}

QUOLLEX_EXPORT int openat64(int dirfd, const char *path, int oflag, ...) {
  QUOLLEX_MODE_ARG(oflag)
  return openat_like(next_openat64, "openat64", dirfd, path, oflag, mode);
}

QUOLLEX_EXPORT int __open_2(const char *path, int oflag) {
  QUOLLEX_ONE_PATH(next_open_2, "__open_2", path, path, oflag);
}

QUOLLEX_EXPORT int __open64_2(const char *path, int oflag) {
  QUOLLEX_ONE_PATH(next_open64_2, "__open64_2", path, path, oflag);
}

QUOLLEX_EXPORT int __openat_2(int dirfd, const char *path, int oflag) {
  QUOLLEX_ONE_PATH(next_openat_2, "__openat_2", path, dirfd, path, oflag);
}

QUOLLEX_EXPORT int __openat64_2(int dirfd, const char *path, int oflag) {
  QUOLLEX_ONE_PATH(next_openat64_2, "__openat64_2", path, dirfd, path, oflag);
}

QUOLLEX_EXPORT int creat(const char *path, mode_t mode) {
  QUOLLEX_ONE_PATH(next_creat, "creat", path, path, mode);
}

QUOLLEX_EXPORT int creat64(const char *path, mode_t mode) {
  QUOLLEX_ONE_PATH(next_creat64, "creat64", path, path, mode);
}

QUOLLEX_EXPORT FILE *fopen(const char *path, const char *modes) {
  QUOLLEX_ONE_PATH(next_fopen, "fopen", path, path, modes);
}

QUOLLEX_EXPORT FILE *fopen64(const char *path, const char *modes) {
  QUOLLEX_ONE_PATH(next_fopen64, "fopen64", path, path, modes);
}

QUOLLEX_EXPORT FILE *freopen(const char *path, const char *modes, FILE *stream) {
  QUOLLEX_ONE_PATH(next_freopen, "freopen", path, path, modes, stream);
}

QUOLLEX_EXPORT FILE *freopen64(const char *path, const char *modes, FILE *stream) {
  QUOLLEX_ONE_PATH(next_freopen64, "freopen64", path, path, modes, stream);
}

QUOLLEX_EXPORT int unlink(const char *path) noexcept {
  QUOLLEX_ONE_PATH(next_unlink, "unlink", path, path);
}

QUOLLEX_EXPORT int unlinkat(int dirfd, const char *path, int flags) noexcept {
  QUOLLEX_ONE_PATH(next_unlinkat, "unlinkat", path, dirfd, path, flags);
}

QUOLLEX_EXPORT int remove(const char *path) noexcept {
  QUOLLEX_ONE_PATH(next_remove, "remove", path, path);
}

QUOLLEX_EXPORT int rmdir(const char *path) noexcept {
  QUOLLEX_ONE_PATH(next_rmdir, "rmdir", path, path);
}

QUOLLEX_EXPORT int rename(const char *from, const char *to) noexcept {
  return two_path_call(next_rename, "rename", from, to);
}

QUOLLEX_EXPORT int link(const char *from, const char *to) noexcept {
  return two_path_call(next_link, "link", from, to);
}

QUOLLEX_EXPORT int renameat(int fromfd, const char *from, int tofd, const char *to) noexcept {
  const auto next = next_definition(next_renameat, "renameat");
  if (next == nullptr) {
    return -1;
  }
  from = opaque(from);
  to = opaque(to);
  if (!maybe_shm(from) && !maybe_shm(to)) {
    return next(fromfd, from, tofd, to);
  }
  return two_paths("renameat", from, to,
                   [&](const char *f, const char *t) { return next(fromfd, f, tofd, t); });
}

QUOLLEX_EXPORT int renameat2(int fromfd, const char *from, int tofd, const char *to,
                             unsigned int flags) noexcept {
  const auto next = next_definition(next_renameat2, "renameat2");
  if (next == nullptr) {
    return -1;
  }
  from = opaque(from);
  to = opaque(to);
  if (!maybe_shm(from) && !maybe_shm(to)) {
    return next(fromfd, from, tofd, to, flags);
  }
  return two_paths("renameat2", from, to,
                   [&](const char *f, const char *t) { return next(fromfd, f, tofd, t, flags); });
}

QUOLLEX_EXPORT int linkat(int fromfd, const char *from, int tofd, const char *to,
                          int flags) noexcept {
  const auto next = next_definition(next_linkat, "linkat");
  if (next == nullptr) {
    return -1;
  }
  from = opaque(from);
  to = opaque(to);
  if (!maybe_shm(from) && !maybe_shm(to)) {
    return next(fromfd, from, tofd, to, flags);
  }
  return two_paths("linkat", from, to,
                   [&](const char *f, const char *t) { return next(fromfd, f, tofd, t, flags); });
}

QUOLLEX_EXPORT int stat(const char *path, struct stat *buf) noexcept {
  QUOLLEX_ONE_PATH(next_stat, "stat", path, path, buf);
}

QUOLLEX_EXPORT int stat64(const char *path, struct stat64 *buf) noexcept {
  QUOLLEX_ONE_PATH(next_stat64, "stat64", path, path, buf);
}

QUOLLEX_EXPORT int lstat(const char *path, struct stat *buf) noexcept {
  QUOLLEX_ONE_PATH(next_lstat, "lstat", path, path, buf);
}

QUOLLEX_EXPORT int lstat64(const char *path, struct stat64 *buf) noexcept {
  QUOLLEX_ONE_PATH(next_lstat64, "lstat64", path, path, buf);
}

QUOLLEX_EXPORT int fstatat(int dirfd, const char *path, struct stat *buf, int flags) noexcept {
  QUOLLEX_ONE_PATH(next_fstatat, "fstatat", path, dirfd, path, buf, flags);
}

QUOLLEX_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) noexcept {
  QUOLLEX_ONE_PATH(next_fstatat64, "fstatat64", path, dirfd, path, buf, flags);
}

// The stat family as programs built against the C library before 2.33 call it.
QUOLLEX_EXPORT int __xstat(int ver, const char *path, struct stat *buf) noexcept {
  QUOLLEX_ONE_PATH(next_xstat, "__xstat", path, ver, path, buf);
}

QUOLLEX_EXPORT int __xstat64(int ver, const char *path, struct stat64 *buf) noexcept {
  QUOLLEX_ONE_PATH(next_xstat64, "__xstat64", path, ver, path, buf);
}

QUOLLEX_EXPORT int __lxstat(int ver, const char *path, struct stat *buf) noexcept {
  QUOLLEX_ONE_PATH(next_lxstat, "__lxstat", path, ver, path, buf);
}

QUOLLEX_EXPORT int __lxstat64(int ver, const char *path, struct stat64 *buf) noexcept {
  QUOLLEX_ONE_PATH(next_lxstat64, "__lxstat64", path, ver, path, buf);
}

QUOLLEX_EXPORT int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf,
                              int flags) noexcept {
  QUOLLEX_ONE_PATH(next_fxstatat, "__fxstatat", path, ver, dirfd, path, buf, flags);
}

QUOLLEX_EXPORT int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *buf,
                                int flags) noexcept {
  QUOLLEX_ONE_PATH(next_fxstatat64, "__fxstatat64", path, ver, dirfd, path, buf, flags);
}

QUOLLEX_EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask,
                         struct statx *buf) noexcept {
  QUOLLEX_ONE_PATH(next_statx, "statx", path, dirfd, path, flags, mask, buf);
}

QUOLLEX_EXPORT int access(const char *path, int type) noexcept {
  QUOLLEX_ONE_PATH(next_access, "access", path, path, type);
}

QUOLLEX_EXPORT int faccessat(int dirfd, const char *path, int type, int flags) noexcept {
  QUOLLEX_ONE_PATH(next_faccessat, "faccessat", path, dirfd, path, type, flags);
}

QUOLLEX_EXPORT int truncate(const char *path, off_t length) noexcept {
  QUOLLEX_ONE_PATH(next_truncate, "truncate", path, path, length);
}

QUOLLEX_EXPORT int truncate64(const char *path, off64_t length) noexcept {
  QUOLLEX_ONE_PATH(next_truncate64, "truncate64", path, path, length);
}

QUOLLEX_EXPORT int chmod(const char *path, mode_t mode) noexcept {
  QUOLLEX_ONE_PATH(next_chmod, "chmod", path, path, mode);
}

QUOLLEX_EXPORT int fchmodat(int dirfd, const char *path, mode_t mode, int flags) noexcept {
  QUOLLEX_ONE_PATH(next_fchmodat, "fchmodat", path, dirfd, path, mode, flags);
}

QUOLLEX_EXPORT int chown(const char *path, uid_t owner, gid_t group) noexcept {
  QUOLLEX_ONE_PATH(next_chown, "chown", path, path, owner, group);
}

QUOLLEX_EXPORT int lchown(const char *path, uid_t owner, gid_t group) noexcept {
  QUOLLEX_ONE_PATH(next_lchown, "lchown", path, path, owner, group);
}

QUOLLEX_EXPORT int fchownat(int dirfd, const char *path, uid_t owner, gid_t group,
                            int flags) noexcept {
  QUOLLEX_ONE_PATH(next_fchownat, "fchownat", path, dirfd, path, owner, group, flags);
}

QUOLLEX_EXPORT int mkdir(const char *path, mode_t mode) noexcept {
  QUOLLEX_ONE_PATH(next_mkdir, "mkdir", path, path, mode);
}

QUOLLEX_EXPORT int mkdirat(int dirfd, const char *path, mode_t mode) noexcept {
  QUOLLEX_ONE_PATH(next_mkdirat, "mkdirat", path, dirfd, path, mode);
}

QUOLLEX_EXPORT int mkstemp(char *tmpl) { return template_call(next_mkstemp, "mkstemp", tmpl, 0); }

QUOLLEX_EXPORT int mkstemp64(char *tmpl) {
  return template_call(next_mkstemp64, "mkstemp64", tmpl, 0);
}

QUOLLEX_EXPORT int mkostemp(char *tmpl, int flags) {
  return template_call(next_mkostemp, "mkostemp", tmpl, 0, flags);
}

QUOLLEX_EXPORT int mkostemp64(char *tmpl, int flags) {
  return template_call(next_mkostemp64, "mkostemp64", tmpl, 0, flags);
}

QUOLLEX_EXPORT int mkstemps(char *tmpl, int suffix_len) {
  return template_call(next_mkstemps, "mkstemps", tmpl, suffix_len, suffix_len);
}

QUOLLEX_EXPORT int mkstemps64(char *tmpl, int suffix_len) {
  return template_call(next_mkstemps64, "mkstemps64", tmpl, suffix_len, suffix_len);
}

QUOLLEX_EXPORT int mkostemps(char *tmpl, int suffix_len, int flags) {
  return template_call(next_mkostemps, "mkostemps", tmpl, suffix_len, suffix_len, flags);
}

QUOLLEX_EXPORT int mkostemps64(char *tmpl, int suffix_len, int flags) {
  return template_call(next_mkostemps64, "mkostemps64", tmpl, suffix_len, suffix_len, flags);
}

QUOLLEX_EXPORT char *mkdtemp(char *tmpl) noexcept {
  const auto next = next_definition(next_mkdtemp, "mkdtemp");
  if (next == nullptr) {
    return nullptr;
  }
  tmpl = opaque(tmpl);
  if (!maybe_shm(tmpl)) {
    return next(tmpl);
  }
  const bool made = fill_template("mkdtemp", tmpl, 0, [&](char *t) { return next(t) != nullptr; });
  return made ? tmpl : nullptr;
}

}  // extern "C"

// 32-bit machines with a 64-bit time_t beside the 32-bit one (armhf): a
// program built with -D_TIME_BITS=64 (and so -D_FILE_OFFSET_BITS=64) calls
// these in place of stat, lstat and fstatat and their 64 forms. The rest of
// that build's calls bind the 64 forms above (open64, creat64, mkstemp64,
// truncate64 ...). Their buffer is the C library's own 64-bit-time struct
// stat, which these only hand on.
#if __TIMESIZE == 32
struct quollex_stat64_time64;

namespace {
using stat64_time64_fn = int (*)(const char *, quollex_stat64_time64 *);
using fstatat64_time64_fn = int (*)(int, const char *, quollex_stat64_time64 *, int);
slot<stat64_time64_fn> next_stat64_time64, next_lstat64_time64;
slot<fstatat64_time64_fn> next_fstatat64_time64;
}  // namespace

extern "C" {

QUOLLEX_EXPORT int __stat64_time64(const char *path, quollex_stat64_time64 *buf) noexcept {
  QUOLLEX_ONE_PATH(next_stat64_time64, "__stat64_time64", path, path, buf);
}

QUOLLEX_EXPORT int __lstat64_time64(const char *path, quollex_stat64_time64 *buf) noexcept {
  QUOLLEX_ONE_PATH(next_lstat64_time64, "__lstat64_time64", path, path, buf);
}

QUOLLEX_EXPORT int __fstatat64_time64(int dirfd, const char *path, quollex_stat64_time64 *buf,
                                      int flags) noexcept {
  QUOLLEX_ONE_PATH(next_fstatat64_time64, "__fstatat64_time64", path, dirfd, path, buf, flags);
}

}  // extern "C"
#endif  // __TIMESIZE == 32
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
