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
// The supervisor reads each reported call's path in the shared memory. This
// first version maps one name only, /dev/shm/x, onto the sandbox's
// /dev/shm/snap.<instance>.x (the instance from SNAP_INSTANCE_NAME): it opens
// that file itself and hands the descriptor over (SECCOMP_IOCTL_NOTIF_ADDFD
// with SECCOMP_ADDFD_FLAG_SEND). It makes the program's execve itself, from
// its own thread, with the loader in front of a static program. Every other
// call continues as it was made.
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
const char *instance = nullptr;
char loader_path[PATH_MAX];   // this loader, to start again at an execve
char program_path[PATH_MAX];  // the program, which /proc/self/exe stands for

// Writes one line to the log: TEXT with %s, %d, %x (uint64) and %u replaced.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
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
  say("quollex-load: %s: %s", what, strerror(error));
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
      say("quollex-load: %s has a dynamic loader: it takes the preload road", program);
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
    say("quollex-load: cannot reserve %#lx-%#lx for %s", static_cast<unsigned long>(low),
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
      say("quollex-load: segment %#lx-%#lx %c%c%c (file %#lx bytes)",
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
    say("quollex-load: stack %p-%p, start at %#lx", static_cast<void *>(base),
        static_cast<void *>(base + size), static_cast<unsigned long>(sp));
  }
  return sp;
}

// --- The supervisor ---------------------------------------------------------

std::atomic<int> listener{-1};

const char *call_name(int nr) {
  switch (nr) {
    case SYS_openat:
      return "openat";
    case SYS_open:
      return "open";
    case SYS_creat:
      return "creat";
    case SYS_newfstatat:
      return "newfstatat";
    case SYS_statx:
      return "statx";
    case SYS_getdents64:
      return "getdents64";
    case SYS_unlinkat:
      return "unlinkat";
    case SYS_execve:
      return "execve";
    default:
      return "?";
  }
}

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

void answer(int fd, const seccomp_notif &call, int error, uint32_t flags);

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
// program. When it fails, the program's call fails with its error.
void execute(int fd, const seccomp_notif &call) {
  // The new image starts with the caller's signal mask, not this thread's.
  const sigset_t mask = mask_of(static_cast<pid_t>(call.pid));
  sigset_t all;
  sigfillset(&all);
  struct Masked {
    const sigset_t &mask, &all;
    void exec(const char *path, char *const *argv, char *const *envp) const {
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      execve(path, argv, envp);
      const int error = errno;
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      errno = error;
    }
  } const masked{mask, all};
  const char *path = pointer<const char>(call.data.args[0]);
  char **argv = pointer<char *>(call.data.args[1]);
  char **envp = pointer<char *>(call.data.args[2]);
  if (strcmp(path, "/proc/self/exe") == 0) {
    path = program_path;
  }
  if (!is_static_program(path)) {
    if (debug) {
      say("quollex-load: supervisor: execve of %s, not a static program", path);
    }
    masked.exec(path, argv, envp);
    answer(fd, call, -errno, 0);
    return;
  }
  size_t argc = 0;
  while (argv != nullptr && argv[argc] != nullptr) {
    ++argc;
  }
  const size_t size = sizeof(char *) * (argc + 5);
  void *room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) {
    answer(fd, call, -ENOMEM, 0);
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
    say("quollex-load: supervisor: execve of %s (argv[0] %s) through %s", path,
        argc > 0 ? argv[0] : "-", loader_path);
  }
  masked.exec(loader_path, args, envp);
  const int error = errno;
  munmap(room, size);
  answer(fd, call, -error, 0);
}

// The calls reported to the supervisor.
constexpr int supervised[] = {SYS_openat, SYS_open,       SYS_creat,    SYS_newfstatat,
                              SYS_statx,  SYS_getdents64, SYS_unlinkat, SYS_execve};

void answer(int fd, const seccomp_notif &call, int error, uint32_t flags) {
  seccomp_notif_resp response{};
  response.id = call.id;
  response.error = error;
  response.flags = flags;
  if (ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && debug) {
    say("quollex-load: supervisor: answer to %llu: %s", static_cast<unsigned long long>(call.id),
        strerror(errno));
  }
}

void *supervise(void * /*unused*/) {
  int fd;
  while ((fd = listener.load(std::memory_order_acquire)) < 0) {
    syscall(SYS_futex, &listener, FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0);
  }
  const pid_t process = getpid();
  // For the experiments: how long the supervisor holds a mapped call.
  const char *hold = getenv("QUOLLEX_LOAD_HOLD_MS");
  const long hold_ms = hold != nullptr ? strtol(hold, nullptr, 10) : 0;
  if (debug) {
    say("quollex-load: supervisor thread %ld, listener %d", syscall(SYS_gettid), fd);
  }
  unsigned long count = 0;
  for (;;) {
    seccomp_notif call{};
    if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR || errno == ENOENT) {
        continue;
      }
      fail("SECCOMP_IOCTL_NOTIF_RECV", errno);
    }
    ++count;
    const int nr = call.data.nr;
    // Only a thread of this process shares its memory; a child made by fork
    // reports here too, and its calls continue untouched.
    const bool own = syscall(SYS_tgkill, process, call.pid, 0) == 0;
    const char *path = nullptr;
    if (own && (nr == SYS_openat || nr == SYS_open || nr == SYS_newfstatat || nr == SYS_statx ||
                nr == SYS_unlinkat || nr == SYS_execve || nr == SYS_creat)) {
      const bool at =
          nr == SYS_openat || nr == SYS_newfstatat || nr == SYS_statx || nr == SYS_unlinkat;
      path = pointer<const char>(call.data.args[at ? 1 : 0]);
    }
    if (debug) {
      say("quollex-load: supervisor: #%lu %s from %s thread %u: %s", count, call_name(nr),
          own ? "own" : "another process's", call.pid, path != nullptr ? path : "-");
    }
    if (own && nr == SYS_execve) {
      execute(fd, call);
      continue;
    }
    if (nr == SYS_openat && path != nullptr && strcmp(path, "/dev/shm/x") == 0) {
      char mapped[256];
      snprintf(mapped, sizeof mapped, "/dev/shm/snap.%s.x", instance);
      const int flags = static_cast<int>(call.data.args[2]);
      if (ioctl(fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &call.id) != 0) {
        if (debug) {
          say("quollex-load: supervisor: #%lu withdrawn before it was answered", count);
        }
        continue;
      }
      const int file =
          open(mapped, (flags & ~O_CLOEXEC) | O_CLOEXEC, static_cast<mode_t>(call.data.args[3]));
      if (file < 0) {
        const int error = errno;
        if (debug) {
          say("quollex-load: supervisor: open %s: %s", mapped, strerror(error));
        }
        answer(fd, call, -error, 0);
        continue;
      }
      if (hold_ms > 0) {
        usleep(static_cast<useconds_t>(hold_ms) * 1000);
      }
      seccomp_notif_addfd add{};
      add.id = call.id;
      add.flags = SECCOMP_ADDFD_FLAG_SEND;
      add.srcfd = static_cast<uint32_t>(file);
      add.newfd_flags = static_cast<uint32_t>(flags & O_CLOEXEC);
      const int given = ioctl(fd, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
      const int error = errno;
      close(file);
      if (debug) {
        if (given >= 0) {
          say("quollex-load: supervisor: %s opened as %s, descriptor %d handed over", path, mapped,
              given);
        } else {
          say("quollex-load: supervisor: ADDFD: %s", strerror(error));
        }
      }
      continue;
    }
    answer(fd, call, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
  }
  return nullptr;
}

// The filter: the supervised calls of x86_64 to the listener, all else on.
int install_filter() {
  sock_filter code[4 + 2 * (sizeof supervised / sizeof supervised[0])];
  size_t n = 0;
  code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  code[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (int nr : supervised) {
    code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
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
  // interrupts it (the call would otherwise restart and be made twice);
  // QUOLLEX_LOAD_INTERRUPTIBLE set leaves that out, to see the difference.
  unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER;
  if (getenv("QUOLLEX_LOAD_INTERRUPTIBLE") == nullptr) {
    flags |= SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
  }
  long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (fd < 0 && errno == EINVAL && flags != SECCOMP_FILTER_FLAG_NEW_LISTENER) {
    if (debug) {
      say("quollex-load: SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV: %s", strerror(errno));
    }
    flags = SECCOMP_FILTER_FLAG_NEW_LISTENER;
    fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  }
  if (fd < 0) {
    fail("seccomp(SECCOMP_FILTER_FLAG_NEW_LISTENER)", errno);
  }
  if (debug) {
    say("quollex-load: filter installed on thread %ld, flags %#lx", syscall(SYS_gettid), flags);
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
  debug = getenv("QUOLLEX_DEBUG") != nullptr;
  instance = getenv("SNAP_INSTANCE_NAME");
  if (instance == nullptr) {
    instance = "quollex";
  }
  log_fd = fcntl(2, F_DUPFD_CLOEXEC, 900);
  // --argv0 NAME: the program's argv[0], when it is not the program's path.
  const char *argv0 = nullptr;
  if (argc >= 3 && strcmp(argv[1], "--argv0") == 0) {
    argv0 = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    say("usage: quollex-load [--argv0 NAME] PROGRAM [ARGUMENT...]");
    return 127;
  }
  const char *self = pointer<const char>(getauxval(AT_EXECFN));
  if (self == nullptr || realpath(self, loader_path) == nullptr ||
      realpath(argv[1], program_path) == nullptr) {
    fail(argv[1], errno);
  }
  if (debug) {
    say("quollex-load: loader at %p, its break at %p", reinterpret_cast<void *>(&map_program),
        sbrk(0));
  }
  const Image image = map_program(argv[1]);
  if (argv0 != nullptr) {
    argv[1] = const_cast<char *>(argv0);
  }
  const uintptr_t sp = make_stack(image, argc - 1, argv + 1, envp);
  if (debug) {
    say("quollex-load: entry %#lx, program headers at %#lx",
        static_cast<unsigned long>(image.entry), static_cast<unsigned long>(image.phdr));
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
      say("quollex-load: the loader's restartable sequence unregistered: %s",
          unregistered == 0 ? "yes" : strerror(errno));
    }
  }
  start(sp, image.entry);
}
