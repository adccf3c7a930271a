/* check-calls: the time of one system call that names a path, for the cost
 * quollex-check adds to each (bench/check-cost.sh).
 *
 *   check-calls COUNT PATH   opens PATH (O_RDONLY) COUNT times, closing it
 *                            when it opened; prints the mean nanoseconds per
 *                            call, after a warm-up of COUNT / 10 calls. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void calls(long count, const char *path) {
  for (long i = 0; i < count; ++i) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
    }
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: check-calls COUNT PATH\n", stderr);
    return 2;
  }
  long count = atol(argv[1]);
  if (count <= 0) {
    return 2;
  }
  calls(count / 10, argv[2]);
  double start = now_ns();
  calls(count, argv[2]);
  printf("%.0f\n", (now_ns() - start) / (double)count);
  return 0;
}
