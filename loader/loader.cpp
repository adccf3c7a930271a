// quollex-load: runs a statically linked program inside its own process,
// supervised from a thread of that process.
//
//   quollex-load [--argv0 NAME] PROGRAM [ARGUMENT...]
//
// It maps PROGRAM as the kernel's ELF loader does (its PT_LOAD segments, at
// their own addresses for ET_EXEC, anywhere for a static PIE), builds a fresh
// stack with the arguments, the environment and an auxiliary vector of its
// own, starts one supervisor thread, installs on its own (the program's)
// thread a seccomp filter that reports the path calls to a listener, and
// jumps to the program's entry point. The program's threads inherit the
// filter; the supervisor thread, made before it, has none.
//
// The supervisor (supervisor.h) answers the program's path calls with the
// sandbox's names in /dev/shm, under the files library's rules, and makes
// the program's execve itself, with the loader in front of a static program.
// Every other call continues as it was made.
// With QUOLLEX_DEBUG set it writes what it maps and every call it receives
// to the standard error it was started with.
#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#ifndef __x86_64__
#error "quollex-load is written for x86_64"
#endif

extern "C" {
// The C library's restartable-sequence area of the calling thread (glibc 2.35).
extern const ptrdiff_t __rseq_offset __attribute__((weak));
extern const unsigned int __rseq_size __attribute__((weak));
}

namespace {

int log_fd = -1;  // the standard error the loader was started with, kept high
bool debug = false;
char loader_path[PATH_MAX];   // this loader, to start again at an execve
char program_path[PATH_MAX];  // the program, which /proc/self/exe stands for

// Writes one line to the log: TEXT with %s, %d, %x (uint64) and %u replaced.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) {
    return;
  }
  if (static_cast<size_t>(n) > sizeof line - 2) {
    n = sizeof line - 2;
  }
  line[n++] = '\n';
  ssize_t unused = write(log_fd >= 0 ? log_fd : 2, line, static_cast<size_t>(n));
  (void)unused;
}

[[noreturn]] void fail(const char *what, int error) {
  note("quollex-load: %s: %s", what, strerror(error));
  _exit(127);
}

// An address the kernel or the program's headers give, as a pointer.
template <typename T>
T *pointer(uintptr_t address) {
  return reinterpret_cast<T *>(address);  // NOLINT(performance-no-int-to-ptr)
}

uintptr_t page_down(uintptr_t value, uintptr_t page) { return value & ~(page - 1); }
uintptr_t page_up(uintptr_t value, uintptr_t page) { return (value + page - 1) & ~(page - 1); }

int prot_of(uint32_t flags) {
  return ((flags & PF_R) != 0U ? PROT_READ : 0) | ((flags & PF_W) != 0U ? PROT_WRITE : 0) |
         ((flags & PF_X) != 0U ? PROT_EXEC : 0);
}

struct Image {
  uintptr_t entry;
  uintptr_t phdr;
  uint16_t phnum;
};

// Maps PROGRAM's segments as the kernel does for an executable without an
// interpreter.
Image map_program(const char *program) {
  const uintptr_t page = getauxval(AT_PAGESZ);
  int fd = open(program, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(program, errno);
  }
  Elf64_Ehdr header;
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_machine != EM_X86_64 || (header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 64) {
    fail(program, ENOEXEC);
  }
  Elf64_Phdr headers[64];
  const size_t size = sizeof(Elf64_Phdr) * header.e_phnum;
  if (pread(fd, headers, size, static_cast<off_t>(header.e_phoff)) != static_cast<ssize_t>(size)) {
    fail(program, ENOEXEC);
  }
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  uintptr_t phdr = 0;
  for (const Elf64_Phdr &h : headers) {
    if (&h == headers + header.e_phnum) {
      break;
    }
    if (h.p_type == PT_INTERP) {
      note("quollex-load: %s has a dynamic loader: it takes the preload road", program);
      _exit(127);
    }
    if (h.p_type == PT_PHDR) {
      phdr = h.p_vaddr;
    }
    if (h.p_type != PT_LOAD) {
      continue;
    }
    if (h.p_vaddr < low) {
      low = h.p_vaddr;
    }
    if (h.p_vaddr + h.p_memsz > high) {
      high = h.p_vaddr + h.p_memsz;
    }
    if (phdr == 0 && h.p_offset <= header.e_phoff &&
        header.e_phoff + size <= h.p_offset + h.p_filesz) {
      phdr = h.p_vaddr + (header.e_phoff - h.p_offset);
    }
  }
  if (high <= low) {
    fail(program, ENOEXEC);
  }
  low = page_down(low, page);
  high = page_up(high, page);
  // The whole span reserved first: for an ET_EXEC at its own addresses,
  // refused if anything of the loader's is there already.
  const bool fixed = header.e_type == ET_EXEC;
  void *want = fixed ? pointer<void>(low) : nullptr;
  void *span = mmap(want, high - low, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED_NOREPLACE : 0), -1, 0);
  if (span == MAP_FAILED) {
    note("quollex-load: cannot reserve %#lx-%#lx for %s", static_cast<unsigned long>(low),
         static_cast<unsigned long>(high), program);
    fail("mmap", errno);
  }
  const uintptr_t bias = reinterpret_cast<uintptr_t>(span) - low;
  for (const Elf64_Phdr &h : headers) {
    if (&h == headers + header.e_phnum) {
      break;
    }
    if (h.p_type != PT_LOAD) {
      continue;
    }
    const uintptr_t start = page_down(h.p_vaddr, page) + bias;
    const uintptr_t file_end = h.p_vaddr + h.p_filesz + bias;
    const uintptr_t mem_end = page_up(h.p_vaddr + h.p_memsz, page) + bias;
    const int prot = prot_of(h.p_flags);
    if (h.p_filesz > 0) {
      const uintptr_t length = page_up(file_end, page) - start;
      void *at = mmap(pointer<void>(start), length, prot | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                      static_cast<off_t>(page_down(h.p_offset, page)));
      if (at == MAP_FAILED) {
        fail("mmap of a segment", errno);
      }
      // The bss's part of the last file page reads as zeros.
      if (h.p_memsz > h.p_filesz) {
        memset(pointer<void>(file_end), 0, page_up(file_end, page) - file_end);
      }
      if (mprotect(at, length, prot) != 0) {
        fail("mprotect", errno);
      }
    }
    const uintptr_t anon = page_up(file_end, page);
    if (mem_end > anon) {
      void *at = mmap(pointer<void>(anon), mem_end - anon, prot,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (at == MAP_FAILED) {
        fail("mmap of the bss", errno);
      }
    }
    if (debug) {
      note("quollex-load: segment %#lx-%#lx %c%c%c (file %#lx bytes)",
           static_cast<unsigned long>(start), static_cast<unsigned long>(mem_end),
           (prot & PROT_READ) != 0 ? 'r' : '-', (prot & PROT_WRITE) != 0 ? 'w' : '-',
           (prot & PROT_EXEC) != 0 ? 'x' : '-', static_cast<unsigned long>(h.p_filesz));
    }
  }
  close(fd);
  return Image{header.e_entry + bias, phdr + bias, header.e_phnum};
}

// The fresh stack, as the kernel lays it out: argc, argv, envp, the
// auxiliary vector, then the strings. Returns the stack pointer to start at.
uintptr_t make_stack(const Image &image, int argc, char **argv, char **envp) {
  const size_t size = 8UL << 20;
  char *base = static_cast<char *>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
  if (base == MAP_FAILED) {
    fail("mmap of the stack", errno);
  }
  char *top = base + size;
  auto push_string = [&top](const char *text) {
    const size_t n = strlen(text) + 1;
    top -= n;
    memcpy(top, text, n);
    return top;
  };
  int envc = 0;
  while (envp[envc] != nullptr) {
    ++envc;
  }
  // The strings, the program's first.
  char *execfn = push_string(program_path);
  char **env_copy = static_cast<char **>(alloca(sizeof(char *) * (envc + 1)));
  for (int i = envc - 1; i >= 0; --i) {
    env_copy[i] = push_string(envp[i]);
  }
  char **arg_copy = static_cast<char **>(alloca(sizeof(char *) * (argc + 1)));
  for (int i = argc - 1; i >= 0; --i) {
    arg_copy[i] = push_string(argv[i]);
  }
  const char *platform_text = pointer<const char>(getauxval(AT_PLATFORM));
  char *platform = push_string(platform_text != nullptr ? platform_text : "x86_64");
  top -= 16;
  char *random = top;
  if (getrandom(random, 16, 0) != 16) {
    fail("getrandom", errno);
  }

  uint64_t aux[64];
  size_t n = 0;
  auto put = [&aux, &n](uint64_t key, uint64_t value) {
    aux[n++] = key;
    aux[n++] = value;
  };
  put(AT_SYSINFO_EHDR, getauxval(AT_SYSINFO_EHDR));
  put(AT_MINSIGSTKSZ, getauxval(AT_MINSIGSTKSZ));
  put(AT_HWCAP, getauxval(AT_HWCAP));
  put(AT_PAGESZ, getauxval(AT_PAGESZ));
  put(AT_CLKTCK, getauxval(AT_CLKTCK));
  put(AT_PHDR, image.phdr);
  put(AT_PHENT, sizeof(Elf64_Phdr));
  put(AT_PHNUM, image.phnum);
  put(AT_BASE, 0);
  put(AT_FLAGS, 0);
  put(AT_ENTRY, image.entry);
  put(AT_UID, getuid());
  put(AT_EUID, geteuid());
  put(AT_GID, getgid());
  put(AT_EGID, getegid());
  put(AT_SECURE, 0);
  put(AT_RANDOM, reinterpret_cast<uintptr_t>(random));
  put(AT_HWCAP2, getauxval(AT_HWCAP2));
  put(AT_EXECFN, reinterpret_cast<uintptr_t>(execfn));
  put(AT_PLATFORM, reinterpret_cast<uintptr_t>(platform));
  put(AT_NULL, 0);

  const size_t words = 1 + (argc + 1) + (envc + 1) + n;
  uintptr_t sp = (reinterpret_cast<uintptr_t>(top) - words * 8) & ~uintptr_t{15};
  auto *out = pointer<uint64_t>(sp);
  *out++ = static_cast<uint64_t>(argc);
  for (int i = 0; i < argc; ++i) {
    *out++ = reinterpret_cast<uintptr_t>(arg_copy[i]);
  }
  *out++ = 0;
  for (int i = 0; i < envc; ++i) {
    *out++ = reinterpret_cast<uintptr_t>(env_copy[i]);
  }
  *out++ = 0;
  memcpy(out, aux, n * 8);
  if (debug) {
    note("quollex-load: stack %p-%p, start at %#lx", static_cast<void *>(base),
         static_cast<void *>(base + size), static_cast<unsigned long>(sp));
  }
  return sp;
}

}  // namespace

#include "supervisor.h"

namespace {

// Whether PATH is an ELF executable without a dynamic loader.
bool is_static_program(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  Elf64_Ehdr header;
  bool found = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
               memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
               header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == EM_X86_64 &&
               header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum > 0 &&
               header.e_phnum <= 64;
  for (unsigned i = 0; found && i < header.e_phnum; ++i) {
    Elf64_Phdr h;
    found = pread(fd, &h, sizeof h, static_cast<off_t>(header.e_phoff + i * sizeof h)) ==
                static_cast<ssize_t>(sizeof h) &&
            h.p_type != PT_INTERP;
  }
  close(fd);
  return found;
}

// The signal mask of thread TID of this process (its SigBlk), or an empty
// one when it cannot be read.
sigset_t mask_of(pid_t tid) {
  sigset_t mask;
  sigemptyset(&mask);
  char name[64];
  snprintf(name, sizeof name, "/proc/self/task/%d/status", static_cast<int>(tid));
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return mask;
  }
  char text[4096];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    return mask;
  }
  text[n] = '\0';
  const char *line = strstr(text, "\nSigBlk:");
  if (line != nullptr) {
    const unsigned long long bits = strtoull(line + 8, nullptr, 16);
    for (int signal = 1; signal <= 64; ++signal) {
      if ((bits >> (signal - 1) & 1U) != 0) {
        sigaddset(&mask, signal);
      }
    }
  }
  return mask;
}

// The program's execve, made by the supervisor from its own thread: the
// whole process is replaced as the program's call would replace it, without
// the filter (this thread has none), and a static program is started by the
// loader again, under a filter of its own. /proc/self/exe stands for the
// program. When it fails, the program's call fails with its error. `path` is
// the program's, copied in and judged.
void execute(const seccomp_notif &call, const char *path) {
  // The new image starts with the caller's signal mask, not this thread's.
  const sigset_t mask = mask_of(static_cast<pid_t>(call.pid));
  sigset_t all;
  sigfillset(&all);
  struct Masked {
    const sigset_t &mask, &all;
    void exec(const char *path, char *const *argv, char *const *envp) const {
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      syscall(SYS_execve, path, argv, envp);
      const int error = errno;
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      errno = error;
    }
  } const masked{mask, all};
  char **argv = pointer<char *>(call.data.args[1]);
  char **envp = pointer<char *>(call.data.args[2]);
  if (strcmp(path, "/proc/self/exe") == 0) {
    path = program_path;
  }
  if (!is_static_program(path)) {
    if (debug) {
      note("quollex-load: supervisor: execve of %s, not a static program", path);
    }
    masked.exec(path, argv, envp);
    answer(call, 0, -errno);
    return;
  }
  // The arguments' addresses, read as the path was: a bad one is EFAULT.
  size_t argc = 0;
  for (;; ++argc) {
    uintptr_t word = 0;
    if (argv == nullptr) {
      break;
    }
    if (!copy_in(reinterpret_cast<uintptr_t>(argv + argc), reinterpret_cast<char *>(&word),
                 sizeof word)) {
      answer(call, 0, -EFAULT);
      return;
    }
    if (word == 0) {
      break;
    }
  }
  const size_t size = sizeof(char *) * (argc + 5);
  void *room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) {
    answer(call, 0, -ENOMEM);
    return;
  }
  auto **args = static_cast<char **>(room);
  size_t n = 0;
  args[n++] = loader_path;
  if (argc > 0) {
    args[n++] = const_cast<char *>("--argv0");
    args[n++] = argv[0];
  }
  args[n++] = const_cast<char *>(path);
  for (size_t i = 1; i < argc; ++i) {
    args[n++] = argv[i];
  }
  args[n] = nullptr;
  if (debug) {
    note("quollex-load: supervisor: execve of %s (argv[0] %s) through %s", path,
         argc > 0 ? argv[0] : "-", loader_path);
  }
  masked.exec(loader_path, args, envp);
  const int error = errno;
  munmap(room, size);
  answer(call, 0, -error);
}

// execve and execveat: the path judged like any other (a program in
// /dev/shm is run from the sandbox's name), then execute().
void exec_road(const seccomp_notif &call, const supervised_call &c, call_paths *room) {
  const char *path = room->path[0].path;
  if (c.nr == SYS_execveat) {
    const int flags = static_cast<int>(call.data.args[4]);
    if (room->copy[0][0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
      snprintf(room->absolute[0], PATH_MAX, "/proc/self/fd/%d",
               static_cast<int>(call.data.args[0]));
      path = room->absolute[0];
    } else if (path[0] != '/') {
      char *dir = room->mapped[1];
      if (!directory_of(static_cast<int>(call.data.args[0]), dir)) {
        answer(call, 0, -EBADF);
        return;
      }
      const size_t dir_len = strlen(dir);
      const size_t path_len = strlen(path);
      if (dir_len + 1 + path_len >= PATH_MAX) {
        answer(call, 0, -ENAMETOOLONG);
        return;
      }
      dir[dir_len] = '/';
      memcpy(dir + dir_len + 1, path, path_len + 1);
      path = dir;
    }
    // execveat's own arguments where execve has them.
    seccomp_notif as_execve = call;
    as_execve.data.args[1] = call.data.args[2];
    as_execve.data.args[2] = call.data.args[3];
    execute(as_execve, path);
    return;
  }
  execute(call, path);
}

void *supervise(void * /*unused*/) {
  int fd;
  while ((fd = listener.load(std::memory_order_acquire)) < 0) {
    syscall(SYS_futex, &listener, FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0);
  }
#ifdef QUOLLEX_LOAD_EXPERIMENTS
  // For the experiments: how long the supervisor holds an open it made.
  const char *hold = getenv("QUOLLEX_LOAD_HOLD_MS");
  hold_ms = hold != nullptr ? strtol(hold, nullptr, 10) : 0;
#endif
  if (debug) {
    note("quollex-load: supervisor thread %ld, listener %d", syscall(SYS_gettid), fd);
  }
  // The room of one call: three paths' worth for each of two paths, the
  // supervisor's alone (one call at a time).
  static call_paths room;
  for (;;) {
    seccomp_notif call{};
    if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR || errno == ENOENT) {
        continue;
      }
      fail("SECCOMP_IOCTL_NOTIF_RECV", errno);
    }
    const supervised_call *c = find_call(call.data.nr);
    // Only a thread of this process shares its memory; a child made by fork
    // reports here too, and its calls continue untouched.
    const bool own = syscall(SYS_tgkill, process_id, call.pid, 0) == 0;
    if (c == nullptr || !own) {
      if (debug) {
        note("quollex-load: supervisor: %s from %s thread %u, continued",
             c != nullptr ? c->name : "?", own ? "own" : "another process's", call.pid);
      }
      go_on(call);
      continue;
    }
    if (c->how == road::socket) {
      socket_call(call, *c);
      continue;
    }
    if (c->how == road::listing) {
      listing(call);
      continue;
    }
    room.shm = false;
    const int read = read_paths(*c, call, &room);
    if (debug) {
      note("quollex-load: supervisor: %s from thread %u: %s%s%s", c->name, call.pid,
           c->path1 >= 0 ? room.copy[0] : room.copy[1], read != 0 ? ": " : "",
           read != 0 ? strerror(-read) : "");
    }
    if (read != 0) {
      answer(call, 0, read);
      continue;
    }
    if (c->how == road::exec) {
      exec_road(call, *c, &room);
      continue;
    }
    if (!room.shm) {
      go_on(call);
      continue;
    }
    if (c->how == road::open) {
      open_here(call, *c, room.path[0]);
    } else {
      perform_here(call, *c, room);
    }
  }
  return nullptr;
}

// The filter: the supervised calls of x86_64 to the listener, all else on.
int install_filter() {
  sock_filter code[4 + 2 * (sizeof supervised_calls / sizeof supervised_calls[0])];
  size_t n = 0;
  code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (const supervised_call &c : supervised_calls) {
    code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.nr), 0, 1);
    code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  }
  sock_filter last = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_filter all[sizeof code / sizeof code[0] + 1];
  memcpy(all, code, sizeof code);
  all[n++] = last;
  sock_fprog program{static_cast<unsigned short>(n), all};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fail("PR_SET_NO_NEW_PRIVS", errno);
  }
  // Once the supervisor holds a call, a signal to the caller no longer
  // interrupts it (the call would otherwise restart and be made twice).
  unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
#ifdef QUOLLEX_LOAD_EXPERIMENTS
  // QUOLLEX_LOAD_INTERRUPTIBLE leaves that out, to see the difference.
  if (getenv("QUOLLEX_LOAD_INTERRUPTIBLE") != nullptr) {
    flags = SECCOMP_FILTER_FLAG_NEW_LISTENER;
  }
#endif
  long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (fd < 0 && errno == EINVAL && flags != SECCOMP_FILTER_FLAG_NEW_LISTENER) {
    if (debug) {
      note("quollex-load: SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV: %s", strerror(errno));
    }
    flags = SECCOMP_FILTER_FLAG_NEW_LISTENER;
    fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  }
  if (fd < 0) {
    fail("seccomp(SECCOMP_FILTER_FLAG_NEW_LISTENER)", errno);
  }
  if (debug) {
    note("quollex-load: filter installed on thread %ld, flags %#lx", syscall(SYS_gettid), flags);
  }
  return static_cast<int>(fd);
}

[[noreturn]] void start(uintptr_t sp, uintptr_t entry) {
  asm volatile(
      "mov %0, %%rsp\n\t"
      "xor %%edx, %%edx\n\t"
      "xor %%ebp, %%ebp\n\t"
      "jmp *%1\n\t"
      :
      : "r"(sp), "r"(entry)
      : "memory");
  __builtin_unreachable();
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  sandbox = read_environment("SHM_KEEP=");
  sandbox.snap_slash =
      sandbox.snapname != nullptr && memchr(sandbox.snapname, '/', sandbox.snap_len) != nullptr;
  debug = sandbox.debug;
  process_id = getpid();
  log_fd = fcntl(2, F_DUPFD_CLOEXEC, 900);
  // --argv0 NAME: the program's argv[0], when it is not the program's path.
  const char *argv0 = nullptr;
  if (argc >= 3 && strcmp(argv[1], "--argv0") == 0) {
    argv0 = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    note("usage: quollex-load [--argv0 NAME] PROGRAM [ARGUMENT...]");
    return 127;
  }
  const char *self = pointer<const char>(getauxval(AT_EXECFN));
  // A child that a supervised program forked runs on unsupervised; when it
  // executes /proc/self/exe (busybox's applets) it meets the loader, with the
  // program's arguments and no program named.
  if (self != nullptr && strcmp(self, "/proc/self/exe") == 0 && argv0 == nullptr) {
    note(
        "quollex-load: started as /proc/self/exe (argv[0] %s) by a child that a supervised "
        "program forked: such a child is not supervised",
        argv[0]);
    return 127;
  }
  if (self == nullptr || realpath(self, loader_path) == nullptr ||
      realpath(argv[1], program_path) == nullptr) {
    fail(argv[1], errno);
  }
  if (debug) {
    note("quollex-load: loader at %p, its break at %p", reinterpret_cast<void *>(&map_program),
         sbrk(0));
  }
  const Image image = map_program(argv[1]);
  if (argv0 != nullptr) {
    argv[1] = const_cast<char *>(argv0);
  }
  const uintptr_t sp = make_stack(image, argc - 1, argv + 1, envp);
  if (debug) {
    note("quollex-load: entry %#lx, program headers at %#lx",
         static_cast<unsigned long>(image.entry), static_cast<unsigned long>(image.phdr));
  }

  // The pipe the supervisor reads paths through, far from the program's
  // descriptors.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fail("pipe2", errno);
  }
  for (int i = 0; i < 2; ++i) {
    copy_pipe[i] = fcntl(ends[i], F_DUPFD_CLOEXEC, 902 + i);
    close(ends[i]);
    if (copy_pipe[i] < 0) {
      fail("fcntl", errno);
    }
  }

  // The supervisor thread, with every signal blocked: the program's signals
  // are the program's.
  sigset_t all;
  sigset_t mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &mask);
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, supervise, nullptr);
  if (error != 0) {
    fail("pthread_create", error);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  // The listener far from the program's own descriptors.
  int fd = install_filter();
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 901);
  if (high >= 0) {
    close(fd);
    fd = high;
  }
  listener.store(fd, std::memory_order_release);
  syscall(SYS_futex, &listener, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);

  // The C library here registered this thread's restartable sequence; the
  // program's registers its own. (It registered the whole area, 32 bytes;
  // __rseq_size tells only the part in use.)
  if (&__rseq_size != nullptr && __rseq_size != 0) {
    const long unregistered =
        syscall(SYS_rseq, static_cast<char *>(__builtin_thread_pointer()) + __rseq_offset,
                __rseq_size < 32 ? 32 : __rseq_size, 1 /* RSEQ_FLAG_UNREGISTER */, 0x53053053);
    if (debug) {
      note("quollex-load: the loader's restartable sequence unregistered: %s",
           unregistered == 0 ? "yes" : strerror(errno));
    }
  }
  start(sp, image.entry);
}
