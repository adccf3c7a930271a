/* tree: a process tree that reaches /dev/shm from every kind of member.
 *
 * The parent creates the file /dev/shm/tree-parent, then forks. The child
 * starts a thread that makes the shared-memory object "/tree-thread", joins
 * it, forks a grandchild and runs this program again ("tree exec"), which
 * makes the semaphore "/tree-exec". The grandchild outlives them all: it
 * makes /dev/shm/tree-late half a second after the others have ended. Each
 * removes what it made; the parent prints "tree: N failed" for its own part
 * and its child's and exits 1 when anything failed, without waiting for the
 * grandchild. */
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int make_file(const char *path) {
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    return 1;
  }
  close(fd);
  return unlink(path) != 0;
}

static void *thread_main(void *arg) {
  int *failed = arg;
  int fd = shm_open("/tree-thread", O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    *failed = 1;
    return NULL;
  }
  close(fd);
  *failed = shm_unlink("/tree-thread") != 0;
  return NULL;
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "exec") == 0) {
    sem_t *sem = sem_open("/tree-exec", O_CREAT, 0600, 0);
    if (sem == SEM_FAILED) {
      return 1;
    }
    sem_close(sem);
    return sem_unlink("/tree-exec") != 0;
  }
  int failed = make_file("/dev/shm/tree-parent");
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    int thread_failed = 1;
    pthread_t thread;
    if (pthread_create(&thread, NULL, thread_main, &thread_failed) == 0) {
      pthread_join(thread, NULL);
    }
    if (fork() == 0) {
      /* The grandchild: reparented once its parent has run the new program. */
      struct timespec pause = {0, 500000000};
      nanosleep(&pause, NULL);
      _exit(make_file("/dev/shm/tree-late"));
    }
    if (thread_failed) {
      _exit(2);
    }
    execl("/proc/self/exe", argv[0], "exec", (char *)NULL);
    _exit(3);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ++failed;
  }
  printf("tree: %d failed\n", failed);
  return failed != 0;
}
