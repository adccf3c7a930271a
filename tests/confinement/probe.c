/* probe: the calls a confined program makes in /dev/shm, on names in and out
 * of its sandbox's, each with the errno it gets; run under a snap's real
 * confinement and under testbox --snap-rules, whose answers must agree.
 *
 *   probe plant INSTANCE   (unconfined) makes the files outside the
 *                          sandbox's names that the steps meet, and leaves
 *                          a process listening on the socket outside.sock
 *   probe run INSTANCE     the steps: one line each, "<step>: <errno name>"
 *                          ("0" for success)
 *   probe clean INSTANCE   (unconfined) ends that process and removes every
 *                          name the two made
 *
 * It calls the C library directly, never through quollex: this is the
 * confinement's own answer. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *instance;

/* /dev/shm/ followed by the name, with "@" standing for the instance. */
static const char *path(const char *name) {
  static char buf[2][512];
  static int which;
  char *out = buf[which++ & 1];
  size_t n = (size_t)snprintf(out, 512, "/dev/shm/");
  for (const char *c = name; *c != '\0' && n < 500; ++c) {
    if (*c == '@') {
      n += (size_t)snprintf(out + n, 512 - n, "%s", instance);
    } else {
      out[n++] = *c;
      out[n] = '\0';
    }
  }
  return out;
}

static void report(const char *step, int result) {
  const char *name = result == 0 ? "0" : strerrorname_np(errno);
  printf("%s: %s\n", step, name != NULL ? name : "?");
}

static int closed(int fd) { return fd < 0 ? -1 : close(fd); }

static void step_open(const char *label, const char *name, int flags) {
  char step[256];
  snprintf(step, sizeof step, "%s %s", label, name);
  report(step, closed(open(path(name), flags, 0600)));
}

static void step_two(const char *label, const char *from, const char *to) {
  char step[256];
  int result;
  snprintf(step, sizeof step, "%s %s %s", label, from, to);
  if (strcmp(label, "link") == 0) {
    result = link(path(from), path(to));
  } else if (strcmp(label, "rename") == 0) {
    result = rename(path(from), path(to));
  } else {
    result = renameat2(AT_FDCWD, path(from), AT_FDCWD, path(to), RENAME_NOREPLACE);
  }
  report(step, result);
}

static void step_one(const char *label, const char *name) {
  char step[256];
  struct stat st;
  int result;
  const char *p = path(name);
  snprintf(step, sizeof step, "%s %s", label, name);
  if (strcmp(label, "unlink") == 0) {
    result = unlink(p);
  } else if (strcmp(label, "mkdir") == 0) {
    result = mkdir(p, 0700);
  } else if (strcmp(label, "rmdir") == 0) {
    result = rmdir(p);
  } else if (strcmp(label, "stat") == 0) {
    result = stat(p, &st);
  } else if (strcmp(label, "chmod") == 0) {
    result = chmod(p, 0640);
  } else {
    result = truncate(p, 0);
  }
  report(step, result);
}

/* A new name made by mknod (a FIFO or a socket) or symlink. */
static void step_make(const char *label, const char *name) {
  char step[256];
  int result;
  const char *p = path(name);
  snprintf(step, sizeof step, "%s %s", label, name);
  if (strcmp(label, "mknod-fifo") == 0) {
    result = mknod(p, S_IFIFO | 0600, 0);
  } else if (strcmp(label, "mknod-socket") == 0) {
    result = mknod(p, S_IFSOCK | 0600, 0);
  } else {
    result = symlink("snap.other.x", p);
  }
  report(step, result);
}

static int unix_address(struct sockaddr_un *sa, const char *name) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  snprintf(sa->sun_path, sizeof sa->sun_path, "%s", path(name));
  return SOCK_STREAM;
}

/* bind of a socket at a name. (Not listened on: listen is a matter of the
 * profile's network rules, not of names.) */
static void step_bind(const char *name) {
  char step[256];
  struct sockaddr_un sa;
  const int fd = socket(AF_UNIX, unix_address(&sa, name) | SOCK_CLOEXEC, 0);
  snprintf(step, sizeof step, "bind %s", name);
  report(step, bind(fd, (struct sockaddr *)&sa, sizeof sa));
  close(fd);
}

static void step_connect(const char *name) {
  char step[256];
  struct sockaddr_un sa;
  const int fd = socket(AF_UNIX, unix_address(&sa, name) | SOCK_CLOEXEC, 0);
  int result = connect(fd, (struct sockaddr *)&sa, sizeof sa);
  snprintf(step, sizeof step, "connect %s", name);
  report(step, result);
  close(fd);
}

/* execve of a name, in a child; the probe itself, run as "probe noop". */
static void step_exec(const char *name) {
  char step[256];
  const char *p = path(name);
  int status = 0;
  snprintf(step, sizeof step, "exec %s", name);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    char *const args[] = {(char *)"probe", (char *)"noop", (char *)instance, NULL};
    execv(p, args);
    _exit(errno);
  }
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    printf("%s: the child did not exit\n", step);
    return;
  }
  errno = WEXITSTATUS(status);
  report(step, errno == 0 ? 0 : -1);
}

/* A copy of this program at a name, executable. */
static int copy_self(const char *name) {
  char buf[65536];
  ssize_t n;
  const int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int out = open(path(name), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0755);
  int ok = in >= 0 && out >= 0;
  while (ok && (n = read(in, buf, sizeof buf)) > 0) {
    ok = write(out, buf, (size_t)n) == n;
  }
  if (in >= 0) {
    close(in);
  }
  if (out >= 0) {
    ok = fchmod(out, 0755) == 0 && close(out) == 0 && ok;
  }
  return ok ? 0 : -1;
}

/* An open that creates through a symbolic link outside /dev/shm: the new
 * name is the link's target. */
static void step_create_through_link(const char *name) {
  char step[256];
  char link_path[64];
  snprintf(link_path, sizeof link_path, "/tmp/quollex-probe-link.%d", (int)getpid());
  snprintf(step, sizeof step, "create-through-link %s", name);
  unlink(link_path);
  if (symlink(path(name), link_path) != 0) {
    printf("%s: the link in /tmp cannot be made\n", step);
    return;
  }
  report(step, closed(open(link_path, O_CREAT | O_RDWR, 0600)));
  unlink(link_path);
}

/* Names outside the sandbox's that exist before the steps. */
static const char *const planted[] = {"outside", "sem.outside", "snap.other.x"};

static int plant(void) {
  for (size_t i = 0; i < sizeof planted / sizeof planted[0]; ++i) {
    int fd = open(path(planted[i]), O_CREAT | O_RDWR, 0666);
    if (fd < 0) {
      perror(path(planted[i]));
      return 1;
    }
    fchmod(fd, 0666);
    close(fd);
  }
  if (copy_self("outside-exec") != 0) {
    perror(path("outside-exec"));
    return 1;
  }
  /* A listener for connect to reach, until probe clean ends it (or ten
   * minutes pass). */
  struct sockaddr_un sa;
  const int fd = socket(AF_UNIX, unix_address(&sa, "outside.sock") | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 8) != 0 ||
      chmod(sa.sun_path, 0666) != 0) {
    perror(sa.sun_path);
    return 1;
  }
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setsid();
    alarm(600);
    for (;;) {
      char byte = 0;
      const int peer = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
      const ssize_t n = peer < 0 ? -1 : read(peer, &byte, 1);
      if (peer >= 0) {
        close(peer);
      }
      if (n == 1 && byte == 'q') {
        _exit(0);
      }
    }
  }
  close(fd);
  return 0;
}

/* Ends the listener plant left. */
static void end_listener(void) {
  struct sockaddr_un sa;
  const int fd = socket(AF_UNIX, unix_address(&sa, "outside.sock") | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0) {
    const char quit = 'q';
    if (write(fd, &quit, 1) != 1) {
      perror("the listener");
    }
  }
  if (fd >= 0) {
    close(fd);
  }
}

static int clean(void) {
  end_listener();
  DIR *dir = opendir("/dev/shm");
  if (dir == NULL) {
    return 1;
  }
  struct dirent *e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') {
      continue;
    }
    char p[512];
    snprintf(p, sizeof p, "/dev/shm/%s", e->d_name);
    if (unlink(p) != 0 && errno == EISDIR) {
      char inner[600];
      snprintf(inner, sizeof inner, "%s/inner", p);
      unlink(inner);
      rmdir(p);
    }
  }
  closedir(dir);
  return 0;
}

static int run(void) {
  const int create = O_CREAT | O_EXCL | O_RDWR;
  /* Creating, in and out of the sandbox's names. */
  step_open("create", "snap.@.a", create);
  step_open("create", "sem.snap.@.s", create);
  step_open("create", "plain", create);
  step_open("create", "sem.XXXXXX", create);
  step_open("create", "snap.@", create);
  step_open("create", "snap.@x", create);
  step_open("create", "sem.snap.@", create);
  step_open("create", "snap.other.a", create);
  step_open("create", "outside", create);
  step_one("mkdir", "snap.@.dir");
  step_open("create", "snap.@.dir/inner", create);
  step_one("mkdir", "pym-dir");
  /* Opening what exists, and what does not. */
  step_open("open", "snap.@.a", O_RDWR);
  step_open("open", "sem.snap.@.s", O_RDONLY);
  step_open("open", "outside", O_RDONLY);
  step_open("open", "outside", O_RDWR);
  step_open("open", "sem.outside", O_RDWR);
  step_open("open", "snap.other.x", O_RDONLY);
  step_open("open", "missing", O_RDONLY);
  step_open("open-create", "outside", O_CREAT | O_RDWR);
  step_open("open-truncate", "outside", O_RDWR | O_TRUNC);
  step_one("stat", "outside");
  step_one("stat", "snap.@.a");
  step_one("chmod", "snap.@.a");
  step_one("chmod", "outside");
  step_one("truncate", "outside");
  /* Links. */
  step_two("link", "snap.@.a", "snap.@.b");
  step_two("link", "snap.@.a", "sem.snap.@.l");
  step_two("link", "snap.@.a", "outside-link");
  step_two("link", "snap.@.a", "sem.outside-link");
  step_two("link", "outside", "snap.@.stolen");
  step_two("link", "snap.@.a", "snap.@.b");
  /* Renames. */
  step_two("rename", "snap.@.b", "snap.@.c");
  step_two("rename", "snap.@.c", "sem.snap.@.r");
  step_two("rename", "sem.snap.@.r", "outside-renamed");
  step_two("rename", "outside", "snap.@.moved");
  step_two("rename", "outside", "outside-too");
  step_two("link", "snap.@.a", "snap.@.t");
  step_two("rename-noreplace", "snap.@.t", "sem.snap.@.n");
  step_two("rename-noreplace", "sem.snap.@.s", "sem.snap.@.n");
  /* Removing. */
  step_one("unlink", "snap.@.dir/inner");
  step_one("rmdir", "snap.@.dir");
  step_one("unlink", "sem.snap.@.n");
  step_one("unlink", "sem.snap.@.s");
  step_one("unlink", "sem.snap.@.l");
  step_one("unlink", "sem.snap.@.r");
  step_one("unlink", "outside");
  step_one("unlink", "sem.outside");
  step_one("unlink", "snap.other.x");
  step_one("unlink", "missing");
  step_one("unlink", "snap.@.a");
  /* Other new names: FIFOs, sockets, symbolic links. */
  step_make("mknod-fifo", "snap.@.fifo");
  step_make("mknod-fifo", "fifo");
  step_make("mknod-socket", "snap.@.node");
  step_make("mknod-socket", "node");
  step_make("symlink", "snap.@.link");
  step_make("symlink", "outside-link");
  step_make("symlink", "sem.outside");
  step_create_through_link("snap.@.via-link");
  step_create_through_link("via-link");
  step_create_through_link("sem.outside");
  /* Unix sockets at names: bind makes one, connect reaches one. */
  step_bind("snap.@.sock");
  step_bind("m.sock");
  step_bind("outside");
  step_bind("snap.@.dir/sock");
  step_connect("snap.@.sock");
  step_connect("outside.sock");
  step_connect("m.sock");
  step_connect("outside");
  step_connect("snap.@.link");
  /* Running a program from a name. */
  report("copy to snap.@.exec", copy_self("snap.@.exec"));
  step_exec("snap.@.exec");
  report("copy to sem.snap.@.exec", copy_self("sem.snap.@.exec"));
  step_exec("sem.snap.@.exec");
  step_exec("outside-exec");
  step_exec("sem.outside");
  step_exec("missing");
  /* Listing the directory. */
  DIR *dir = opendir("/dev/shm");
  report("list /dev/shm", dir == NULL ? -1 : closedir(dir));
  return 0;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc != 3) {
    fprintf(stderr, "usage: probe plant|run|clean INSTANCE\n");
    return 2;
  }
  instance = argv[2];
  if (strcmp(argv[1], "plant") == 0) {
    return plant();
  }
  if (strcmp(argv[1], "clean") == 0) {
    return clean();
  }
  if (strcmp(argv[1], "noop") == 0) {
    return 0;
  }
  return run();
}
