// callall: every call the three libraries stand in front of, one operation
// each, made where a program may make it: on a small alternate signal stack,
// on a thread with a small stack, in a signal handler that interrupted malloc,
// in the fork child of a parent whose other threads hold the C library's
// locks, beside a thread that calls setenv, and plainly. It is never linked
// against the libraries; the tests preload them.
//
//   callall SCENARIO TIMEOUT SCRATCH
//
// SCENARIO is one of plain, altstack, thread, malloc-signal, fork-locked,
// setenv, setenv-add-remove. TIMEOUT (seconds) bounds each call: one whose
// process is blocked that long (none of its threads runnable, no CPU time
// used) is hung, and so is one that has not returned after twelve times as
// long. A process that is only kept waiting for a CPU (a loaded machine, an
// emulator) is not blocked. SCRATCH is a directory outside /dev/shm
// the process may write to; it is spelled with a leading "//" so that it
// starts the way paths under /dev do.
//
// Each operation runs in a fresh process of its own (forked before the
// process made any of the calls), so that its call is the process's first:
// whatever a library does once (finding the next definition, reading the
// environment, loading a converter) happens in the hostile place itself.
// What the call needs beforehand (a file to stat, a semaphore to remove) is
// made by another process; what it leaves behind is removed after it.
//
// Output, one line per operation and place:
//
//   <symbol> <place> ok
//   <symbol> <place> skip <why>
//   <symbol> <place> FAIL <what happened>
//   stack <symbol> <place> total <first> <second> call <first> <second>
//   stack (none) - total <first> <second> call <first> <second>
//
// Every call must succeed and leave errno as it found it (a sentinel value
// set just before the call). The stack lines (altstack, thread) are for the
// first call of the process and a second one: "total" is the bytes of the
// small stack touched, from its top down to the deepest byte changed (it was
// filled with a pattern beforehand), the signal frame or the thread's start
// included: what the scenario's limit bounds. "call" is the part below the
// frame of the function that makes the call: the call's own use. "(none)" is
// the same for no call at all.
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <iconv.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "files/entry-points.h"
#include "files/roads.def"
#include "tests/support/call_arguments.h"

namespace {

constexpr int stat_ver = quollex_stat_ver;
constexpr int mknod_ver = quollex_mknod_ver;

// Seconds after which a call that has not returned is hung, however busy the
// machine: twelve times the time it may be blocked.
int hard_limit(int timeout) { return 12 * timeout; }

// errno before every call; no call sets it.
constexpr int sentinel = 0x5afe;

// SIGSTKSZ as binaries built before glibc 2.34 have it, and the smallest
// thread stack a program may ask for.
constexpr size_t alt_stack_size = 8192;
constexpr size_t thread_stack_size = 16384;
constexpr unsigned char fill = 0xa5;

constexpr int create_flags = O_CREAT | O_WRONLY | O_CLOEXEC;
constexpr mode_t file_mode = 0600;
constexpr int suffix_len = 4;  // ".sfx"

// Where an operation's object is. Files: `path` (and `path2`, the second name
// of rename and link; `tmpl`, `tmpl_sfx` the templates). Shared-memory
// objects and semaphores: `name`, empty where the place has no such names.
struct place {
  const char *label;
  char path[PATH_MAX];
  char path2[PATH_MAX];
  char tmpl[PATH_MAX];
  char tmpl_sfx[PATH_MAX];
  char name[PATH_MAX];
  bool device;  // an existing device: only calls that leave it as it is
};

// What the call left in the process, released after it.
struct held {
  int fd = -1;
  int fd2 = -1;  // a socket or a notification group the call uses
  FILE *stream = nullptr;
  DIR *dir = nullptr;
  sem_t *sem = SEM_FAILED;
  posix_spawn_file_actions_t actions{};
  bool actions_made = false;
  char tmpl[PATH_MAX] = "";
};

// What the call needs beforehand. On disk (made by another process): a
// file, a directory, a file with an extended attribute, a symbolic link. In
// the process itself (made just before the call): a stream; a directory
// stream of the directory that holds `path` (/dev/shm itself for the places
// there); a descriptor of the directory `path`; an AF_UNIX datagram socket,
// unbound, and beside it one bound at `path`; a stream socket listening at
// `path` with a connection waiting; an inotify or a fanotify
// group; an empty list of spawn actions.
enum class needs {
  nothing,
  file,
  dir,
  xattr_file,
  symlink,
  stream,
  dir_stream,
  dir_fd,
  socket,
  socket_server,
  stream_server,
  inotify,
  fanotify,
  spawn_actions,
  exec_dir,
  exec_dir_fd,  // a descriptor of the directory, for fexecve
  semaphore,
  shm_object
};

struct operation {
  int (*call)(const place &p, held &h);  // 0, or -1 with errno
  needs before = needs::nothing;
  bool device_ok = false;      // may run on /dev/null
  bool names = false;          // takes `name`, not a path
  bool signal_safe = true;     // the C library's own call is async-signal-safe
  const char *tmpl = nullptr;  // "plain" or "suffix": copies that template into held
  // The C library's own call leaves errno as it found it when it succeeds
  // (realpath does not: it tries each component as a link).
  bool keeps_errno = true;
  // Reads directory entries into the 32-bit struct dirent: where its inode
  // and offset are 32 bits wide, the C library itself fails with EOVERFLOW
  // on a file system whose entries do not fit (the scratch directory's, on
  // armhf), and the call is not counted there.
  bool narrow_entries = false;
};

// Why a call was not made or not counted.
enum skip_reason : int {
  not_skipped,
  not_signal_safe,
  lacks_privilege,
  entries_too_wide,
  system_lacks_it
};

constexpr bool narrow_dirent = sizeof(dirent{}.d_off) < 8 || sizeof(dirent{}.d_ino) < 8;

int fd_of(held &h, int fd) {
  h.fd = fd;
  return fd < 0 ? -1 : 0;
}
int stream_of(held &h, FILE *f) {
  h.stream = f;
  return f == nullptr ? -1 : 0;
}

struct stat st;
struct stat64 st64;
struct statx stx;

using op = operation;
constexpr needs file = needs::file;

// The files library's calls.
const op op_open{
    [](const place &p, held &h) { return fd_of(h, open(p.path, create_flags, file_mode)); },
    needs::nothing, true};
const op op_open64{
    [](const place &p, held &h) { return fd_of(h, open64(p.path, create_flags, file_mode)); },
    needs::nothing, true};
const op op_openat{[](const place &p, held &h) {
                     return fd_of(h, openat(AT_FDCWD, p.path, create_flags, file_mode));
                   },
                   needs::nothing, true};
const op op_openat64{[](const place &p, held &h) {
                       return fd_of(h, openat64(AT_FDCWD, p.path, create_flags, file_mode));
                     },
                     needs::nothing, true};
const op op___open_2{
    [](const place &p, held &h) { return fd_of(h, __open_2(p.path, O_RDONLY | O_CLOEXEC)); }, file,
    true};
const op op___open64_2{
    [](const place &p, held &h) { return fd_of(h, __open64_2(p.path, O_RDONLY | O_CLOEXEC)); },
    file, true};
const op op___openat_2{[](const place &p, held &h) {
                         return fd_of(h, __openat_2(AT_FDCWD, p.path, O_RDONLY | O_CLOEXEC));
                       },
                       file, true};
const op op___openat64_2{[](const place &p, held &h) {
                           return fd_of(h, __openat64_2(AT_FDCWD, p.path, O_RDONLY | O_CLOEXEC));
                         },
                         file, true};
const op op_creat{[](const place &p, held &h) { return fd_of(h, creat(p.path, file_mode)); },
                  needs::nothing, true};
const op op_creat64{[](const place &p, held &h) { return fd_of(h, creat64(p.path, file_mode)); },
                    needs::nothing, true};
const op op_fopen{[](const place &p, held &h) { return stream_of(h, fopen(p.path, "we")); },
                  needs::nothing, true, false, false};
const op op_fopen64{[](const place &p, held &h) { return stream_of(h, fopen64(p.path, "we")); },
                    needs::nothing, true, false, false};
const op op_freopen{
    [](const place &p, held &h) { return stream_of(h, freopen(p.path, "we", h.stream)); },
    needs::stream, true, false, false};
const op op_freopen64{
    [](const place &p, held &h) { return stream_of(h, freopen64(p.path, "we", h.stream)); },
    needs::stream, true, false, false};
const op op_unlink{[](const place &p, held &) { return unlink(p.path); }, file};
const op op_unlinkat{[](const place &p, held &) { return unlinkat(AT_FDCWD, p.path, 0); }, file};
const op op_remove{[](const place &p, held &) { return remove(p.path); }, file};
const op op_rmdir{[](const place &p, held &) { return rmdir(p.path); }, needs::dir};
const op op_rename{[](const place &p, held &) { return rename(p.path, p.path2); }, file};
const op op_renameat{
    [](const place &p, held &) { return renameat(AT_FDCWD, p.path, AT_FDCWD, p.path2); }, file};
const op op_renameat2{[](const place &p, held &) {
                        return renameat2(AT_FDCWD, p.path, AT_FDCWD, p.path2, RENAME_NOREPLACE);
                      },
                      file};
const op op_link{[](const place &p, held &) { return link(p.path, p.path2); }, file};
const op op_linkat{
    [](const place &p, held &) { return linkat(AT_FDCWD, p.path, AT_FDCWD, p.path2, 0); }, file};
const op op_stat{[](const place &p, held &) { return stat(p.path, &st); }, file, true};
const op op_stat64{[](const place &p, held &) { return stat64(p.path, &st64); }, file, true};
const op op_lstat{[](const place &p, held &) { return lstat(p.path, &st); }, file, true};
const op op_lstat64{[](const place &p, held &) { return lstat64(p.path, &st64); }, file, true};
const op op_fstatat{[](const place &p, held &) { return fstatat(AT_FDCWD, p.path, &st, 0); }, file,
                    true};
const op op_fstatat64{[](const place &p, held &) { return fstatat64(AT_FDCWD, p.path, &st64, 0); },
                      file, true};
const op op___xstat{[](const place &p, held &) { return __xstat(stat_ver, p.path, &st); }, file,
                    true};
const op op___xstat64{[](const place &p, held &) { return __xstat64(stat_ver, p.path, &st64); },
                      file, true};
const op op___lxstat{[](const place &p, held &) { return __lxstat(stat_ver, p.path, &st); }, file,
                     true};
const op op___lxstat64{[](const place &p, held &) { return __lxstat64(stat_ver, p.path, &st64); },
                       file, true};
const op op___fxstatat{
    [](const place &p, held &) { return __fxstatat(stat_ver, AT_FDCWD, p.path, &st, 0); }, file,
    true};
const op op___fxstatat64{
    [](const place &p, held &) { return __fxstatat64(stat_ver, AT_FDCWD, p.path, &st64, 0); }, file,
    true};
#if __TIMESIZE == 32
// The 64-bit-time stat calls take a buffer of that layout; room enough.
alignas(8) unsigned char st_time64[256];
auto *const st_t64 = reinterpret_cast<quollex_stat64_time64 *>(st_time64);
const op op___stat64_time64{[](const place &p, held &) { return __stat64_time64(p.path, st_t64); },
                            file, true};
const op op___lstat64_time64{
    [](const place &p, held &) { return __lstat64_time64(p.path, st_t64); }, file, true};
const op op___fstatat64_time64{
    [](const place &p, held &) { return __fstatat64_time64(AT_FDCWD, p.path, st_t64, 0); }, file,
    true};
// Null times: now, as the 32-bit calls below.
const op op___utimensat64{
    [](const place &p, held &) { return __utimensat64(AT_FDCWD, p.path, nullptr, 0); }, file};
const op op___futimesat64{
    [](const place &p, held &) { return __futimesat64(AT_FDCWD, p.path, nullptr); }, file};
const op op___utimes64{[](const place &p, held &) { return __utimes64(p.path, nullptr); }, file};
const op op___lutimes64{[](const place &p, held &) { return __lutimes64(p.path, nullptr); }, file};
const op op___utime64{[](const place &p, held &) { return __utime64(p.path, nullptr); }, file};
const op op___ftw64_time64{
    [](const place &p, held &) {
      return __ftw64_time64(
          p.path, [](const char *, const quollex_stat64_time64 *, int) { return 0; }, 4);
    },
    needs::dir, false, false, false};
const op op___nftw64_time64{
    [](const place &p, held &) {
      return __nftw64_time64(
          p.path, [](const char *, const quollex_stat64_time64 *, int, FTW *) { return 0; }, 4,
          FTW_PHYS);
    },
    needs::dir, false, false, false};
int fts_time64(const place &p, bool (*step)(FTS64 *)) {
  char *roots[] = {const_cast<char *>(p.path), nullptr};
  FTS64 *walk = __fts64_open_time64(roots, FTS_PHYSICAL, nullptr);
  if (walk == nullptr) {
    return -1;
  }
  const bool stepped = step(walk);
  return __fts64_close_time64(walk) == 0 && stepped ? 0 : -1;
}
const op op___fts64_read_time64{
    [](const place &p, held &) {
      return fts_time64(p, [](FTS64 *w) { return __fts64_read_time64(w) != nullptr; });
    },
    needs::dir,
    false,
    false,
    false,
    nullptr,
    false};
const op op___fts64_children_time64{[](const place &p, held &) {
                                      return fts_time64(p, [](FTS64 *w) {
                                        const bool read = __fts64_read_time64(w) != nullptr;
                                        __fts64_children_time64(w, 0);
                                        return read;
                                      });
                                    },
                                    needs::dir,
                                    false,
                                    false,
                                    false,
                                    nullptr,
                                    false};
const op op___fts64_close_time64{
    [](const place &p, held &) { return fts_time64(p, [](FTS64 *) { return true; }); },
    needs::dir,
    false,
    false,
    false,
    nullptr,
    false};
const op op___glob64_time64{[](const place &p, held &) {
                              quollex_glob64_time64 g{};
                              const int e = __glob64_time64(p.path, 0, nullptr, &g);
                              __globfree64_time64(&g);
                              return e == 0 ? 0 : -1;
                            },
                            file, false, false, false};
#endif
const op op_statx{
    [](const place &p, held &) { return statx(AT_FDCWD, p.path, 0, STATX_BASIC_STATS, &stx); },
    file, true};
const op op_access{[](const place &p, held &) { return access(p.path, R_OK | W_OK); }, file, true};
const op op_faccessat{
    [](const place &p, held &) { return faccessat(AT_FDCWD, p.path, R_OK | W_OK, 0); }, file, true};
const op op_truncate{[](const place &p, held &) { return truncate(p.path, 5); }, file};
const op op_truncate64{[](const place &p, held &) { return truncate64(p.path, 5); }, file};
const op op_chmod{[](const place &p, held &) { return chmod(p.path, 0640); }, file};
const op op_fchmodat{[](const place &p, held &) { return fchmodat(AT_FDCWD, p.path, 0640, 0); },
                     file};
const op op_chown{[](const place &p, held &) { return chown(p.path, getuid(), getgid()); }, file};
const op op_lchown{[](const place &p, held &) { return lchown(p.path, getuid(), getgid()); }, file};
const op op_fchownat{
    [](const place &p, held &) { return fchownat(AT_FDCWD, p.path, getuid(), getgid(), 0); }, file};
const op op_mkdir{[](const place &p, held &) { return mkdir(p.path, 0700); }};
const op op_mkdirat{[](const place &p, held &) { return mkdirat(AT_FDCWD, p.path, 0700); }};
const op op_mkstemp{[](const place &, held &h) { return fd_of(h, mkstemp(h.tmpl)); },
                    needs::nothing,
                    false,
                    false,
                    true,
                    "plain"};
const op op_mkstemp64{[](const place &, held &h) { return fd_of(h, mkstemp64(h.tmpl)); },
                      needs::nothing,
                      false,
                      false,
                      true,
                      "plain"};
const op op_mkostemp{[](const place &, held &h) { return fd_of(h, mkostemp(h.tmpl, O_CLOEXEC)); },
                     needs::nothing,
                     false,
                     false,
                     true,
                     "plain"};
const op op_mkostemp64{
    [](const place &, held &h) { return fd_of(h, mkostemp64(h.tmpl, O_CLOEXEC)); },
    needs::nothing,
    false,
    false,
    true,
    "plain"};
const op op_mkstemps{[](const place &, held &h) { return fd_of(h, mkstemps(h.tmpl, suffix_len)); },
                     needs::nothing,
                     false,
                     false,
                     true,
                     "suffix"};
const op op_mkstemps64{
    [](const place &, held &h) { return fd_of(h, mkstemps64(h.tmpl, suffix_len)); },
    needs::nothing,
    false,
    false,
    true,
    "suffix"};
const op op_mkostemps{
    [](const place &, held &h) { return fd_of(h, mkostemps(h.tmpl, suffix_len, O_CLOEXEC)); },
    needs::nothing,
    false,
    false,
    true,
    "suffix"};
const op op_mkostemps64{
    [](const place &, held &h) { return fd_of(h, mkostemps64(h.tmpl, suffix_len, O_CLOEXEC)); },
    needs::nothing,
    false,
    false,
    true,
    "suffix"};
const op op_mkdtemp{[](const place &, held &h) { return mkdtemp(h.tmpl) != nullptr ? 0 : -1; },
                    needs::nothing,
                    false,
                    false,
                    true,
                    "plain"};

// Calls of the files library beyond the opens, renames and stats.
const op op_euidaccess{[](const place &p, held &) { return euidaccess(p.path, R_OK); }, file, true};
const op op_eaccess{[](const place &p, held &) { return eaccess(p.path, R_OK); }, file, true};
const op op_utimensat{
    [](const place &p, held &) { return utimensat(AT_FDCWD, p.path, nullptr, 0); }, file};
const op op_utimes{[](const place &p, held &) { return utimes(p.path, nullptr); }, file};
const op op_lutimes{[](const place &p, held &) { return lutimes(p.path, nullptr); }, file};
const op op_futimesat{[](const place &p, held &) { return futimesat(AT_FDCWD, p.path, nullptr); },
                      file};
const op op_utime{[](const place &p, held &) { return utime(p.path, nullptr); }, file};
const op op_lchmod{[](const place &p, held &) { return lchmod(p.path, 0640); }, file, false, false,
                   false};
const op op_mknod{[](const place &p, held &) { return mknod(p.path, S_IFIFO | 0600, 0); }};
const op op_mknodat{
    [](const place &p, held &) { return mknodat(AT_FDCWD, p.path, S_IFIFO | 0600, 0); }};
dev_t no_device = 0;
const op op___xmknod{
    [](const place &p, held &) { return __xmknod(mknod_ver, p.path, S_IFIFO | 0600, &no_device); }};
const op op___xmknodat{[](const place &p, held &) {
  return __xmknodat(mknod_ver, AT_FDCWD, p.path, S_IFIFO | 0600, &no_device);
}};
const op op_mkfifo{[](const place &p, held &) { return mkfifo(p.path, 0600); }};
const op op_mkfifoat{[](const place &p, held &) { return mkfifoat(AT_FDCWD, p.path, 0600); }};
struct statfs sfs;
struct statfs64 sfs64;
struct statvfs svfs;
struct statvfs64 svfs64;
const op op_statfs{[](const place &p, held &) { return statfs(p.path, &sfs); }, file, true};
const op op_statfs64{[](const place &p, held &) { return statfs64(p.path, &sfs64); }, file, true};
const op op_statvfs{[](const place &p, held &) { return statvfs(p.path, &svfs); }, file, true,
                    false, false};
const op op_statvfs64{[](const place &p, held &) { return statvfs64(p.path, &svfs64); }, file, true,
                      false, false};
const op op_pathconf{
    [](const place &p, held &) { return pathconf(p.path, _PC_NAME_MAX) > 0 ? 0 : -1; }, file, true,
    false, false};
const op op_ftok{[](const place &p, held &) { return ftok(p.path, 1) == -1 ? -1 : 0; }, file, true,
                 false, false};

// Extended attributes: "user.q", set beforehand where the call reads or
// removes it.
char xattr_value[16];
const op op_setxattr{[](const place &p, held &) { return setxattr(p.path, "user.q", "v", 1, 0); },
                     file};
const op op_lsetxattr{[](const place &p, held &) { return lsetxattr(p.path, "user.q", "v", 1, 0); },
                      file};
const op op_getxattr{[](const place &p, held &) {
                       return getxattr(p.path, "user.q", xattr_value, sizeof xattr_value) < 0 ? -1
                                                                                              : 0;
                     },
                     needs::xattr_file};
const op op_lgetxattr{[](const place &p, held &) {
                        return lgetxattr(p.path, "user.q", xattr_value, sizeof xattr_value) < 0 ? -1
                                                                                                : 0;
                      },
                      needs::xattr_file};
const op op_listxattr{
    [](const place &p, held &) { return listxattr(p.path, nullptr, 0) < 0 ? -1 : 0; }, file};
const op op_llistxattr{
    [](const place &p, held &) { return llistxattr(p.path, nullptr, 0) < 0 ? -1 : 0; }, file};
const op op_removexattr{[](const place &p, held &) { return removexattr(p.path, "user.q"); },
                        needs::xattr_file};
const op op_lremovexattr{[](const place &p, held &) { return lremovexattr(p.path, "user.q"); },
                         needs::xattr_file};

// Notifications and handles.
const op op_inotify_add_watch{[](const place &p, held &h) {
                                return inotify_add_watch(h.fd2, p.path, IN_MODIFY) < 0 ? -1 : 0;
                              },
                              needs::inotify, true};
const op op_fanotify_mark{[](const place &p, held &h) {
                            return fanotify_mark(h.fd2, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, p.path);
                          },
                          needs::fanotify, true};
alignas(8) unsigned char handle_room[sizeof(file_handle) + MAX_HANDLE_SZ];
const op op_name_to_handle_at{[](const place &p, held &) {
                                auto *handle = reinterpret_cast<file_handle *>(handle_room);
                                handle->handle_bytes = MAX_HANDLE_SZ;
                                int mount_id = 0;
                                return name_to_handle_at(AT_FDCWD, p.path, handle, &mount_id, 0);
                              },
                              file, true};

// The working directory.
const op op_chdir{[](const place &p, held &) { return chdir(p.path); }, needs::dir};
const op op_fchdir{[](const place &, held &h) { return fchdir(h.fd); }, needs::dir_fd};

// Directories and their streams. The C library's own calls allocate.
const op op_opendir{[](const place &p, held &h) {
                      h.dir = opendir(p.path);
                      return h.dir == nullptr ? -1 : 0;
                    },
                    needs::dir, false, false, false};
const op op_fdopendir{[](const place &, held &h) {
                        h.dir = fdopendir(h.fd);
                        if (h.dir == nullptr) {
                          return -1;
                        }
                        h.fd = -1;  // the stream's now
                        return 0;
                      },
                      needs::dir_fd, false, false, false};
const op op_closedir{[](const place &, held &h) {
                       DIR *d = h.dir;
                       h.dir = nullptr;
                       return closedir(d);
                     },
                     needs::dir_stream, false, false, false};
const op op_readdir{[](const place &, held &h) { return readdir(h.dir) == nullptr ? -1 : 0; },
                    needs::dir_stream,
                    false,
                    false,
                    false,
                    nullptr,
                    true,
                    narrow_dirent};
const op op_readdir64{[](const place &, held &h) { return readdir64(h.dir) == nullptr ? -1 : 0; },
                      needs::dir_stream, false, false, false};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct dirent entry_room;
struct dirent64 entry64_room;
const op op_readdir_r{[](const place &, held &h) {
                        dirent *got = nullptr;
                        const int e = readdir_r(h.dir, &entry_room, &got);
                        return e == 0 && got != nullptr ? 0 : -1;
                      },
                      needs::dir_stream,
                      false,
                      false,
                      false,
                      nullptr,
                      true,
                      narrow_dirent};
const op op_readdir64_r{[](const place &, held &h) {
                          dirent64 *got = nullptr;
                          const int e = readdir64_r(h.dir, &entry64_room, &got);
                          return e == 0 && got != nullptr ? 0 : -1;
                        },
                        needs::dir_stream, false, false, false};
#pragma GCC diagnostic pop
template <typename Entry>
int listed(int n, Entry **list) {
  if (n < 0) {
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    free(list[i]);
  }
  free(list);
  return 0;
}
const op op_scandir{[](const place &p, held &) {
                      dirent **list = nullptr;
                      const int n = scandir(p.path, &list, nullptr, nullptr);
                      return listed(n, list);
                    },
                    needs::dir,
                    false,
                    false,
                    false,
                    nullptr,
                    true,
                    narrow_dirent};
const op op_scandir64{[](const place &p, held &) {
                        dirent64 **list = nullptr;
                        const int n = scandir64(p.path, &list, nullptr, nullptr);
                        return listed(n, list);
                      },
                      needs::dir, false, false, false};
const op op_scandirat{[](const place &p, held &) {
                        dirent **list = nullptr;
                        const int n = scandirat(AT_FDCWD, p.path, &list, nullptr, nullptr);
                        return listed(n, list);
                      },
                      needs::dir,
                      false,
                      false,
                      false,
                      nullptr,
                      true,
                      narrow_dirent};
const op op_scandirat64{[](const place &p, held &) {
                          dirent64 **list = nullptr;
                          const int n = scandirat64(AT_FDCWD, p.path, &list, nullptr, nullptr);
                          return listed(n, list);
                        },
                        needs::dir, false, false, false};
const op op_glob{[](const place &p, held &) {
                   glob_t g{};
                   const int e = glob(p.path, 0, nullptr, &g);
                   globfree(&g);
                   return e == 0 ? 0 : -1;
                 },
                 file, false, false, false};
const op op_glob64{[](const place &p, held &) {
                     glob64_t g{};
                     const int e = glob64(p.path, 0, nullptr, &g);
                     globfree64(&g);
                     return e == 0 ? 0 : -1;
                   },
                   file, false, false, false};
const op op_ftw{[](const place &p, held &) {
                  return ftw(
                      p.path, [](const char *, const struct stat *, int) { return 0; }, 4);
                },
                needs::dir, false, false, false};
const op op_ftw64{[](const place &p, held &) {
                    return ftw64(
                        p.path, [](const char *, const struct stat64 *, int) { return 0; }, 4);
                  },
                  needs::dir, false, false, false};
const op op_nftw{[](const place &p, held &) {
                   return nftw(
                       p.path, [](const char *, const struct stat *, int, FTW *) { return 0; }, 4,
                       FTW_PHYS);
                 },
                 needs::dir, false, false, false};
const op op_nftw64{[](const place &p, held &) {
                     return nftw64(
                         p.path, [](const char *, const struct stat64 *, int, FTW *) { return 0; },
                         4, FTW_PHYS);
                   },
                   needs::dir, false, false, false};

// fts: a walk of the directory opened (fts_open, which no library takes),
// one step of it made, and closed. fts_children sets errno to 0 itself,
// and gives none for an empty directory (or entries too wide for it); a
// root in /dev/shm is walked in the program's spelling, which fts_open
// hands on unmapped, and the C library reports the root it cannot stat
// with errno set: none of these keeps errno.
template <typename Walk, typename Open, typename Step, typename Close>
int fts_step(const place &p, Open open, Step step, Close close) {
  char *roots[] = {const_cast<char *>(p.path), nullptr};
  Walk *walk = open(roots, FTS_PHYSICAL, nullptr);
  if (walk == nullptr) {
    return -1;
  }
  const bool stepped = step(walk);
  return close(walk) == 0 && stepped ? 0 : -1;
}
int fts_plain(const place &p, bool (*step)(FTS *)) {
  return fts_step<FTS>(p, fts_open, step, fts_close);
}
int fts_64(const place &p, bool (*step)(FTS64 *)) {
  return fts_step<FTS64>(p, fts64_open, step, fts64_close);
}
const op op_fts_read{[](const place &p, held &) {
                       return fts_plain(p, [](FTS *w) { return fts_read(w) != nullptr; });
                     },
                     needs::dir,
                     false,
                     false,
                     false,
                     nullptr,
                     false};
const op op_fts64_read{[](const place &p, held &) {
                         return fts_64(p, [](FTS64 *w) { return fts64_read(w) != nullptr; });
                       },
                       needs::dir,
                       false,
                       false,
                       false,
                       nullptr,
                       false};
const op op_fts_children{[](const place &p, held &) {
                           return fts_plain(p, [](FTS *w) {
                             const bool read = fts_read(w) != nullptr;
                             fts_children(w, 0);
                             return read;
                           });
                         },
                         needs::dir,
                         false,
                         false,
                         false,
                         nullptr,
                         false};
const op op_fts64_children{[](const place &p, held &) {
                             return fts_64(p, [](FTS64 *w) {
                               const bool read = fts64_read(w) != nullptr;
                               fts64_children(w, 0);
                               return read;
                             });
                           },
                           needs::dir,
                           false,
                           false,
                           false,
                           nullptr,
                           false};
const op op_fts_close{
    [](const place &p, held &) { return fts_plain(p, [](FTS *) { return true; }); },
    needs::dir,
    false,
    false,
    false,
    nullptr,
    false};
const op op_fts64_close{
    [](const place &p, held &) { return fts_64(p, [](FTS64 *) { return true; }); },
    needs::dir,
    false,
    false,
    false,
    nullptr,
    false};

// Paths the C library resolves, links and their texts (the second name as
// the text: an absolute path where the first is).
char resolved_room[PATH_MAX];
char link_text[PATH_MAX];
const op op_realpath{
    [](const place &p, held &) { return realpath(p.path, resolved_room) == nullptr ? -1 : 0; },
    file,
    true,
    false,
    false,
    nullptr,
    false};
const op op___realpath_chk{
    [](const place &p, held &) {
      return __realpath_chk(p.path, resolved_room, sizeof resolved_room) == nullptr ? -1 : 0;
    },
    file,
    true,
    false,
    false,
    nullptr,
    false};
const op op_canonicalize_file_name{[](const place &p, held &) {
                                     char *r = canonicalize_file_name(p.path);
                                     free(r);
                                     return r == nullptr ? -1 : 0;
                                   },
                                   file,
                                   true,
                                   false,
                                   false,
                                   nullptr,
                                   false};
const op op_symlink{[](const place &p, held &) { return symlink(p.path2, p.path); }};
const op op_symlinkat{[](const place &p, held &) { return symlinkat(p.path2, AT_FDCWD, p.path); }};
const op op_readlink{[](const place &p, held &) {
                       return readlink(p.path, link_text, sizeof link_text) > 0 ? 0 : -1;
                     },
                     needs::symlink};
const op op_readlinkat{[](const place &p, held &) {
                         return readlinkat(AT_FDCWD, p.path, link_text, sizeof link_text) > 0 ? 0
                                                                                              : -1;
                       },
                       needs::symlink};
const op op___readlink_chk{
    [](const place &p, held &) {
      return __readlink_chk(p.path, link_text, sizeof link_text, sizeof link_text) > 0 ? 0 : -1;
    },
    needs::symlink};
const op op___readlinkat_chk{[](const place &p, held &) {
                               return __readlinkat_chk(AT_FDCWD, p.path, link_text,
                                                       sizeof link_text, sizeof link_text) > 0
                                          ? 0
                                          : -1;
                             },
                             needs::symlink};

// Spawn actions keep a copy of the path; they allocate.
const op op_posix_spawn_file_actions_addopen{[](const place &p, held &h) {
                                               const int e = posix_spawn_file_actions_addopen(
                                                   &h.actions, 3, p.path, O_RDONLY, 0);
                                               return e == 0 ? 0 : -1;
                                             },
                                             needs::spawn_actions, true, false, false};
const op op_posix_spawn_file_actions_addchdir_np{
    [](const place &p, held &h) {
      const int e = posix_spawn_file_actions_addchdir_np(&h.actions, p.path);
      return e == 0 ? 0 : -1;
    },
    needs::spawn_actions, true, false, false};

// Programs and libraries: a directory at `path`, which the kernel refuses to
// run (EACCES) and the loader to load. The call has done its work when it
// fails that way; errno is then its own, and is set back.
int refused_as_expected(bool failed, int want) {
  if (!failed || (want != 0 && errno != want)) {
    return -1;
  }
  errno = sentinel;
  return 0;
}
char exec_arg0[] = "callall";
char *exec_argv[] = {exec_arg0, nullptr};
// The C library's spawn leaves the child's errno in the parent's. Under
// qemu-user, whose vfork does not share memory, the child's failure comes
// back as the C library's exit status for it (127) instead.
int spawn_refused(int e, pid_t pid) {
  int status = 0;
  if (e == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) == 127) {
    e = EACCES;
  }
  if (e != EACCES) {
    errno = e;
    return -1;
  }
  errno = sentinel;
  return 0;
}
const op op_execve{[](const place &p, held &) {
                     return refused_as_expected(execve(p.path, exec_argv, environ) == -1, EACCES);
                   },
                   needs::dir};
const op op_execv{[](const place &p, held &) {
                    return refused_as_expected(execv(p.path, exec_argv) == -1, EACCES);
                  },
                  needs::dir};
const op op_execveat{[](const place &p, held &) {
                       return refused_as_expected(
                           execveat(AT_FDCWD, p.path, exec_argv, environ, 0) == -1, EACCES);
                     },
                     needs::exec_dir};
const op op_execvp{[](const place &p, held &) {
                     return refused_as_expected(execvp(p.path, exec_argv) == -1, EACCES);
                   },
                   needs::dir, false, false, false};
const op op_execvpe{[](const place &p, held &) {
                      return refused_as_expected(execvpe(p.path, exec_argv, environ) == -1, EACCES);
                    },
                    needs::dir, false, false, false};
const op op_execl{[](const place &p, held &) {
                    return refused_as_expected(execl(p.path, "callall", nullptr) == -1, EACCES);
                  },
                  needs::dir};
const op op_execle{[](const place &p, held &) {
                     return refused_as_expected(execle(p.path, "callall", nullptr, environ) == -1,
                                                EACCES);
                   },
                   needs::dir};
const op op_execlp{[](const place &p, held &) {
                     return refused_as_expected(execlp(p.path, "callall", nullptr) == -1, EACCES);
                   },
                   needs::dir, false, false, false};
// A descriptor of the directory: the kernel refuses to run it.
const op op_fexecve{[](const place &, held &h) {
                      return refused_as_expected(fexecve(h.fd, exec_argv, environ) == -1, EACCES);
                    },
                    needs::exec_dir_fd};
const op op_posix_spawn{[](const place &p, held &) {
                          pid_t pid = 0;
                          return spawn_refused(
                              posix_spawn(&pid, p.path, nullptr, nullptr, exec_argv, environ), pid);
                        },
                        needs::dir, false, false, false};
const op op_posix_spawnp{
    [](const place &p, held &) {
      pid_t pid = 0;
      return spawn_refused(posix_spawnp(&pid, p.path, nullptr, nullptr, exec_argv, environ), pid);
    },
    needs::dir, false, false, false};
// The loader allocates, and sets errno as it likes on the way.
const op op_dlopen{[](const place &p, held &) {
                     return refused_as_expected(dlopen(p.path, RTLD_NOW) == nullptr, 0);
                   },
                   needs::dir,
                   false,
                   false,
                   false,
                   nullptr,
                   false};
const op op_dlmopen{[](const place &p, held &) {
                      return refused_as_expected(dlmopen(LM_ID_BASE, p.path, RTLD_NOW) == nullptr,
                                                 0);
                    },
                    needs::dir,
                    false,
                    false,
                    false,
                    nullptr,
                    false};

// Unix sockets at `path`.
sockaddr_un address_of(const place &p, socklen_t *len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = strnlen(p.path, sizeof a.sun_path - 1);
  memcpy(a.sun_path, p.path, n);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return a;
}
const op op_bind{[](const place &p, held &h) {
                   socklen_t len = 0;
                   const sockaddr_un a = address_of(p, &len);
                   return bind(h.fd2, reinterpret_cast<const sockaddr *>(&a), len);
                 },
                 needs::socket};
const op op_connect{[](const place &p, held &h) {
                      socklen_t len = 0;
                      const sockaddr_un a = address_of(p, &len);
                      return connect(h.fd2, reinterpret_cast<const sockaddr *>(&a), len);
                    },
                    needs::socket_server};
const op op_sendto{
    [](const place &p, held &h) {
      socklen_t len = 0;
      const sockaddr_un a = address_of(p, &len);
      return sendto(h.fd2, "q", 1, 0, reinterpret_cast<const sockaddr *>(&a), len) == 1 ? 0 : -1;
    },
    needs::socket_server};
// A one-byte datagram by `send` (sendmsg, or its 64-bit-time entry point)
// to the socket bound at `path`.
int send_message(const place &p, held &h, ssize_t (*send)(int, const msghdr *, int)) {
  socklen_t len = 0;
  sockaddr_un a = address_of(p, &len);
  char byte = 'q';
  iovec iov{&byte, 1};
  msghdr m{};
  m.msg_name = &a;
  m.msg_namelen = len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  return send(h.fd2, &m, 0) == 1 ? 0 : -1;
}
const op op_sendmsg{[](const place &p, held &h) { return send_message(p, h, sendmsg); },
                    needs::socket_server};
#if __TIMESIZE == 32
const op op___sendmsg64{[](const place &p, held &h) { return send_message(p, h, __sendmsg64); },
                        needs::socket_server};
#endif

// Names that come back: the working directory (a directory at `path`,
// entered behind the libraries' back so that the call is still the first),
// socket addresses, inotify events.
char cwd_text[512];
const op op_getcwd{[](const place &p, held &h) {
                     (void)p;
                     if (syscall(SYS_fchdir, h.fd) != 0) {
                       return -1;
                     }
                     return getcwd(cwd_text, sizeof cwd_text) != nullptr ? 0 : -1;
                   },
                   needs::dir_fd};
const op op___getcwd_chk{
    [](const place &, held &h) {
      if (syscall(SYS_fchdir, h.fd) != 0) {
        return -1;
      }
      return __getcwd_chk(cwd_text, sizeof cwd_text, sizeof cwd_text) != nullptr ? 0 : -1;
    },
    needs::dir_fd};
const op op_get_current_dir_name{[](const place &, held &h) {
                                   if (syscall(SYS_fchdir, h.fd) != 0) {
                                     return -1;
                                   }
                                   char *d = get_current_dir_name();
                                   free(d);
                                   return d != nullptr ? 0 : -1;
                                 },
                                 needs::dir_fd, false, false, false};
sockaddr_un name_back;
socklen_t name_back_len;
const op op_getsockname{[](const place &, held &h) {
                          name_back_len = sizeof name_back;
                          return getsockname(h.fd, reinterpret_cast<sockaddr *>(&name_back),
                                             &name_back_len);
                        },
                        needs::socket_server};
const op op_getpeername{[](const place &, held &h) {
                          name_back_len = sizeof name_back;
                          return getpeername(h.fd2, reinterpret_cast<sockaddr *>(&name_back),
                                             &name_back_len);
                        },
                        needs::stream_server};
const op op_accept{[](const place &, held &h) {
                     name_back_len = sizeof name_back;
                     const int fd =
                         accept(h.fd, reinterpret_cast<sockaddr *>(&name_back), &name_back_len);
                     return fd < 0 ? -1 : close(fd);
                   },
                   needs::stream_server};
const op op_accept4{[](const place &, held &h) {
                      name_back_len = sizeof name_back;
                      const int fd = accept4(h.fd, reinterpret_cast<sockaddr *>(&name_back),
                                             &name_back_len, SOCK_CLOEXEC);
                      return fd < 0 ? -1 : close(fd);
                    },
                    needs::stream_server};
// A datagram from the unbound socket to the one bound at `path`, received.
const op op_recvfrom{
    [](const place &p, held &h) {
      socklen_t len = 0;
      const sockaddr_un a = address_of(p, &len);
      char byte = 'q';
      if (sendto(h.fd2, &byte, 1, 0, reinterpret_cast<const sockaddr *>(&a), len) != 1) {
        return -1;
      }
      name_back_len = sizeof name_back;
      return recvfrom(h.fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&name_back),
                      &name_back_len) == 1
                 ? 0
                 : -1;
    },
    needs::socket_server};
const op op_recvmsg{
    [](const place &p, held &h) {
      socklen_t len = 0;
      const sockaddr_un a = address_of(p, &len);
      char byte = 'q';
      if (sendto(h.fd2, &byte, 1, 0, reinterpret_cast<const sockaddr *>(&a), len) != 1) {
        return -1;
      }
      iovec iov{&byte, 1};
      msghdr m{};
      m.msg_name = &name_back;
      m.msg_namelen = sizeof name_back;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      return recvmsg(h.fd, &m, MSG_DONTWAIT) == 1 ? 0 : -1;
    },
    needs::socket_server};
#if __TIMESIZE == 32
const op op___recvmsg64{
    [](const place &p, held &h) {
      socklen_t len = 0;
      const sockaddr_un a = address_of(p, &len);
      char byte = 'q';
      if (sendto(h.fd2, &byte, 1, 0, reinterpret_cast<const sockaddr *>(&a), len) != 1) {
        return -1;
      }
      iovec iov{&byte, 1};
      msghdr m{};
      m.msg_name = &name_back;
      m.msg_namelen = sizeof name_back;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      return __recvmsg64(h.fd, &m, MSG_DONTWAIT) == 1 ? 0 : -1;
    },
    needs::socket_server};
#endif
const op op_inotify_init{[](const place &, held &h) { return fd_of(h, inotify_init()); }};
const op op_inotify_init1{
    [](const place &, held &h) { return fd_of(h, inotify_init1(IN_CLOEXEC)); }};
// An event of the file at `path`, seen by a watch on it and by one on
// /dev/shm (where the file lies there), read.
alignas(inotify_event) char events[2 * (sizeof(inotify_event) + NAME_MAX + 1)];
template <typename Read>
int read_an_event(const place &p, held &h, Read read_with) {
  if (inotify_add_watch(h.fd2, p.path, IN_ATTRIB) < 0 ||
      inotify_add_watch(h.fd2, "/dev/shm", IN_ATTRIB) < 0) {
    return -1;
  }
  const int fd = open(p.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int changed = fchmod(fd, file_mode);
  close(fd);
  return changed == 0 && read_with(h.fd2) > 0 ? 0 : -1;
}
const op op_read{[](const place &p, held &h) {
                   return read_an_event(p, h,
                                        [](int fd) { return read(fd, events, sizeof events); });
                 },
                 needs::inotify};
const op op___read_chk{[](const place &p, held &h) {
                         return read_an_event(p, h, [](int fd) {
                           return __read_chk(fd, events, sizeof events, sizeof events);
                         });
                       },
                       needs::inotify};

// The shared-memory library's.
const op op_shm_open{[](const place &p, held &h) {
                       return fd_of(h, shm_open(p.name, O_CREAT | O_EXCL | O_RDWR, file_mode));
                     },
                     needs::nothing, false, true};
const op op_shm_unlink{[](const place &p, held &) { return shm_unlink(p.name); }, needs::shm_object,
                       false, true};

// The semaphore library's. The C library's sem_open allocates (it keeps a
// tree of the semaphores mapped), so a signal handler may not call it.
const op op_sem_open{[](const place &p, held &h) {
                       h.sem = sem_open(p.name, O_CREAT | O_EXCL, file_mode, 0U);
                       return h.sem == SEM_FAILED ? -1 : 0;
                     },
                     needs::nothing, false, true, false};
const op op_sem_unlink{[](const place &p, held &) { return sem_unlink(p.name); }, needs::semaphore,
                       false, true};

// No call at all: what the scenario itself uses.
const op op_none{[](const place &, held &) { return 0; }, needs::nothing, true, true};

// A call's result as an operation's: -1 (or null) is a failure.
template <typename R>
int result_of_call(R r) {
  if constexpr (std::is_pointer_v<R>) {
    return r == nullptr ? -1 : 0;
  } else {
    return r == static_cast<R>(-1) ? -1 : 0;
  }
}

}  // namespace

// Operations made from the call table: every call of the files library on a
// road of one path (one that roads.def has the fuzz target drive as one or
// at_one) made on an existing file, with call_arguments.h's values for its
// other parameters, and not counted in a signal handler (nothing says the C
// library's own call is async-signal-safe). A call with an operation of its
// own above takes that one: the table below looks here only for the calls
// that have none.
namespace made_from_the_table {

#define SAFETY_OP(symbol, args)                                                              \
  [[maybe_unused]] const op op_##symbol{[](const place &p, held &) {                         \
                                          QUOLLEX_CALL_ARGUMENTS(p.path, p.path2, AT_FDCWD,  \
                                                                 AT_FDCWD, nullptr, 0,       \
                                                                 O_RDONLY | O_CLOEXEC, "re") \
                                          return result_of_call(::symbol args);              \
                                        },                                                   \
                                        needs::file, false, false, false};
#define SAFETY_OP_one(symbol, args) SAFETY_OP(symbol, args)
#define SAFETY_OP_at_one(symbol, args) SAFETY_OP(symbol, args)
#define SAFETY_OP_two(symbol, args)
#define SAFETY_OP_at_two(symbol, args)
#define SAFETY_OP_temp(symbol, args)
#define SAFETY_OP_temp_suffix(symbol, args)
#define SAFETY_OP_no(symbol, args)
#define SAFETY_CALL(...) SAFETY_CALL_(__VA_ARGS__)
#define SAFETY_CALL_(note, fuzzed, symbol, args) SAFETY_OP_##fuzzed(symbol, args)
#define QUOLLEX_CALL(symbol, road, params, args) \
  SAFETY_CALL(QUOLLEX_ROAD_TRAITS_##road, symbol, args)
// readdir_r and readdir64_r are deprecated, and still called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "files/calls.def"
#pragma GCC diagnostic pop
#undef QUOLLEX_CALL

}  // namespace made_from_the_table

namespace {

// The operations above first, then the ones made from the table.
using namespace made_from_the_table;

struct entry {
  const char *symbol;
  const operation *op;
};

// Every call of every library's table: one missing here does not compile.
#define QUOLLEX_CALL(symbol, ...) {#symbol, &op_##symbol},
const entry calls[] = {
#include "quollex-every-call.def"
};
#undef QUOLLEX_CALL

// --- Results, shared with the processes that make the calls ---------------

enum stage : int { not_started, preparing, calling, releasing, cleaning, finished };
const char *const stage_names[] = {"before it started", "preparing",   "the call",
                                   "releasing",         "cleaning up", "finishing"};

struct outcome {
  std::atomic<int> stage{not_started};
  int called = 0;  // the call returned
  int rc = 0;
  int err = 0;                   // errno after the call
  int prepare_err = 0;           // the preparation failed with this errno
  int child_signal = 0;          // a fork child died of it (fork-locked)
  std::atomic<pid_t> caller{0};  // the process that makes the call
  int child_stage = 0;
  int skipped = 0;
  long stack_first = -1;  // bytes of the small stack used, first and second call
  long stack_second = -1;
  long call_first = -1;  // of which the call itself, below its caller's frame
  long call_second = -1;
  char filled[PATH_MAX] = "";  // the template as the call left it
};

// The one operation this process runs, for the signal handlers.
const operation *current = nullptr;
const place *here = nullptr;
held holding_now;
held *holding = &holding_now;

// What the call leaves, empty again for the next round.
held &fresh_held() {
  holding_now = held{};
  return holding_now;
}
outcome *result = nullptr;

// The small stack the call runs on, when it runs on one (altstack, thread),
// and the bytes of it the call itself used below its caller's frame.
unsigned char *small_stack_bottom = nullptr;
long call_depth = -1;

// How far below the caller's frame the pattern is refilled before the call.
constexpr size_t refill_margin = 128;

// The call itself: errno set to the sentinel, the result and errno kept.
// Async-signal-safe, as long as the call is.
__attribute__((noinline)) void attempt() {
  const int saved = errno;
  result->stage = calling;
  auto *const frame = static_cast<unsigned char *>(__builtin_frame_address(0));
  unsigned char *const mark = frame - refill_margin;
  if (small_stack_bottom != nullptr && mark > small_stack_bottom) {
    // Whatever ran below here before (the thread's start) is not the call's.
    memset(small_stack_bottom, fill, static_cast<size_t>(mark - small_stack_bottom));
  }
  if (result->skipped != not_skipped) {
    result->stage = releasing;
    errno = saved;
    return;  // what the call needs could not be had
  }
  errno = sentinel;
  const int rc = current->call(*here, *holding);
  const int err = errno;
  if (small_stack_bottom != nullptr && mark > small_stack_bottom) {
    const unsigned char *deepest = small_stack_bottom;
    while (deepest < mark && *deepest == fill) {
      ++deepest;
    }
    call_depth = frame - deepest;
  }
  result->rc = rc;
  result->err = rc == 0 && !current->keeps_errno ? sentinel : err;
  if (rc != 0 && err == EOVERFLOW && current->narrow_entries) {
    result->skipped = entries_too_wide;
  }
  result->called = 1;
  memcpy(result->filled, holding->tmpl, strlen(holding->tmpl) + 1);
  result->stage = releasing;
  errno = saved;
}

// Releases what the call left in the process.
void release(held &h) {
  if (h.fd >= 0) {
    close(h.fd);
    h.fd = -1;
  }
  if (h.fd2 >= 0) {
    close(h.fd2);
    h.fd2 = -1;
  }
  if (h.stream != nullptr) {
    fclose(h.stream);
    h.stream = nullptr;
  }
  if (h.dir != nullptr) {
    closedir(h.dir);
    h.dir = nullptr;
  }
  if (h.actions_made) {
    posix_spawn_file_actions_destroy(&h.actions);
    h.actions_made = false;
  }
  if (h.sem != SEM_FAILED) {
    sem_close(h.sem);
    h.sem = SEM_FAILED;
  }
}

// Removes whatever the operation may have made, through the calls a program
// makes (so through the libraries, which map them alike). Never on a device.
void clean(const operation &o, const place &p) {
  if (p.device) {
    return;
  }
  if (&o == &op_sem_open || &o == &op_sem_unlink) {
    sem_unlink(p.name);
  } else if (o.names) {
    shm_unlink(p.name);
  } else {
    for (const char *path : {p.path, p.path2, static_cast<const char *>(result->filled)}) {
      if (path[0] != '\0') {
        unlink(path);
        rmdir(path);
      }
    }
  }
}

// What the call needs in the process itself: a stream, a template.
void prepare_here(const operation &o, const place &p, held &h) {
  if (o.before == needs::stream) {
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    h.stream = fdopen(fd, "r");
  }
  if (o.tmpl != nullptr) {
    snprintf(h.tmpl, sizeof h.tmpl, "%s", strcmp(o.tmpl, "plain") == 0 ? p.tmpl : p.tmpl_sfx);
  }
  switch (o.before) {
    case needs::dir_stream: {
      char parent[PATH_MAX];
      snprintf(parent, sizeof parent, "%s", p.path);
      char *slash = strrchr(parent, '/');
      if (slash != nullptr) {
        *slash = '\0';
      }
      h.dir = opendir(parent);
      break;
    }
    case needs::dir_fd:
      h.fd = open(p.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      break;
    case needs::socket_server: {
      h.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      socklen_t len = 0;
      const sockaddr_un a = address_of(p, &len);
      if (bind(h.fd, reinterpret_cast<const sockaddr *>(&a), len) != 0) {
        result->prepare_err = errno;  // the call then has no server to reach
      }
      h.fd2 = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      break;
    }
    case needs::socket:
      h.fd2 = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      break;
    case needs::stream_server: {
      h.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t len = 0;
      const sockaddr_un a = address_of(p, &len);
      h.fd2 = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (bind(h.fd, reinterpret_cast<const sockaddr *>(&a), len) != 0 || listen(h.fd, 1) != 0 ||
          connect(h.fd2, reinterpret_cast<const sockaddr *>(&a), len) != 0) {
        result->prepare_err = errno;  // the call then has nothing to take
      }
      break;
    }
    case needs::inotify:
      h.fd2 = inotify_init1(IN_CLOEXEC);
      break;
    case needs::fanotify:
      h.fd2 = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
      if (h.fd2 < 0 && (errno == EPERM || errno == ENOSYS)) {
        result->skipped = lacks_privilege;  // fanotify needs CAP_SYS_ADMIN
      }
      break;
    case needs::spawn_actions:
      h.actions_made = posix_spawn_file_actions_init(&h.actions) == 0;
      break;
    case needs::exec_dir_fd:
      h.fd = open(p.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // fexecve is execveat where the C library has no other way (riscv64).
      [[fallthrough]];
    case needs::exec_dir:
      // qemu-user has no execveat.
      if (syscall(SYS_execveat, -1, "", nullptr, nullptr, AT_EMPTY_PATH) == -1 && errno == ENOSYS) {
        result->skipped = system_lacks_it;
      }
      break;
    default:
      break;
  }
}

// What the call needs on disk, made by whoever calls this: 0 or an errno.
int make_object(const operation &o, const place &p) {
  if (p.device) {
    return 0;
  }
  switch (o.before) {
    case needs::file:
    case needs::inotify:
    case needs::fanotify: {
      const int fd = open(p.path, create_flags, file_mode);
      if (fd < 0) {
        return errno;
      }
      close(fd);
      return 0;
    }
    case needs::dir:
    case needs::dir_fd:
    case needs::exec_dir:
    case needs::exec_dir_fd:
      return mkdir(p.path, 0700) == 0 ? 0 : errno;
    case needs::xattr_file: {
      const int fd = open(p.path, create_flags, file_mode);
      if (fd < 0) {
        return errno;
      }
      close(fd);
      return setxattr(p.path, "user.q", "v", 1, 0) == 0 ? 0 : errno;
    }
    case needs::symlink:
      return symlink(p.path2, p.path) == 0 ? 0 : errno;
    case needs::semaphore: {
      sem_t *s = sem_open(p.name, O_CREAT | O_EXCL, file_mode, 0U);
      if (s == SEM_FAILED) {
        return errno;
      }
      sem_close(s);
      return 0;
    }
    case needs::shm_object: {
      const int fd = shm_open(p.name, O_CREAT | O_EXCL | O_RDWR, file_mode);
      if (fd < 0) {
        return errno;
      }
      close(fd);
      return 0;
    }
    case needs::nothing:
    case needs::stream:
    case needs::dir_stream:
    case needs::socket:
    case needs::socket_server:
    case needs::stream_server:
    case needs::spawn_actions:
      return 0;
  }
  return 0;
}

// The same, made by another process, so that this one's first call is still
// to come. False when it failed (the outcome says why).
bool prepare_elsewhere(const operation &o, const place &p, held &h) {
  result->stage = preparing;
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(make_object(o, p));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    result->prepare_err = ECHILD;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result->prepare_err = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
    return false;
  }
  prepare_here(o, p, h);
  return true;
}

void finish(const operation &o, const place &p, held &h) {
  result->stage = releasing;
  release(h);
  result->stage = cleaning;
  clean(o, p);
  result->stage = finished;
}

// --- A small stack ---------------------------------------------------------

// `size` bytes with an inaccessible page below them, where an overflow stops.
unsigned char *small_stack(size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *m = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    return nullptr;
  }
  mprotect(m, page, PROT_NONE);
  return static_cast<unsigned char *>(m) + page;
}

// Bytes used of a stack filled with `fill`, from its top down to the deepest
// byte changed.
long used(const unsigned char *stack, size_t size) {
  size_t i = 0;
  while (i < size && stack[i] == fill) {
    ++i;
  }
  return static_cast<long>(size - i);
}

void on_signal(int /*sig*/) { attempt(); }

// The call in a handler running on an 8 KiB alternate signal stack: twice,
// the first call of the process and a second one.
void run_altstack(const operation &o, const place &p) {
  // A signal handler may make only the calls the C library makes safe for
  // it. (The others' own stack use alone nearly fills 8 KiB where the signal
  // frame is large, as on arm64 and ppc64el; the 16 KiB thread measures them.)
  if (!o.signal_safe) {
    result->skipped = not_signal_safe;
    return;
  }
  unsigned char *stack = small_stack(alt_stack_size);
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = alt_stack_size;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_ONSTACK;
  if (stack == nullptr || sigaltstack(&ss, nullptr) != 0 || sigaction(SIGUSR1, &sa, nullptr) != 0) {
    result->prepare_err = errno;
    return;
  }
  small_stack_bottom = stack;
  for (int round = 0; round < 2; ++round) {
    held &h = fresh_held();
    if (!prepare_elsewhere(o, p, h)) {
      return;
    }
    memset(stack, fill, alt_stack_size);
    raise(SIGUSR1);
    (round == 0 ? result->stack_first : result->stack_second) = used(stack, alt_stack_size);
    (round == 0 ? result->call_first : result->call_second) = call_depth;
    const bool ok = result->rc == 0 && result->err == sentinel;
    finish(o, p, h);
    if (!ok) {
      return;
    }
  }
}

// The call on a thread whose whole stack is 16 KiB: twice, as above.
void *on_thread(void * /*unused*/) {
  attempt();
  return nullptr;
}

void run_thread(const operation &o, const place &p) {
  unsigned char *stack = small_stack(thread_stack_size);
  if (stack == nullptr) {
    result->prepare_err = errno;
    return;
  }
  small_stack_bottom = stack;
  for (int round = 0; round < 2; ++round) {
    held &h = fresh_held();
    if (!prepare_elsewhere(o, p, h)) {
      return;
    }
    memset(stack, fill, thread_stack_size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, thread_stack_size);
    pthread_t t;
    const int e = pthread_create(&t, &attr, on_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      result->prepare_err = e;
      return;
    }
    pthread_join(t, nullptr);
    (round == 0 ? result->stack_first : result->stack_second) = used(stack, thread_stack_size);
    (round == 0 ? result->call_first : result->call_second) = call_depth;
    const bool ok = result->rc == 0 && result->err == sentinel;
    finish(o, p, h);
    if (!ok) {
      return;
    }
  }
}

// --- A signal handler that interrupted malloc ------------------------------

std::atomic<bool> stop{false};
volatile sig_atomic_t in_malloc = 0;
volatile sig_atomic_t done = 0;

void on_signal_in_malloc(int /*sig*/) {
  // Only a signal that arrived while the main thread was in malloc (and so,
  // past its first instructions, holding the arena's lock).
  if (in_malloc != 0 && done == 0) {
    attempt();
    done = 1;
  }
}

void *send_signals(void *target) {
  const timespec pause{0, 20000};
  while (!stop.load()) {
    pthread_kill(*static_cast<pthread_t *>(target), SIGUSR1);
    nanosleep(&pause, nullptr);
  }
  return nullptr;
}

void run_malloc_signal(const operation &o, const place &p) {
  if (!o.signal_safe) {
    result->skipped = not_signal_safe;
    return;
  }
  held &h = fresh_held();
  if (!prepare_elsewhere(o, p, h)) {
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal_in_malloc;
  sigaction(SIGUSR1, &sa, nullptr);
  pthread_t self = pthread_self();
  pthread_t sender;
  pthread_create(&sender, nullptr, send_signals, &self);
  // Blocks the arena maps for themselves: malloc makes the mmap system call
  // holding the arena's lock, so a signal that arrives while it runs finds
  // the lock taken (free unmaps without it).
  constexpr size_t block_size = size_t{256} * 1024;
  mallopt(M_MMAP_THRESHOLD, block_size / 2);
  while (done == 0) {
    in_malloc = 1;
    void *block = malloc(block_size);
    in_malloc = 0;
    if (block != nullptr) {
      static_cast<volatile char *>(block)[0] = 1;
    }
    free(block);
  }
  stop = true;
  pthread_join(sender, nullptr);
  finish(o, p, h);
}

// --- A fork child of a parent whose other threads hold locks ---------------

// Each loops over calls that take one of the C library's locks: the
// converters' (iconv_open), the arena's (malloc), standard error's (flockfile).
void *hold_gconv(void * /*unused*/) {
  while (!stop.load()) {
    iconv_t cd = iconv_open("UTF-16", "ISO-8859-1");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's value for failure
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      iconv_close(cd);
    }
  }
  return nullptr;
}

void *hold_malloc(void * /*unused*/) {
  size_t size = 2048;
  while (!stop.load()) {
    void *block = malloc(size);
    free(block);
    size = size < 65536 ? size * 2 : 2048;
  }
  return nullptr;
}

void *hold_stderr(void * /*unused*/) {
  while (!stop.load()) {
    flockfile(stderr);
    for (volatile int i = 0; i < 1000; i = i + 1) {
    }
    funlockfile(stderr);
  }
  return nullptr;
}

constexpr int fork_trials = 12;

void run_fork_locked(const operation &o, const place &p, int timeout) {
  void *(*const holders[])(void *) = {hold_gconv, hold_malloc, hold_stderr};
  for (int trial = 0; trial < fork_trials; ++trial) {
    held &h = fresh_held();
    if (!prepare_elsewhere(o, p, h)) {
      return;
    }
    stop = false;
    pthread_t threads[3];
    for (int i = 0; i < 3; ++i) {
      pthread_create(&threads[i], nullptr, holders[i], nullptr);
    }
    const timespec settle{0, 2000000};
    nanosleep(&settle, nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      result->caller = getpid();
      alarm(static_cast<unsigned>(hard_limit(timeout)));
      attempt();
      release(h);
      result->stage = finished;
      _exit(0);
    }
    stop = true;
    for (pthread_t t : threads) {
      pthread_join(t, nullptr);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      result->child_signal = WTERMSIG(status);
      result->child_stage = result->stage;
      return;
    }
    // The parent's own copy of the prepared stream is its to close; what
    // the child made is removed by another process, so that this one still
    // has made none of the calls when it forks the next child.
    release(h);
    const pid_t cleaner = fork();
    if (cleaner == 0) {
      clean(o, p);
      _exit(0);
    }
    waitpid(cleaner, &status, 0);
    if (result->rc != 0 || result->err != sentinel) {
      return;
    }
  }
}

// --- Beside a thread that calls setenv --------------------------------------

bool add_remove = false;

void *change_environment(void * /*unused*/) {
  // Names the environment already holds, each given new values, as
  // os.environ[name] = value does; the keep pattern alternates between two
  // spellings of the same patterns, the sandbox names keep their values.
  const char *keep = getenv("QUOLLEX_SHM_KEEP");
  char keep_a[256];
  char keep_b[520];
  snprintf(keep_a, sizeof keep_a, "%s", keep != nullptr ? keep : "");
  snprintf(keep_b, sizeof keep_b, "%s:%s", keep_a, keep_a);
  char snap_instance[64];
  const char *instance = getenv("SNAP_INSTANCE_NAME");
  snprintf(snap_instance, sizeof snap_instance, "%s", instance != nullptr ? instance : "");
  unsigned long n = 0;
  char value[32];
  char pad[] = "QUOLLEX_SAFETY_PAD_0";
  while (!stop.load()) {
    snprintf(value, sizeof value, "%lu", n);
    pad[sizeof pad - 2] = static_cast<char>('0' + n % 4);
    setenv(pad, value, 1);
    if (keep != nullptr) {
      setenv("QUOLLEX_SHM_KEEP", n % 2 == 0 ? keep_a : keep_b, 1);
    }
    if (instance != nullptr) {
      setenv("SNAP_INSTANCE_NAME", snap_instance, 1);
    }
    if (add_remove) {
      setenv("QUOLLEX_SAFETY_ADDED", value, 1);
      unsetenv("QUOLLEX_SAFETY_ADDED");
    }
    ++n;
  }
  return nullptr;
}

void run_setenv(const operation &o, const place &p) {
  stop = false;
  pthread_t changer;
  pthread_create(&changer, nullptr, change_environment, nullptr);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int round = 0;; ++round) {
    held &h = fresh_held();
    result->stage = preparing;
    const int e = make_object(o, p);
    if (e != 0) {
      result->prepare_err = e;
      break;
    }
    prepare_here(o, p, h);
    attempt();
    finish(o, p, h);
    if (result->rc != 0 || result->err != sentinel) {
      break;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (round >= 20 &&
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= 20) {
      break;
    }
  }
  stop = true;
  pthread_join(changer, nullptr);
}

// --- Plainly ------------------------------------------------------------------

void run_plain(const operation &o, const place &p) {
  held &h = fresh_held();
  if (!prepare_elsewhere(o, p, h)) {
    return;
  }
  attempt();
  finish(o, p, h);
}

// --- The driver -------------------------------------------------------------

enum class scenario { plain, altstack, thread, malloc_signal, fork_locked, setenv };

const char *error_name(int e) {
  if (e == sentinel) {
    return "the sentinel";
  }
  const char *name = strerrorname_np(e);
  return name != nullptr ? name : "an unknown errno";
}

const char *signal_name(int sig) {
  const char *name = sigabbrev_np(sig);
  return name != nullptr ? name : "?";
}

// --- Telling a hung call from a slow one --------------------------------------

constexpr long poll_ns = 5000000;  // between looks at the running processes
constexpr int looks_per_second = 10;
constexpr int polls_per_look = 1000000000 / poll_ns / looks_per_second;

// The kernel's view of a process: whether any of its threads is running or
// waiting for a CPU, and the CPU time (clock ticks) all of them have used.
struct progress {
  bool runnable = false;
  unsigned long long ticks = 0;
  bool gone = false;
};

progress look_at(pid_t pid) {
  progress now;
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
  DIR *tasks = opendir(dir);
  if (tasks == nullptr) {
    now.gone = true;
    return now;
  }
  while (const dirent *e = readdir(tasks)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    char path[sizeof dir + sizeof e->d_name + 8];
    snprintf(path, sizeof path, "%s/%s/stat", dir, e->d_name);
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
      continue;
    }
    char line[1024];
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // After the command's name, in parentheses: the state, then eleven
    // fields to the user and system times.
    const char *after = read ? strrchr(line, ')') : nullptr;
    char state = '?';
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (after != nullptr &&
        sscanf(after + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &user,
               &system) == 3) {
      now.runnable = now.runnable || state == 'R';
      now.ticks += user + system;
    }
  }
  closedir(tasks);
  return now;
}

// One running operation, looked at every tenth of a second while it is in
// its call: blocked for TIMEOUT seconds on end, it is ended as hung.
struct watch {
  int polls = 0;
  int blocked_looks = 0;
  unsigned long long ticks = 0;
  pid_t caller = 0;

  void look(outcome &o, int timeout) {
    if (++polls % polls_per_look != 0) {
      return;
    }
    const pid_t now_calling = o.stage.load() == calling ? o.caller.load() : 0;
    if (now_calling == 0 || now_calling != caller) {
      caller = now_calling;
      blocked_looks = 0;
      ticks = 0;
      return;
    }
    const progress p = look_at(caller);
    if (p.gone || p.runnable || p.ticks != ticks) {
      blocked_looks = 0;
      ticks = p.ticks;
      return;
    }
    if (++blocked_looks >= timeout * looks_per_second) {
      kill(caller, SIGALRM);
      blocked_looks = 0;
    }
  }
};

// The verdict for one operation from its process's exit and its outcome.
void report(const char *symbol, const place &p, int status, const outcome &o, bool stacks) {
  printf("%s %s ", symbol, p.label);
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : o.child_signal;
  const int at = WIFSIGNALED(status) ? o.stage.load() : o.child_stage;
  const char *where = stage_names[at >= 0 && at <= finished ? at : 0];
  const char *in_child = WIFSIGNALED(status) ? "" : " (fork child)";
  if (sig == SIGALRM) {
    printf("FAIL hung in %s%s\n", where, in_child);
  } else if (sig != 0) {
    printf("FAIL crashed (SIG%s) in %s%s\n", signal_name(sig), where, in_child);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printf("FAIL exited %d\n", WEXITSTATUS(status));
  } else if (o.skipped == entries_too_wide) {
    printf("skip the directory's entries do not fit a 32-bit struct dirent (EOVERFLOW)\n");
  } else if (o.skipped == lacks_privilege) {
    printf("skip what the call needs takes a privilege this process lacks\n");
  } else if (o.skipped == system_lacks_it) {
    printf("skip the system (or the emulator it runs on) lacks the call\n");
  } else if (o.skipped != 0) {
    printf("skip the C library's own call is not async-signal-safe\n");
  } else if (o.prepare_err != 0) {
    printf("FAIL preparing it failed: %s\n", error_name(o.prepare_err));
  } else if (o.called == 0) {
    printf("FAIL the call was never made\n");
  } else if (o.rc != 0) {
    printf("FAIL the call failed: %s\n", error_name(o.err));
  } else if (o.err != sentinel) {
    printf("FAIL errno changed to %s by a successful call\n", error_name(o.err));
  } else if (o.stage != finished) {
    printf("FAIL stopped in %s\n", where);
  } else {
    printf("ok\n");
  }
  if (stacks && o.stack_first >= 0) {
    printf("stack %s %s total %ld %ld call %ld %ld\n", symbol, p.label, o.stack_first,
           o.stack_second, o.call_first, o.call_second);
  }
}

void set_place(place &p, const char *label, const char *dir, const char *base, bool names) {
  p.label = label;
  snprintf(p.path, sizeof p.path, "%s/%s", dir, base);
  snprintf(p.path2, sizeof p.path2, "%s/%s.2", dir, base);
  snprintf(p.tmpl, sizeof p.tmpl, "%s/%s-XXXXXX", dir, base);
  snprintf(p.tmpl_sfx, sizeof p.tmpl_sfx, "%s/%s-XXXXXX.sfx", dir, base);
  if (names) {
    snprintf(p.name, sizeof p.name, "/%s", base);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: callall SCENARIO TIMEOUT SCRATCH\n");
    return 2;
  }
  const char *name = argv[1];
  const int timeout = atoi(argv[2]);
  scenario s = scenario::plain;
  if (strcmp(name, "plain") == 0) {
    s = scenario::plain;
  } else if (strcmp(name, "altstack") == 0) {
    s = scenario::altstack;
  } else if (strcmp(name, "thread") == 0) {
    s = scenario::thread;
  } else if (strcmp(name, "malloc-signal") == 0) {
    s = scenario::malloc_signal;
  } else if (strcmp(name, "fork-locked") == 0) {
    s = scenario::fork_locked;
  } else if (strcmp(name, "setenv") == 0) {
    s = scenario::setenv;
  } else if (strcmp(name, "setenv-add-remove") == 0) {
    s = scenario::setenv;
    add_remove = true;
  } else {
    fprintf(stderr, "callall: unknown scenario '%s'\n", name);
    return 2;
  }
  if (timeout <= 0) {
    fprintf(stderr, "callall: bad timeout '%s'\n", argv[2]);
    return 2;
  }
  // The locale the environment asks for, as programs set it.
  setlocale(LC_ALL, "");
  // The names the setenv scenario changes must exist before it starts.
  for (const char *pad : {"QUOLLEX_SAFETY_PAD_0", "QUOLLEX_SAFETY_PAD_1", "QUOLLEX_SAFETY_PAD_2",
                          "QUOLLEX_SAFETY_PAD_3"}) {
    setenv(pad, "-", 0);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // A kept name, one mapped, one that is not valid UTF-8; a path outside
  // /dev/shm that starts the way its paths do; a device. Each operation's
  // names carry its symbol: operations run side by side.
  char scratch[PATH_MAX];
  snprintf(scratch, sizeof scratch, "/%s", argv[3]);
  const auto place_for = [&scratch](int kind, const char *symbol, place &p) {
    char base[NAME_MAX];
    switch (kind) {
      case 0:
        snprintf(base, sizeof base, "safety.%s", symbol);
        set_place(p, "shm", "/dev/shm", base, true);
        break;
      case 1:
        snprintf(base, sizeof base, "keep.safety.%s", symbol);
        set_place(p, "shm-kept", "/dev/shm", base, true);
        break;
      case 2:
        snprintf(base, sizeof base, "\xe9t\xe9.safety.%s", symbol);
        set_place(p, "shm-latin1", "/dev/shm", base, true);
        break;
      case 3:
        snprintf(base, sizeof base, "safety.%s", symbol);
        set_place(p, "scratch", scratch, base, false);
        break;
      default:
        p.label = "devnull";
        snprintf(p.path, sizeof p.path, "%s", "/dev/null");
        p.device = true;
        break;
    }
  };
  constexpr int place_kinds = 5;
  static place places[place_kinds];
  for (int k = 0; k < place_kinds; ++k) {
    place_for(k, "", places[k]);
  }

  struct job {
    const char *symbol;
    const operation *op;
    const place *where;  // its kind
    int kind;
  };
  constexpr size_t ncalls = sizeof calls / sizeof calls[0];
  static job jobs[(ncalls + 1) * 5];
  size_t njobs = 0;
  const bool stacks = s == scenario::altstack || s == scenario::thread;
  if (stacks) {
    jobs[njobs++] = {"(none)", &op_none, &places[4], 4};
  }
  for (int k = 0; k < place_kinds; ++k) {
    const place &p = places[k];
    for (const entry &e : calls) {
      if ((e.op->names && p.name[0] == '\0') || (p.device && !e.op->device_ok)) {
        continue;
      }
      jobs[njobs++] = {e.symbol, e.op, &p, k};
    }
  }

  auto *outcomes = static_cast<outcome *>(mmap(
      nullptr, sizeof(outcome) * njobs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (outcomes == MAP_FAILED) {
    perror("callall: mmap");
    return 1;
  }
  static int statuses[sizeof jobs / sizeof jobs[0]];
  static pid_t pids[sizeof jobs / sizeof jobs[0]];
  static watch watches[sizeof jobs / sizeof jobs[0]];

  // A few operations at a time, each in its own process.
  constexpr size_t parallel = 8;
  size_t next = 0;
  size_t running = 0;
  while (next < njobs || running > 0) {
    if (next < njobs && running < parallel) {
      const size_t i = next++;
      new (&outcomes[i]) outcome();
      const pid_t pid = fork();
      if (pid < 0) {
        perror("callall: fork");
        return 1;
      }
      if (pid == 0) {
        // Bounded: a call that hangs ends the process here, if the
        // watcher has not ended it before (fork-locked: each of the
        // children is bounded the same way).
        alarm(static_cast<unsigned>(hard_limit(timeout) * (s == scenario::fork_locked ? 2 : 1)));
        current = jobs[i].op;
        static place mine;
        place_for(jobs[i].kind, jobs[i].symbol, mine);
        here = &mine;
        result = &outcomes[i];
        result->caller = getpid();
        switch (s) {
          case scenario::plain:
            run_plain(*current, *here);
            break;
          case scenario::altstack:
            run_altstack(*current, *here);
            break;
          case scenario::thread:
            run_thread(*current, *here);
            break;
          case scenario::malloc_signal:
            run_malloc_signal(*current, *here);
            break;
          case scenario::fork_locked:
            run_fork_locked(*current, *here, timeout);
            break;
          case scenario::setenv:
            run_setenv(*current, *here);
            break;
        }
        _exit(0);
      }
      pids[i] = pid;
      watches[i] = watch{};
      ++running;
      continue;
    }
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0) {
      perror("callall: wait");
      return 1;
    }
    if (pid == 0) {
      for (size_t i = 0; i < next; ++i) {
        if (pids[i] != 0) {
          watches[i].look(outcomes[i], timeout);
        }
      }
      const timespec pause{0, poll_ns};
      nanosleep(&pause, nullptr);
      continue;
    }
    for (size_t i = 0; i < next; ++i) {
      if (pids[i] == pid) {
        statuses[i] = status;
        pids[i] = 0;
        --running;
      }
    }
  }
  for (size_t i = 0; i < njobs; ++i) {
    if (jobs[i].op == &op_none) {
      printf("stack (none) - total %ld %ld call %ld %ld\n", outcomes[i].stack_first,
             outcomes[i].stack_second, outcomes[i].call_first, outcomes[i].call_second);
    } else {
      report(jobs[i].symbol, *jobs[i].where, statuses[i], outcomes[i], stacks);
    }
  }
  return 0;
}
