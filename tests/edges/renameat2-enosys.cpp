// A stand-in for a kernel without renameat2 flags as the C library reports
// it where it passes the system call's answer on (native arm64): preloaded
// ahead of the library under test, its renameat2 fails with ENOSYS whenever
// flags are given, and hands a call without flags to the C library.
#include <cerrno>
#include <cstdio>

#include <dlfcn.h>

#define FIXTURE_EXPORT __attribute__((visibility("default")))

// The C library's header names the parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" FIXTURE_EXPORT int renameat2(int fromfd, const char *from, int tofd, const char *to,
                                        unsigned int flags) noexcept {
  if (flags != 0) {
    errno = ENOSYS;
    return -1;
  }
  using fn = int (*)(int, const char *, int, const char *, unsigned int);
  const auto next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "renameat2"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fromfd, from, tofd, to, flags);
}
