/* static-road: the cost of one path call on each road, as nanoseconds per
 * call over COUNT calls (the median of five rounds): an open and close of a
 * file in /dev/shm, a stat of it, a stat of a path outside /dev/shm, and
 * getpid (no path: the filter's own cost). Built twice, dynamically linked
 * (the C library alone, the preload road) and statically (the supervised
 * road). With the argument "start" it returns at once: a start's cost.
 *
 *   static-road COUNT | static-road start */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static int compare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "start") == 0) {
    return 0;
  }
  const long count = argc > 1 ? atol(argv[1]) : 20000;
  const char *file = "/dev/shm/static-road";
  int fd = open(file, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    perror(file);
    return 1;
  }
  close(fd);
  static const char *const names[] = {"open+close in /dev/shm", "stat in /dev/shm",
                                      "stat outside /dev/shm", "getpid"};
  for (int which = 0; which < 4; ++which) {
    double rounds[5];
    for (int round = 0; round < 5; ++round) {
      struct stat st;
      const double start = now();
      for (long i = 0; i < count; ++i) {
        switch (which) {
          case 0:
            close(open(file, O_RDONLY));
            break;
          case 1:
            stat(file, &st);
            break;
          case 2:
            stat("/etc/hostname", &st);
            break;
          default:
            getpid();
        }
      }
      rounds[round] = (now() - start) / (double)count;
    }
    qsort(rounds, 5, sizeof rounds[0], compare);
    printf("%s\t%.0f\n", names[which], rounds[2]);
  }
  unlink(file);
  return 0;
}
