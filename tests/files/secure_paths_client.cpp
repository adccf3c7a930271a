// secure_paths_client: linked against the shared-memory and files libraries
// (a set-user-ID program ignores LD_PRELOAD), it reports whether it runs in
// secure-execution mode and where its shm_open and open come from, then
// makes, lists and removes one shared-memory object and one file:
//
//   secure <AT_SECURE>
//   shm_open from <file that defines it>
//   open from <file that defines it>
//   shm_open ok | shm_open failed <ERRNO>
//   open ok | open failed <ERRNO>
//   entry <name>        one line per entry of /dev/shm, sorted
//   unlink ok | unlink failed <ERRNO>
//   shm_unlink ok | shm_unlink failed <ERRNO>
#undef _FORTIFY_SOURCE

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const char *defined_in(void *symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
    return "(unknown)";
  }
  const char *slash = strrchr(info.dli_fname, '/');
  return slash != nullptr ? slash + 1 : info.dli_fname;
}

bool report(const char *op, bool ok) {
  if (ok) {
    printf("%s ok\n", op);
  } else {
    printf("%s failed %s\n", op, strerrorname_np(errno));
  }
  return ok;
}

}  // namespace

int main() {
  printf("secure %lu\n", getauxval(AT_SECURE));
  printf("shm_open from %s\n", defined_in(dlsym(RTLD_DEFAULT, "shm_open")));
  printf("open from %s\n", defined_in(dlsym(RTLD_DEFAULT, "open")));

  const int shm = shm_open("/secure", O_CREAT | O_RDWR, 0600);
  if (!report("shm_open", shm >= 0)) {
    return 1;
  }
  close(shm);
  const int fd = open("/dev/shm/file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (!report("open", fd >= 0)) {
    return 1;
  }
  close(fd);
  std::vector<std::string> names;
  if (DIR *dir = opendir("/dev/shm")) {
    while (const dirent *e = readdir(dir)) {
      if (e->d_name[0] != '.') {
        names.emplace_back(e->d_name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto &name : names) {
    printf("entry %s\n", name.c_str());
  }
  const bool removed = report("unlink", unlink("/dev/shm/file") == 0);
  return report("shm_unlink", shm_unlink("/secure") == 0) && removed ? 0 : 1;
}
