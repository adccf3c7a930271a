/* jobs: an ordinary program with POSIX named semaphores, unaware of quollex.
 *
 * The parent creates the semaphore "/jobs" with a count of 0 and starts
 * three workers. Each worker opens "/jobs" by name, as an unrelated process
 * would, and posts once. The parent waits for all three posts, shows what
 * is in /dev/shm, then removes the semaphore. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void show_shm(void) {
  DIR *dir = opendir("/dev/shm");
  if (dir == NULL) {
    return;
  }
  printf("jobs: /dev/shm holds:");
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] != '.') {
      printf(" %s", entry->d_name);
    }
  }
  printf("\n");
  closedir(dir);
}

int main(void) {
  enum { workers = 3 };
  setvbuf(stdout, NULL, _IOLBF, 0);
  sem_t *done = sem_open("/jobs", O_CREAT | O_EXCL, 0600, 0);
  if (done == SEM_FAILED) {
    printf("jobs: sem_open(\"/jobs\", O_CREAT) failed: %s\n", strerror(errno));
    return 1;
  }
  for (int i = 0; i < workers; ++i) {
    if (fork() == 0) {
      sem_t *mine = sem_open("/jobs", 0);
      if (mine == SEM_FAILED) {
        printf("jobs: worker %d: sem_open(\"/jobs\") failed: %s\n", i, strerror(errno));
        _exit(1);
      }
      sem_post(mine);
      _exit(0);
    }
  }
  for (int i = 0; i < workers; ++i) {
    sem_wait(done);
  }
  int failures = 0;
  for (int status = 0; wait(&status) > 0;) {
    failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  printf("jobs: %d workers opened \"/jobs\" by name and posted\n", workers - failures);
  show_shm();
  if (sem_unlink("/jobs") != 0) {
    printf("jobs: sem_unlink failed: %s\n", strerror(errno));
    return 1;
  }
  show_shm();
  return failures == 0 ? 0 : 1;
}
