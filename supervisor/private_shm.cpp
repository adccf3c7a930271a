// The private /dev/shm of testbox --private-shm and quollex-check --enforce:
// see supervisor.h.
#include "supervisor.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace supervisor {
namespace {

bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Enters a private mount namespace; returns an explanation on failure. In a
// user namespace the caller is root inside, or, keeping its identity, itself:
// the namespace's creator holds every capability in it until it runs a
// program, and a program started by anyone but root there holds none.
const char *enter_mount_namespace(bool keep_identity) {
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) {
    return nullptr;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return "neither a mount namespace nor a user namespace can be created";
  }
  const std::string inside_uid = keep_identity ? std::to_string(uid) : "0";
  const std::string inside_gid = keep_identity ? std::to_string(gid) : "0";
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", inside_uid + " " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", inside_gid + " " + std::to_string(gid) + " 1\n")) {
    return "the user namespace's identity maps cannot be written";
  }
  return nullptr;
}

}  // namespace

const char *enter_private_shm(bool keep_identity, const char **hint) {
  *hint = "";
  const char *problem = enter_mount_namespace(keep_identity);
  if (problem == nullptr && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    problem = "mounts cannot be made private";
    if (errno == EINVAL) {
      *hint =
          ": the root directory is not a mount point, as in a chroot; bind-mount the chroot's "
          "root onto itself before entering it (mount --bind DIR DIR)";
    }
  }
  if (problem == nullptr &&
      mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    problem = "no tmpfs can be mounted on /dev/shm";
  }
  return problem;
}

}  // namespace supervisor
