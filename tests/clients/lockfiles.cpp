// lockfiles: what a DDS participant does with its lock files in /dev/shm, as
// Fast DDS's shared-memory transport does for a segment and a port: each lock
// file is made with open(O_CREAT), held with flock, closed, opened again by
// name from a second process, and removed.
//
//   lockfiles NAME...   for each NAME, the lock file /dev/shm/NAME
//
// A line for each step; exit status 0 when every step did what it should,
// 1 at the first that did not (the line says which and why).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string error_text(int e) {
  const char *name = strerrorname_np(e);
  return std::string(name != nullptr ? name : "?") + " (" + strerror(e) + ")";
}

bool step(const char *what, const std::string &path, bool ok) {
  if (ok) {
    printf("%s %s ok\n", what, path.c_str());
  } else {
    printf("%s %s failed: %s\n", what, path.c_str(), error_text(errno).c_str());
  }
  return ok;
}

// The second process: opens the lock file by name and tries to take it.
// Exit status 0: taken; 3: held by somebody else; 1: not opened.
int probe(const char *path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return 1;
  }
  const int rc = flock(fd, LOCK_EX | LOCK_NB);
  const int e = errno;
  close(fd);
  if (rc == 0) {
    return 0;
  }
  return e == EWOULDBLOCK ? 3 : 1;
}

// Runs this program again as the second process.
int second_process(const std::string &path) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "lockfiles", "--probe", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool lock_file(const std::string &path) {
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (!step("open-create", path, fd >= 0)) {
    return false;
  }
  if (!step("flock", path, flock(fd, LOCK_EX | LOCK_NB) == 0)) {
    close(fd);
    return false;
  }
  // Held here, so the second process finds it taken: the same file.
  const int held = second_process(path);
  errno = held == 1 ? ENOENT : EIO;
  if (!step("held-elsewhere", path, held == 3)) {
    close(fd);
    return false;
  }
  close(fd);
  const int free_now = second_process(path);
  errno = free_now == 1 ? ENOENT : EIO;
  if (!step("reopen-elsewhere", path, free_now == 0)) {
    return false;
  }
  if (!step("remove", path, remove(path.c_str()) == 0)) {
    return false;
  }
  return step("gone", path, access(path.c_str(), F_OK) != 0 && errno == ENOENT);
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && strcmp(argv[1], "--probe") == 0) {
    return probe(argv[2]);
  }
  if (argc < 2) {
    fprintf(stderr, "usage: lockfiles NAME...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (!lock_file(std::string("/dev/shm/") + argv[i])) {
      return 1;
    }
  }
  return 0;
}
