// A statically linked program for the tests of testbox --supervised-program:
// quollex-load runs it supervised from a thread of its own process. Each
// operation makes one raw system call and prints the name of its errno ("0"
// for success), one line each:
//
//   create PATH        openat(AT_FDCWD, PATH, O_WRONLY|O_CREAT|O_EXCL)
//   mkdir PATH         mkdirat(AT_FDCWD, PATH)
//   open2 PATH         openat2(AT_FDCWD, PATH, O_WRONLY|O_CREAT|O_EXCL), a call
//                      quollex-load's filter leaves to the kernel
//   exec PROGRAM OP... execve(PROGRAM) with the operations after it, last
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  for (int i = 1; i + 1 < argc; i += 2) {
    long rc = -1;
    if (strcmp(argv[i], "create") == 0) {
      rc = syscall(SYS_openat, AT_FDCWD, argv[i + 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   0600);
    } else if (strcmp(argv[i], "mkdir") == 0) {
      rc = syscall(SYS_mkdirat, AT_FDCWD, argv[i + 1], 0700);
    } else if (strcmp(argv[i], "open2") == 0) {
      struct open_how how = {.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, .mode = 0600};
      rc = syscall(SYS_openat2, AT_FDCWD, argv[i + 1], &how, sizeof how);
    } else if (strcmp(argv[i], "exec") == 0) {
      rc = syscall(SYS_execve, argv[i + 1], argv + i + 1, environ);
    } else {
      fprintf(stderr, "supervised_fixture: unknown operation %s\n", argv[i]);
      return 2;
    }
    printf("%s\n", rc < 0 ? strerrorname_np(errno) : "0");
    if (rc >= 0 && (strcmp(argv[i], "create") == 0 || strcmp(argv[i], "open2") == 0)) {
      close((int)rc);
    }
  }
  return 0;
}
