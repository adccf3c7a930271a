/* create: makes the file /dev/shm/NAME and removes it, with open(2) and
 * unlink(2) called as any program calls them. Built twice, linked
 * dynamically and statically: the libraries reach the first, and no library
 * can be preloaded into the second. Exits 0 when both calls worked. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char path[256];
  if (argc != 2 || snprintf(path, sizeof path, "/dev/shm/%s", argv[1]) >= (int)sizeof path) {
    fprintf(stderr, "usage: create NAME\n");
    return 2;
  }
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    return 1;
  }
  close(fd);
  return unlink(path) != 0;
}
