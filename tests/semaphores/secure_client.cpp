// secure_client: linked against the library (a set-user-ID program ignores
// LD_PRELOAD), it reports whether it runs in secure-execution mode and
// where its sem_open comes from, then creates, lists and removes one
// semaphore:
//
//   secure <AT_SECURE>
//   sem_open from <file that defines it>
//   open ok | open failed <ERRNO>
//   entry <name>        one line per entry of /dev/shm
//   unlink ok | unlink failed <ERRNO>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/auxv.h>

int main() {
  printf("secure %lu\n", getauxval(AT_SECURE));

  Dl_info info{};
  const char *from = "(unknown)";
  if (dladdr(reinterpret_cast<void *>(&sem_open), &info) != 0 && info.dli_fname != nullptr) {
    from =
        strrchr(info.dli_fname, '/') != nullptr ? strrchr(info.dli_fname, '/') + 1 : info.dli_fname;
  }
  printf("sem_open from %s\n", from);

  sem_t *sem = sem_open("/secure", O_CREAT, 0600, 1);
  if (sem == SEM_FAILED) {
    printf("open failed %s\n", strerrorname_np(errno));
    return 1;
  }
  printf("open ok\n");
  if (DIR *dir = opendir("/dev/shm")) {
    while (const dirent *e = readdir(dir)) {
      if (e->d_name[0] != '.') {
        printf("entry %s\n", e->d_name);
      }
    }
    closedir(dir);
  }
  sem_close(sem);
  if (sem_unlink("/secure") != 0) {
    printf("unlink failed %s\n", strerrorname_np(errno));
    return 1;
  }
  printf("unlink ok\n");
  return 0;
}
