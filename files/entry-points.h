// Entry points of the C library that its current headers do not declare (or
// declare only for fortified builds), as programs built against older or
// fortified headers call them. The files library stands in front of them as
// of the others; the fixtures call them.
#pragma once

#include <cstddef>

#include <fts.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

// The layout version the __xstat family takes (the C library's _STAT_VER:
// whether its struct stat is the kernel's or one of its own).
#if defined(__x86_64__) || defined(__powerpc64__) || defined(__s390x__)
inline constexpr int quollex_stat_ver = 1;
#elif defined(__arm__) || defined(__powerpc__) || defined(__s390__) || defined(__i386__)
inline constexpr int quollex_stat_ver = 3;
#else
inline constexpr int quollex_stat_ver = 0;
#endif

// The version the __xmknod family takes (the C library's _MKNOD_VER): its
// own, measured on each machine, not one that follows the stat layout's.
#if defined(__arm__) || defined(__powerpc__) || defined(__i386__)
inline constexpr int quollex_mknod_ver = 1;
#else
inline constexpr int quollex_mknod_ver = 0;
#endif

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
int __xmknod(int ver, const char *path, mode_t mode, dev_t *dev) noexcept;
int __xmknodat(int ver, int dirfd, const char *path, mode_t mode, dev_t *dev) noexcept;
char *__realpath_chk(const char *path, char *resolved, size_t resolvedlen) noexcept;
ssize_t __readlink_chk(const char *path, char *buf, size_t len, size_t buflen) noexcept;
ssize_t __readlinkat_chk(int dirfd, const char *path, char *buf, size_t len,
                         size_t buflen) noexcept;
char *__getcwd_chk(char *buf, size_t size, size_t buflen) noexcept;
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
}

// 32-bit machines with a 64-bit time_t beside the 32-bit one: the stat calls
// of programs built with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64. Their
// buffer is only handed on, so its type stays incomplete here.
#if __TIMESIZE == 32
struct quollex_stat64_time64;
// Its fields up to the size, as the C library's headers lay them out
// (bits/struct_stat_time64_helper.h).
struct quollex_stat64_time64_head {
  __dev_t st_dev;
  __ino64_t st_ino;
  __mode_t st_mode;
  __nlink_t st_nlink;
  __uid_t st_uid;
  __gid_t st_gid;
  __dev_t st_rdev;
  __off64_t st_size;
};
struct quollex_timespec64;
struct quollex_timeval64;
struct quollex_utimbuf64;
struct FTW;
// The walks' callbacks take the time64 stat buffer.
using quollex_ftw64_time64_func = int (*)(const char *, const struct quollex_stat64_time64 *, int);
using quollex_nftw64_time64_func = int (*)(const char *, const struct quollex_stat64_time64 *, int,
                                           struct FTW *);
// glob's structure in a program built with 64-bit time: glob64_t's, but for
// the time64 stat buffer its gl_stat and gl_lstat take.
struct quollex_glob64_time64 {
  size_t gl_pathc;
  char **gl_pathv;
  size_t gl_offs;
  int gl_flags;
  void (*gl_closedir)(void *);
  struct dirent64 *(*gl_readdir)(void *);
  void *(*gl_opendir)(const char *);
  int (*gl_lstat)(const char *, struct quollex_stat64_time64 *);
  int (*gl_stat)(const char *, struct quollex_stat64_time64 *);
};
extern "C" {
int __stat64_time64(const char *path, struct quollex_stat64_time64 *buf) noexcept;
int __lstat64_time64(const char *path, struct quollex_stat64_time64 *buf) noexcept;
int __fstatat64_time64(int dirfd, const char *path, struct quollex_stat64_time64 *buf,
                       int flags) noexcept;
int __utimensat64(int dirfd, const char *path, const struct quollex_timespec64 *times,
                  int flags) noexcept;
int __futimesat64(int dirfd, const char *path, const struct quollex_timeval64 *tvp) noexcept;
int __utimes64(const char *path, const struct quollex_timeval64 *tvp) noexcept;
int __lutimes64(const char *path, const struct quollex_timeval64 *tvp) noexcept;
int __utime64(const char *path, const struct quollex_utimbuf64 *times) noexcept;
int __ftw64_time64(const char *path, quollex_ftw64_time64_func func, int descriptors);
int __nftw64_time64(const char *path, quollex_nftw64_time64_func func, int descriptors, int flags);
FTS64 *__fts64_open_time64(char *const *paths, int options,
                           int (*compare)(const FTSENT64 **, const FTSENT64 **));
FTSENT64 *__fts64_read_time64(FTS64 *walk);
FTSENT64 *__fts64_children_time64(FTS64 *walk, int options);
int __fts64_close_time64(FTS64 *walk);
int __glob64_time64(const char *path, int flags, int (*errfunc)(const char *, int),
                    struct quollex_glob64_time64 *pglob);
void __globfree64_time64(struct quollex_glob64_time64 *pglob) noexcept;
// sendmsg of a program built with 64-bit time (its control messages carry
// 64-bit times); the header is sendmsg's.
struct msghdr;
ssize_t __sendmsg64(int fd, const struct msghdr *msg, int flags);
ssize_t __recvmsg64(int fd, struct msghdr *msg, int flags);
}
#endif
