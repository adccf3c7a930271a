// For programs that run with the library preloaded and compare its sem_open
// and sem_unlink with the C library's own, in one process: finding both, and
// the names and files the C library sees.
#pragma once

#include <cerrno>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

namespace quollex::test {

using sem_open_fn = sem_t *(*)(const char *, int, ...);
using sem_unlink_fn = int (*)(const char *);

struct definitions {
  sem_open_fn open = nullptr;
  sem_unlink_fn unlink = nullptr;
};

enum class place { outside, inside };

// Fills `ours` with what the process's own calls reach and `libc` with the C
// library's definitions. Returns null, or what is wrong.
inline const char *find_definitions(definitions &ours, definitions &libc) {
  void *handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return "cannot find the C library";
  }
  libc.open = reinterpret_cast<sem_open_fn>(dlsym(handle, "sem_open"));
  libc.unlink = reinterpret_cast<sem_unlink_fn>(dlsym(handle, "sem_unlink"));
  ours.open = reinterpret_cast<sem_open_fn>(dlsym(RTLD_DEFAULT, "sem_open"));
  ours.unlink = reinterpret_cast<sem_unlink_fn>(dlsym(RTLD_DEFAULT, "sem_unlink"));
  if (libc.open == nullptr || libc.unlink == nullptr || ours.open == nullptr ||
      ours.unlink == nullptr) {
    return "cannot find sem_open and sem_unlink";
  }
  if (ours.open == libc.open || ours.unlink == libc.unlink) {
    return "sem_open and sem_unlink are the C library's: run with libquollex-semaphores.so in "
           "LD_PRELOAD";
  }
  return nullptr;
}

// The name the C library is handed for the application's `name` in `where`.
inline std::string mapped_name(const char *sandbox, place where, const std::string &name) {
  if (where == place::outside) {
    return name;
  }
  return std::string("snap.") + sandbox + "." + (name[0] == '/' ? name.substr(1) : name);
}

// The file in which the C library keeps the semaphore it knows as `c_name`.
inline std::string semaphore_file(const std::string &c_name) {
  return "/dev/shm/sem." + (c_name[0] == '/' ? c_name.substr(1) : c_name);
}

// Whether this process is refused hard links in /dev/shm; `probe` names the
// scratch file to try it with.
inline bool links_denied(const std::string &probe) {
  const std::string to = probe + ".2";
  const int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  close(fd);
  const bool denied = link(probe.c_str(), to.c_str()) != 0 && (errno == EPERM || errno == EACCES);
  unlink(to.c_str());
  unlink(probe.c_str());
  return denied;
}

}  // namespace quollex::test
