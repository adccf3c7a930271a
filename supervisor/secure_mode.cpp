// Programs that run in secure mode: see secure_mode.h.
#include "secure_mode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace supervisor {
namespace {

// The caller's real and effective user and group IDs, from /proc/<tid>/status.
bool read_ids(const std::string &caller, unsigned long uid[2], unsigned long gid[2]) {
  FILE *f = fopen((caller + "/status").c_str(), "re");
  if (f == nullptr) {
    return false;
  }
  char line[256];
  int found = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    // The first two numbers are the real and the effective ID. Both the Uid and the Gid line must
    // be found, or the read counts as failed.
    found += sscanf(line, "Uid: %lu %lu", &uid[0], &uid[1]) == 2 ? 1 : 0;
    found += sscanf(line, "Gid: %lu %lu", &gid[0], &gid[1]) == 2 ? 1 : 0;
  }
  fclose(f);
  return found == 2;
}

}  // namespace

std::string secure_mode(const std::string &path, const std::string &caller) {
  struct stat st {};
  struct statvfs fs {};
  unsigned long uid[2] = {};
  unsigned long gid[2] = {};
  // A failed look-up also gives the empty answer, so the environment is then left alone.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 ||
      statvfs(path.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0 ||
      !read_ids(caller, uid, gid)) {
    return "";  // not run at all, or its bits ignored (a nosuid mount)
  }
  std::string why;
  // Compared with the real user ID: a set-user-ID file owned by the user running it changes
  // nothing, while owner 0 run by user 1000 does.
  if ((st.st_mode & S_ISUID) != 0 && st.st_uid != uid[0]) {
    why = "set-user-ID (owner " + std::to_string(st.st_uid) + ")";
  }
  // Without group execute permission, the set-group-ID bit does not make the program run with the
  // file's group.
  if ((st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && st.st_gid != gid[0]) {
    why += std::string(why.empty() ? "" : " and ") + "set-group-ID (group " +
           std::to_string(st.st_gid) + ")";
  }
  // With no buffer, getxattr returns the attribute's size, or -1 when there is none; its presence
  // is enough here. A real user ID of 0 is left out.
  if (why.empty() && uid[0] != 0 && getxattr(path.c_str(), "security.capability", nullptr, 0) > 0) {
    why = "given file capabilities";
  }
  if (why.empty()) {
    return "";
  }
  return path + " is " + why + ": run by user " + std::to_string(uid[0]) +
         ", it runs in secure mode (AT_SECURE), where the loader ignores LD_PRELOAD: so it does "
         "here, and its names are the C library's own";
}

namespace {

// The state and the parent of the thread /proc/<tid>; false when it is gone.
bool thread_state(const std::string &caller, char *state, pid_t *parent) {
  const int fd = open((caller + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  char buf[512];
  const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) {
    close(fd);
  }
  if (n <= 0) {
    return false;
  }
  buf[n] = '\0';
  // The command name in parentheses may itself hold spaces and parentheses, so parsing starts
  // after the last one: "42 (a) b) S 7" yields state S and parent 7.
  const char *paren = strrchr(buf, ')');
  long ppid = 0;
  if (paren == nullptr || sscanf(paren + 1, " %c %ld", state, &ppid) != 2) {
    return false;
  }
  *parent = static_cast<pid_t>(ppid);
  // A zombie or dead thread still has its entry in /proc, but counts as gone.
  return *state != 'Z' && *state != 'X';
}

bool same_memory(pid_t a, pid_t b, bool *known) {
  // kcmp gives 0 for the same memory and 1 or 2 for different ones; a negative result, such as a
  // refused permission, clears known.
  const long rc = syscall(SYS_kcmp, a, b, KCMP_VM, 0, 0);
  *known = rc >= 0;
  return rc != 1 && rc != 2;  // unknown counts as shared
}

}  // namespace

// Works on the pointer array, not on the strings it points to. On success the open descriptor
// passes to edit, and restore_environment closes it; on failure it is closed here.
bool strip_preload(pid_t pid, uint64_t envp, environment_edit *edit) {
  const std::string caller = "/proc/" + std::to_string(pid);
  const int mem = envp == 0 ? -1 : open((caller + "/mem").c_str(), O_RDWR | O_CLOEXEC);
  if (mem < 0) {
    return false;
  }
  std::vector<uintptr_t> pointers;
  constexpr size_t max_entries = 1U << 17;  // more than the kernel takes
  // p starts non-zero to enter the loop. The final null is stored too, so pointers is never empty
  // after it.
  for (uintptr_t p = 1; p != 0;) {
    const auto at = static_cast<off_t>(envp + pointers.size() * sizeof p);
    if (pointers.size() >= max_entries || pread(mem, &p, sizeof p, at) != sizeof p) {
      close(mem);
      return false;
    }
    pointers.push_back(p);
  }
  static const char preload[] = "LD_PRELOAD=";
  std::vector<uintptr_t> kept;
  for (size_t i = 0; i + 1 < pointers.size(); ++i) {
    char head[sizeof preload - 1];
    // head has room for the 11 characters without the NUL. An entry that cannot be read in full is
    // kept.
    if (pread(mem, head, sizeof head, static_cast<off_t>(pointers[i])) !=
            static_cast<ssize_t>(sizeof head) ||
        memcmp(head, preload, sizeof head) != 0) {
      kept.push_back(pointers[i]);
    }
  }
  // Padding with nulls keeps the array's length, so the write covers the old one exactly: A,
  // LD_PRELOAD, B, null becomes A, B, null, null. With nothing removed, kept equals pointers
  // again.
  kept.resize(pointers.size(), 0);
  const size_t bytes = kept.size() * sizeof(uintptr_t);
  if (kept == pointers ||
      pwrite(mem, kept.data(), bytes, static_cast<off_t>(envp)) != static_cast<ssize_t>(bytes)) {
    close(mem);
    return false;
  }
  edit->mem = mem;
  edit->at = envp;
  edit->original = std::move(pointers);
  edit->pid = pid;
  char state = 0;
  if (!thread_state(caller, &state, &edit->parent)) {
    edit->parent = 0;
  }
  // An unknown parent counts as sharing the memory.
  edit->shared = edit->parent <= 0 || same_memory(pid, edit->parent, &edit->known);
  return true;
}

// Call it after the stopped call has been answered: until then the exec cannot proceed, and the
// loop would wait in vain.
void restore_environment(environment_edit *edit) {
  constexpr int max_waits = 10000;
  const std::string caller = "/proc/" + std::to_string(edit->pid);
  const timespec millisecond{0, 1000000};
  for (int i = 0; i < max_waits; ++i) {
    uintptr_t p = 0;
    // A failed read means that the old memory is gone, so the exec has succeeded.
    if (pread(edit->mem, &p, sizeof p, static_cast<off_t>(edit->at)) != sizeof p) {
      break;
    }
    char state = 0;
    pid_t parent = 0;
    if (!thread_state(caller, &state, &parent)) {
      break;  // gone: an exec that failed in a vfork child, which then ended
    }
    bool known = true;
    // Stop on a definite answer that the memories differ: the child has its new one, while
    // edit->mem still reaches the parent's, where the entries must come back. A failed kcmp keeps
    // waiting.
    if (edit->shared && edit->known && !same_memory(edit->pid, edit->parent, &known) && known) {
      break;
    }
    nanosleep(&millisecond, nullptr);
  }
  const size_t bytes = edit->original.size() * sizeof(uintptr_t);
  if (pwrite(edit->mem, edit->original.data(), bytes, static_cast<off_t>(edit->at)) < 0) {
    // The memory is gone with the exec: nothing is left to restore.
  }
  close(edit->mem);
  // finish takes a descriptor of 0 or more as an edit still to be undone, so this prevents a
  // second restore.
  edit->mem = -1;
}

}  // namespace supervisor
