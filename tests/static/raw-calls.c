/* raw-calls: a statically linked program that makes its path calls in
 * /dev/shm with raw system calls, as a static or Go program does, and prints
 * one line per case: its name and the result ("ok", a value, or the errno's
 * name). Run by the C library alone it is the reference; through the
 * supervised road it must print the same lines. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

/* Any result from zero up prints as "ok", so a descriptor's number, which may differ between runs,
   stays out of the output. The errno is read before printf() runs, so it is still the one the call
   left. */
static void show(const char *name, long result) {
  if (result < 0) {
    printf("%s: %s\n", name, strerrorname_np(errno));
  } else {
    printf("%s: ok\n", name);
  }
}

int main(void) {
  char long_path[PATH_MAX + 16];
  memcpy(long_path, "/dev/shm/", 9);
  /* With PATH_MAX at 4096 the array has 4112 bytes: 9 of prefix, 4102 letters and the terminator,
     so the string is 4111 long and over the limit. */
  memset(long_path + 9, 'a', sizeof long_path - 10);
  long_path[sizeof long_path - 1] = '\0';

  /* Address 8 lies in the first page, which is normally unmapped. As the kernel does the reading,
     the outcome is EFAULT and not a signal. */
  show("openat of an unreadable address", syscall(SYS_openat, AT_FDCWD, (char *)8, O_RDONLY));
  show("stat of an unreadable address", syscall(SYS_newfstatat, AT_FDCWD, (char *)8, NULL, 0));
  show("openat of a path longer than PATH_MAX", syscall(SYS_openat, AT_FDCWD, long_path, O_RDONLY));
  show("open of a missing file", syscall(SYS_open, "/dev/shm/missing", O_RDONLY));

  /* O_EXCL needs a /dev/shm without "raw" in it; a leftover from an earlier run would turn this
     line into EEXIST. */
  long fd = syscall(SYS_openat, AT_FDCWD, "/dev/shm/raw", O_RDWR | O_CREAT | O_EXCL, 0600);
  show("openat O_CREAT|O_EXCL", fd);
  show("openat O_CREAT|O_EXCL again",
       syscall(SYS_openat, AT_FDCWD, "/dev/shm/raw", O_RDWR | O_CREAT | O_EXCL, 0600));
  show("write", write((int)fd, "raw\n", 4));
  close((int)fd);
  struct stat st;
  /* The path exists by now, so only the buffer can make this fail. */
  show("newfstatat into an unwritable buffer",
       syscall(SYS_newfstatat, AT_FDCWD, "/dev/shm/raw", (void *)8, 0));
  long r = syscall(SYS_newfstatat, AT_FDCWD, "/dev/shm/raw", &st, 0);
  printf("newfstatat: %s, size %lld\n", r == 0 ? "ok" : strerrorname_np(errno),
         (long long)st.st_size);

  /* Stays open to the end: the relative calls and the listing below use it. */
  long dir = syscall(SYS_openat, AT_FDCWD, "/dev/shm", O_RDONLY | O_DIRECTORY);
  show("openat of /dev/shm", dir);
  show("openat relative to /dev/shm", fd = syscall(SYS_openat, dir, "raw", O_RDONLY));
  close((int)fd);
  show("faccessat2 relative to /dev/shm", syscall(SYS_faccessat2, dir, "raw", R_OK, 0));
  show("fchmodat", syscall(SYS_fchmodat, AT_FDCWD, "/dev/shm/raw", 0640));
  show("utimensat", syscall(SYS_utimensat, AT_FDCWD, "/dev/shm/raw", NULL, 0));
  show("mkdirat relative", syscall(SYS_mkdirat, dir, "raw.d", 0700));
  show("symlinkat", syscall(SYS_symlinkat, "raw", dir, "raw.link"));
  char text[64] = {0};
  /* readlinkat() writes no terminator; the zeroed array and the byte held back supply it. */
  r = syscall(SYS_readlinkat, dir, "raw.link", text, sizeof text - 1);
  printf("readlinkat: %s\n", r < 0 ? strerrorname_np(errno) : text);
  show("linkat", syscall(SYS_linkat, AT_FDCWD, "/dev/shm/raw", dir, "raw.hard", 0));
  /* The flag 1 is RENAME_NOREPLACE, so this yields EEXIST. Without it, renaming one hard link onto
     another of the same file would succeed and change nothing. */
  show("renameat2 RENAME_NOREPLACE onto a name in use",
       syscall(SYS_renameat2, AT_FDCWD, "/dev/shm/raw", AT_FDCWD, "/dev/shm/raw.hard", 1));
  show("renameat2",
       syscall(SYS_renameat2, AT_FDCWD, "/dev/shm/raw", AT_FDCWD, "/dev/shm/raw.moved", 0));

  /* The listing: the names as the program wrote them. */
  char buffer[4096];
  long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
  const char *names[16];
  int count = 0;
  /* Records vary in length, so each one's d_reclen leads to the next. The names point into the
     buffer, which must stay untouched until they are printed. An error or an empty result skips
     the loop. */
  for (long at = 0; n > 0 && at < n && count < 16;) {
    struct dirent64 *e = (struct dirent64 *)(buffer + at);
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names[count++] = e->d_name;
    }
    at += e->d_reclen;
  }
  /* The kernel promises no order, so the names are sorted to make runs comparable: raw.d,
     raw.hard, raw.link, raw.moved when nothing else is there. */
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; --j) {
      const char *t = names[j];
      names[j] = names[j - 1];
      names[j - 1] = t;
    }
  }
  printf("getdents64:");
  for (int i = 0; i < count; ++i) {
    printf(" %s", names[i]);
  }
  printf("\n");

  /* An AF_UNIX socket at a path in /dev/shm. */
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strcpy(address.sun_path, "/dev/shm/raw.sock");
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  show("bind", syscall(SYS_bind, server, &address, sizeof address));
  show("listen", listen(server, 1));
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  /* Completes without an accept(), since the listening socket's backlog has room for it; one
     thread can therefore play both sides. */
  show("connect", syscall(SYS_connect, client, &address, sizeof address));
  show("bind of an unreadable address",
       syscall(SYS_bind, socket(AF_UNIX, SOCK_STREAM, 0), (void *)8, sizeof address));

  show("unlinkat of the socket", syscall(SYS_unlinkat, AT_FDCWD, "/dev/shm/raw.sock", 0));
  show("unlinkat of the link", syscall(SYS_unlinkat, dir, "raw.link", 0));
  show("unlinkat of the hard link", syscall(SYS_unlinkat, dir, "raw.hard", 0));
  show("unlinkat of the file", syscall(SYS_unlinkat, AT_FDCWD, "/dev/shm/raw.moved", 0));
  show("unlinkat of the directory", syscall(SYS_unlinkat, dir, "raw.d", AT_REMOVEDIR));
  /* "raw" went away with the rename to "raw.moved", so this is ENOENT. */
  show("unlinkat of a missing file", syscall(SYS_unlinkat, AT_FDCWD, "/dev/shm/raw", 0));
  return 0;
}
