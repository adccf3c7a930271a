// Entry points of the C library that its current headers do not declare (or
// declare only for fortified builds), as programs built against older or
// fortified headers call them. The files library stands in front of them as
// of the others; the fixtures call them.
#pragma once

#include <sys/stat.h>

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
