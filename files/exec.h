// quollex files library: programs and libraries that live in /dev/shm.
//
// The kernel opens the program that execve and the C library's spawn name,
// and the loader the library that dlopen names, by calls no preloaded
// library sees: the roads here map the path before handing it on, so that a
// program a process built in /dev/shm/build runs as /dev/shm/build/prog.
//
// A script's interpreter line (#!) is read by the kernel too, and may name
// an interpreter below /dev/shm (every venv's bin/pip names the venv's
// python). For a script below /dev/shm the library does what the kernel
// does with one (binfmt_script), after the same check that the script may
// be run: it starts the interpreter the line names (mapped, and its own
// interpreter line looked at in turn, four deep at most) with the line's
// argument, the script's path as the caller wrote it, and the caller's
// arguments after the first. Every other program goes to the kernel by its
// mapped path. So argv is always in the caller's spelling; /proc/self/exe
// and AT_EXECFN, which the kernel fills in, are in the sandbox's. Only a
// program below /dev/shm has its head read; outside a sandbox nothing is.
//
// The search of execvp, execvpe, execlp and posix_spawnp: the C library's
// own when no directory of PATH may lie below /dev/shm (the common case);
// otherwise the library searches PATH itself, the way the C library does
// (an empty directory is the working one; EACCES on the way is remembered;
// a file the kernel cannot run, ENOEXEC, is run by /bin/sh for the exec
// forms), each candidate going the road of execve or posix_spawn.
//
// dlopen and dlmopen: a name with a '/' is a path and is mapped; a name
// without one is the loader's search, left to it.
//
// Part of preload-files.cpp, which includes it once, after the rooms it
// uses; everything here has internal linkage.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "roads.h"

// One translation unit includes this, once: its definitions are that unit's.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace {

// What the kernel reads of a file to recognise it (BINPRM_BUF_SIZE), and how
// many interpreters it follows before ELOOP.
constexpr size_t head_size = 256;
constexpr int interpreter_depth = 4;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The first byte of [p, end) that is not a blank, or null.
char *next_non_blank(char *p, const char *end) {
  for (; p < end; ++p) {
    if (!blank(*p)) {
      return p;
    }
  }
  return nullptr;
}

// The first blank or NUL of [p, end), or null.
char *next_terminator(char *p, const char *end) {
  for (; p < end; ++p) {
    if (blank(*p) || *p == '\0') {
      return p;
    }
  }
  return nullptr;
}

// A script's interpreter line, as the kernel reads it: the interpreter, and
// the rest of the line (blanks around it gone) as one argument, if any.
struct interpreter_line {
  char *name = nullptr;
  char *arg = nullptr;
};

// Reads the interpreter line from `head` (head_size bytes, zeros after what
// the file holds), terminating its parts in place, as the kernel does; false
// when the kernel would not take the file for a script.
bool read_interpreter(char *head, interpreter_line *line) {
  if (head[0] != '#' || head[1] != '!') {
    return false;
  }
  const char *const head_end = head + head_size - 1;
  auto *end = static_cast<char *>(memchr(head, '\n', head_size));
  if (end == nullptr) {
    // A line longer than the head: the interpreter must end inside it.
    char *const name = next_non_blank(head + 2, head_end);
    if (name == nullptr || next_terminator(name, head_end) == nullptr) {
      return false;
    }
    end = const_cast<char *>(head_end);
  }
  while (end > head + 2 && blank(end[-1])) {
    --end;
  }
  char *const name = next_non_blank(head + 2, end);
  if (name == nullptr || name == end) {
    return false;
  }
  char *const separator = next_terminator(name, end);
  line->name = name;
  line->arg = separator != nullptr && *separator != '\0' ? next_non_blank(separator, end) : nullptr;
  *end = '\0';
  if (separator != nullptr) {
    *separator = '\0';
  }
  return true;
}

// The arguments of a vector (a null one has none).
size_t count_args(char *const argv[]) {
  size_t argc = 0;
  while (argv != nullptr && argv[argc] != nullptr) {
    ++argc;
  }
  return argc;
}

// The interpreter's arguments, as the kernel makes them, into `args` (room
// for argc + 4): its name as the line has it, the line's argument, the
// script's path, then the caller's arguments after the first.
void interpreter_args(char **args, const interpreter_line &line, const char *script,
                      char *const argv[], size_t argc) {
  size_t k = 0;
  args[k++] = line.name;
  if (line.arg != nullptr) {
    args[k++] = line.arg;
  }
  args[k++] = const_cast<char *>(script);
  for (size_t i = 1; i < argc; ++i) {
    args[k++] = argv[i];
  }
  args[k] = nullptr;
}

// How a call reports a failure of its own: exec's -1 with errno, or spawn's
// error number.
template <bool spawn>
int failed(int error) {
  if constexpr (spawn) {
    return error;
  } else {
    errno = error;
    return -1;
  }
}

// Runs the program `path` (relative to `dirfd`) by `start(path, argv)`, the
// next definition's call with its other arguments bound: with the path
// mapped, and a script whose interpreter may lie below /dev/shm started by
// its interpreter. `whole`: the interpreter line may be looked at (a plain
// walk of the path from the working directory).
template <bool spawn, typename Start>
__attribute__((noinline)) int run_program(const char *call, int dirfd, const char *path,
                                          char *const argv[], bool whole, Start start,
                                          int depth = 0) {
  if (path == nullptr || path[0] == '\0') {
    return start(path, argv);
  }
  const environment env = settings();
  QUOLLEX_JUDGE(j, call, dirfd, path, env, nullptr);
  if (j.verdict == judgement::refused) {
    return failed<spawn>(errno);
  }
  if (env.snapname == nullptr || j.where.first == nullptr) {
    return start(path, argv);  // not below /dev/shm
  }
  const char *program = path;
  if (j.verdict == judgement::mapped) {
    char *mapped = QUOLLEX_MAPPING(j);
    write_mapping(j, env, mapped);
    program = mapped;
  }
  if (!whole) {
    return start(program, argv);
  }
  // The head of the file, read by system calls of the library's own (a
  // FIFO does not block it; the kernel refuses to run one anyway).
  char head[head_size] = {};
  const int saved = errno;
  bool script = false;
  interpreter_line line;
  const long fd = syscall(SYS_openat, dirfd, program, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    script = syscall(SYS_read, fd, head, head_size) > 2 && read_interpreter(head, &line);
    syscall(SYS_close, fd);
  }
  // The kernel checks that the script itself may be run (the x bits, a
  // noexec mount); an interpreter started here must not skip that.
  script = script && syscall(SYS_faccessat, dirfd, program, X_OK) == 0;
  errno = saved;
  if (!script) {
    return start(program, argv);
  }
  if (depth == interpreter_depth) {
    return failed<spawn>(ELOOP);
  }
  if (env.debug) {
    say("interpreter: ", line.name);
  }
  // The script's path in the caller's spelling.
  const size_t argc = count_args(argv);
  auto **args = static_cast<char **>(__builtin_alloca((argc + 4) * sizeof(char *)));
  interpreter_args(args, line, path, argv, argc);
  return run_program<spawn>(call, AT_FDCWD, line.name, args, true, start, depth + 1);
}

// The road of execve, execv, execveat and posix_spawn once the path may
// concern /dev/shm.
template <bool spawn, typename Fn, typename Go>
__attribute__((noinline)) int exec_road(std::atomic<Fn> &slot, const char *call, int dirfd,
                                        const char *path, char *const argv[], bool whole, Go go) {
  const Fn next = next_definition(slot, call);
  if (next == nullptr) {
    return failed<spawn>(errno);
  }
  return run_program<spawn>(call, dirfd, path, argv, whole,
                            [=](const char *p, char *const *a) { return go(next, p, a); });
}

// Whether a directory of the search list may lie below /dev/shm, in any
// spelling the library maps (a relative one while the process may stand in
// /dev/shm or hold it).
bool search_may_concern_shm(const char *search) {
  for (const char *p = search;;) {
    const char *const end = strchrnul(p, ':');
    if (p == end || p[0] != '/' ? relative_state.load(std::memory_order_relaxed) != 0
                                : maybe_shm(p)) {
      return true;
    }
    if (*end == '\0') {
      return false;
    }
    p = end + 1;
  }
}

// The search of the p forms. `start(path, argv)` runs one candidate by the
// road of execve or posix_spawn; `hand_on()` gives the whole call to the
// next definition, for a call that cannot meet /dev/shm.
template <bool spawn, typename Start, typename HandOn>
__attribute__((noinline)) int search_program(const char *call, const char *file, char *const argv[],
                                             Start start, HandOn hand_on) {
  // One candidate: 0 when it was spawned, else the error. For the exec
  // forms a file the kernel cannot run (no interpreter line) is a shell
  // script.
  const auto attempt = [&](const char *candidate) {
    const int r = run_program<spawn>(call, AT_FDCWD, candidate, argv, true, start);
    const int error = spawn ? r : errno;
    if (!spawn && error == ENOEXEC) {
      const size_t argc = count_args(argv);
      auto **args = static_cast<char **>(__builtin_alloca((argc + 2) * sizeof(char *)));
      args[0] = const_cast<char *>("/bin/sh");
      args[1] = const_cast<char *>(candidate);
      size_t k = 2;
      for (size_t i = 1; i < argc; ++i) {
        args[k++] = argv[i];
      }
      args[k] = nullptr;
      start("/bin/sh", args);
      errno = ENOEXEC;
    }
    return error;
  };
  if (file == nullptr || file[0] == '\0') {
    return hand_on();
  }
  if (strchr(file, '/') != nullptr) {
    if (!worth_a_look(file)) {
      return hand_on();
    }
    const int error = attempt(file);
    return error == 0 ? 0 : failed<spawn>(error);
  }
  const char *search = getenv("PATH");
  if (search == nullptr) {
    search = "/bin:/usr/bin";
  }
  if (!search_may_concern_shm(search)) {
    return hand_on();
  }
  const size_t file_len = strlen(file);
  if (file_len > NAME_MAX) {
    return failed<spawn>(ENAMETOOLONG);
  }
  size_t longest = 0;
  for (const char *p = search;;) {
    const char *const end = strchrnul(p, ':');
    longest = std::max(longest, static_cast<size_t>(end - p));
    if (*end == '\0') {
      break;
    }
    p = end + 1;
  }
  if (longest + 1 + file_len >= PATH_MAX) {
    return failed<spawn>(ENAMETOOLONG);
  }
  char *const candidate = static_cast<char *>(__builtin_alloca(longest + file_len + 2));
  bool denied = false;
  int error = ENOENT;
  for (const char *p = search;;) {
    const char *const end = strchrnul(p, ':');
    const auto n = static_cast<size_t>(end - p);
    // An empty directory is the working one: the file's own name.
    memcpy(candidate, p, n);
    candidate[n] = '/';
    memcpy(candidate + n + (n > 0 ? 1 : 0), file, file_len + 1);
    error = attempt(candidate);
    switch (error) {
      case 0:
        return 0;
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return failed<spawn>(error);
    }
    if (*end == '\0') {
      break;
    }
    p = end + 1;
  }
  return failed<spawn>(denied ? EACCES : error);
}

// fexecve: the kernel runs the file by its descriptor, and a script by its
// interpreter with the path /dev/fd/<fd>. A script whose interpreter may lie
// below /dev/shm is started here the same way, the interpreter mapped; any
// other file, a descriptor closed on exec (the kernel refuses a script by
// one) and every call outside a sandbox go on as they are.
template <typename Fn, typename Go>
__attribute__((noinline)) int exec_descriptor(std::atomic<Fn> &slot, int fd, char *const argv[],
                                              char *const envp[], Go go) {
  const Fn next = next_definition(slot, "fexecve");
  if (next == nullptr) {
    return -1;
  }
  const environment env = settings();
  const int saved = errno;
  char head[head_size] = {};
  interpreter_line line;
  char self[32];
  bool script = env.snapname != nullptr && fd >= 0 && syscall(SYS_fcntl, fd, F_GETFD) == 0 &&
                syscall(SYS_pread64, fd, head, head_size, 0) > 2 && read_interpreter(head, &line) &&
                worth_a_look(line.name);
  if (script) {
    char digits[16];
    size_t n = 0;
    for (auto v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) {
      digits[n++] = static_cast<char>('0' + v % 10);
    }
    name_builder text(self, sizeof self);
    text.add("/dev/fd/");
    while (n > 0) {
      text.add(&digits[--n], 1);
    }
    script = text.ok() && syscall(SYS_faccessat, AT_FDCWD, self, X_OK) == 0;
  }
  errno = saved;
  if (!script) {
    return go(next, argv);
  }
  const auto next_execve = next_definition(original_execve, "execve");
  if (next_execve == nullptr) {
    return -1;
  }
  const size_t argc = count_args(argv);
  auto **args = static_cast<char **>(__builtin_alloca((argc + 4) * sizeof(char *)));
  interpreter_args(args, line, self, argv, argc);
  if (env.debug) {
    say("interpreter: ", line.name);
  }
  return run_program<false>("fexecve", AT_FDCWD, line.name, args, true,
                            [=](const char *p, char *const *a) { return next_execve(p, a, envp); });
}

// The roads of posix_spawn, posix_spawnp, execvp and execvpe, with their
// own parameters: the definitions jump here, frameless, when they have more
// to hand on than registers hold.
__attribute__((noinline)) int posix_spawn_road(pid_t *pid, const char *path,
                                               const posix_spawn_file_actions_t *actions,
                                               const posix_spawnattr_t *attr, char *const argv[],
                                               char *const envp[]) {
  const auto next = original_posix_spawn.load(std::memory_order_relaxed);
  path = opaque(path);
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {
    return next(pid, path, actions, attr, argv, envp);
  }
  return exec_road<true>(original_posix_spawn, "posix_spawn", AT_FDCWD, path, argv, true,
                         [=](auto next, const char *program, char *const *a) {
                           return next(pid, program, actions, attr, a, envp);
                         });
}

__attribute__((noinline)) int posix_spawnp_road(pid_t *pid, const char *path,
                                                const posix_spawn_file_actions_t *actions,
                                                const posix_spawnattr_t *attr, char *const argv[],
                                                char *const envp[]) {
  const auto next = next_definition(original_posix_spawnp, "posix_spawnp");
  const auto next_spawn = next_definition(original_posix_spawn, "posix_spawn");
  if (next == nullptr || next_spawn == nullptr) {
    return ENOSYS;
  }
  return search_program<true>(
      "posix_spawnp", path, argv,
      [=](const char *program, char *const *a) {
        return next_spawn(pid, program, actions, attr, a, envp);
      },
      [=] { return next(pid, path, actions, attr, argv, envp); });
}

// execvp and execvpe: the search is the library's when PATH may lead into
// /dev/shm, each candidate run by the next execve.
__attribute__((noinline)) int execvpe_road(const char *path, char *const argv[],
                                           char *const envp[]) {
  const auto next = next_definition(original_execvpe, "execvpe");
  const auto next_execve = next_definition(original_execve, "execve");
  if (next == nullptr || next_execve == nullptr) {
    return -1;
  }
  return search_program<false>(
      "execvpe", path, argv,
      [=](const char *program, char *const *a) { return next_execve(program, a, envp); },
      [=] { return next(path, argv, envp); });
}

__attribute__((noinline)) int execvp_road(const char *path, char *const argv[]) {
  const auto next = next_definition(original_execvp, "execvp");
  const auto next_execve = next_definition(original_execve, "execve");
  if (next == nullptr || next_execve == nullptr) {
    return -1;
  }
  return search_program<false>(
      "execvp", path, argv,
      [=](const char *program, char *const *a) { return next_execve(program, a, environ); },
      [=] { return next(path, argv); });
}

// The road of dlopen and dlmopen once the name may concern /dev/shm: a
// name with a '/' is a path and takes the road of one path; any other is
// the loader's search, handed on as it is.
template <typename Fn, typename Go>
__attribute__((noinline)) result_of<Fn> load_road(std::atomic<Fn> &slot, const char *call,
                                                  const char *path, Go go) {
  if (path == nullptr || strchr(path, '/') == nullptr) {
    const Fn next = next_definition(slot, call);
    return next == nullptr ? nullptr : go(next, path);
  }
  return one_path<false>(slot, call, AT_FDCWD, path, go);
}

}  // namespace
// NOLINTEND(misc-definitions-in-headers)
