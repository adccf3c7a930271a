// The roads that bench/road-instructions.cpp counts and bench/stack-use.cpp
// measures: one call (or a short fixed sequence) each, made the same way
// whether the C library alone or the libraries stand behind it, so that the
// two programs' figures are of the same work. A road runs inside the sandbox
// (the snap environment of bench_environment.h) or outside it (the desktop
// one); its fixtures are made with direct system calls, which no library
// sees.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench_environment.h"

namespace quollex::bench {

// A path of 255 bytes outside /dev/shm (no such file: the call fails with
// ENOENT on both sides), and one below /dev/shm that the files library maps:
// a directory the road makes, and a file name that fills the rest.
inline std::string long_path(const char *dir) {
  std::string p = dir;
  p.resize(255, 'p');
  return p;
}
inline const std::string long_tmp_path = long_path("/tmp/quollex-bench-long-");
inline const std::string long_shm_path = long_path("/dev/shm/quollex-long/");

inline int raw_make_file(const char *path) {
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return -1;
  }
  syscall(SYS_close, fd);
  return 0;
}
inline void raw_make_dir(const char *path) { syscall(SYS_mkdirat, AT_FDCWD, path, 0700); }

// The semaphore the open roads find, held open throughout so that sem_close
// only drops a count.
inline sem_t *held_semaphore = SEM_FAILED;

struct road {
  const char *name;
  bool inside;               // run in the sandbox's environment
  bool (*setup)();           // fixtures; false: the road cannot run here
  long (*call)();            // the measured work; its result is checked once
  bool (*expected)(long r);  // whether call()'s result is the road's outcome
};

inline bool no_setup() { return true; }
inline bool succeeded(long r) { return r >= 0; }
inline bool not_found(long r) { return r == -1 && errno == ENOENT; }

inline long stat_of(const char *path) {
  struct stat st;
  return stat(path, &st);
}
inline long open_close(const char *path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    return -1;
  }
  return close(fd);
}
inline long sem_open_close(const char *name) {
  sem_t *sem = sem_open(name, 0);
  if (sem == SEM_FAILED) {
    return -1;
  }
  return sem_close(sem);
}
// Makes the semaphore the open roads find, the way the process sees it.
inline bool hold_semaphore() {
  held_semaphore = sem_open("/quollex-held", O_CREAT, 0600, 1);
  return held_semaphore != SEM_FAILED;
}
// Both spellings of the files the mapped roads find: /dev/shm/x as the C
// library alone names it, and the sandbox's own name the files library
// hands on.
inline bool make_shm_files() {
  const std::string mapped = std::string("/dev/shm/snap.") + bench_sandbox + ".quollex-x";
  const std::string mapped_dir = std::string("/dev/shm/snap.") + bench_sandbox + ".quollex-long";
  raw_make_dir("/dev/shm/quollex-long");
  raw_make_dir(mapped_dir.c_str());
  return raw_make_file("/dev/shm/quollex-x") == 0 && raw_make_file(mapped.c_str()) == 0;
}
inline bool make_shm_object() {
  const std::string mapped = std::string("/dev/shm/snap.") + bench_sandbox + ".quollex-held";
  return raw_make_file("/dev/shm/quollex-held") == 0 && raw_make_file(mapped.c_str()) == 0;
}

// A descriptor the read road reads from: /dev/zero, opened by a system
// call of its own, so that no library has seen it.
inline int zero_fd = -1;
inline bool open_zero() {
  zero_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/zero", O_RDONLY | O_CLOEXEC));
  return zero_fd >= 0;
}
inline long read_one_byte() {
  char byte = 0;
  return read(zero_fd, &byte, 1);
}

// The relative roads: the working directory in /tmp (moved by a system call
// of its own, so the library looks at it at its first relative path), and
// a descriptor of /dev/shm opened through the libraries, as `tar -C
// /dev/shm` opens it.
inline bool work_in_tmp() { return syscall(SYS_chdir, "/tmp") == 0; }
inline int shm_dirfd = -1;
inline bool open_shm_dir() {
  if (!make_shm_files()) {
    return false;
  }
  shm_dirfd = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return shm_dirfd >= 0;
}
inline long create_close(int dirfd, const char *path) {
  const int fd = openat(dirfd, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return -1;
  }
  return close(fd);
}

inline const road roads[] = {
    // The files library's common road: paths that cannot lie below /dev/shm.
    {"stat_etc_passwd", true, no_setup, [] { return stat_of("/etc/passwd"); }, succeeded},
    {"stat_dev_null", true, no_setup, [] { return stat_of("/dev/null"); }, succeeded},
    {"open_close_etc_passwd", true, no_setup, [] { return open_close("/etc/passwd"); }, succeeded},
    {"open_close_dev_null", true, no_setup, [] { return open_close("/dev/null"); }, succeeded},
    {"stat_data_x", true, no_setup, [] { return stat_of("/data/x"); }, not_found},
    {"stat_long_path", true, no_setup, [] { return stat_of(long_tmp_path.c_str()); }, not_found},
    // A relative create outside /dev/shm, as `tar -x` makes its files.
    {"openat_create_relative", true, work_in_tmp,
     [] { return create_close(AT_FDCWD, "quollex-bench-relative"); }, succeeded},
    // read of a descriptor that is no inotify instance.
    {"read_dev_zero", true, open_zero, read_one_byte, succeeded},
    // Mapped: below /dev/shm inside the sandbox.
    {"open_close_shm", true, make_shm_files, [] { return open_close("/dev/shm/quollex-x"); },
     succeeded},
    {"stat_shm", true, make_shm_files, [] { return stat_of("/dev/shm/quollex-x"); }, succeeded},
    // Mapped, from a path of three components, as `cp -r` names its files.
    {"stat_shm_deeper", true, make_shm_files,
     [] { return stat_of("/dev/shm/quollex-long/d00/f00"); }, not_found},
    // Mapped, relative to a descriptor of /dev/shm, as `tar -x -C /dev/shm`
    // makes its files.
    {"openat_create_shm_dirfd", true, open_shm_dir,
     [] { return create_close(shm_dirfd, "quollex-x"); }, succeeded},
    {"stat_long_shm_path", true, make_shm_files, [] { return stat_of(long_shm_path.c_str()); },
     not_found},
    {"rename_shm", true, make_shm_files,
     [] {
       if (rename("/dev/shm/quollex-x", "/dev/shm/quollex-y") != 0) {
         return -1L;
       }
       return static_cast<long>(rename("/dev/shm/quollex-y", "/dev/shm/quollex-x"));
     },
     succeeded},
    // Shared memory.
    {"shm_open_outside", false, make_shm_object,
     [] {
       const int fd = shm_open("/quollex-held", O_RDWR, 0);
       return fd < 0 ? -1L : static_cast<long>(close(fd));
     },
     succeeded},
    {"shm_open_inside", true, make_shm_object,
     [] {
       const int fd = shm_open("/quollex-held", O_RDWR, 0);
       return fd < 0 ? -1L : static_cast<long>(close(fd));
     },
     succeeded},
    // Semaphores.
    {"sem_open_outside", false, hold_semaphore, [] { return sem_open_close("/quollex-held"); },
     succeeded},
    {"sem_open_inside", true, hold_semaphore, [] { return sem_open_close("/quollex-held"); },
     succeeded},
    {"sem_create_cycle", true, no_setup,
     [] {
       sem_t *sem = sem_open("/quollex-cycle", O_CREAT | O_EXCL, 0600, 1);
       if (sem == SEM_FAILED) {
         return -1L;
       }
       sem_close(sem);
       return static_cast<long>(sem_unlink("/quollex-cycle"));
     },
     succeeded},
};

inline const road *find_road(const char *name) {
  for (const road &r : roads) {
    if (strcmp(r.name, name) == 0) {
      return &r;
    }
  }
  return nullptr;
}

// Enters the road's environment (LD_PRELOAD and, for the stack roads,
// QUOLLEX_SHM_KEEP and LC_ALL kept from the process's own), makes its
// fixtures and checks one call's outcome. Prints why and returns false when
// the road cannot run.
inline bool enter_road(const road &r) {
  const char *preload = getenv("LD_PRELOAD");
  const std::string preload_value = preload != nullptr ? preload : "";
  const char *keep = getenv("QUOLLEX_SHM_KEEP");
  const std::string keep_value = keep != nullptr ? keep : "";
  const char *locale = getenv("LC_ALL");
  const std::string locale_value = locale != nullptr ? locale : "";
  if (r.inside) {
    set_environment(snap_environment, preload_value);
  } else {
    set_environment(desktop_environment, preload_value);
  }
  if (keep != nullptr) {
    setenv("QUOLLEX_SHM_KEEP", keep_value.c_str(), 1);
  }
  if (locale != nullptr) {
    setenv("LC_ALL", locale_value.c_str(), 1);
  }
  if (!r.setup()) {
    fprintf(stderr, "%s: cannot make its fixtures: %s\n", r.name, strerror(errno));
    return false;
  }
  errno = 0;
  const long result = r.call();
  if (!r.expected(result)) {
    fprintf(stderr, "%s: unexpected outcome %ld (%s)\n", r.name, result, strerror(errno));
    return false;
  }
  return true;
}

}  // namespace quollex::bench
