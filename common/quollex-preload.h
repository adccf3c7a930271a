// quollex: what the preload libraries for shared memory and for files have in
// common. Each library is one source file that includes this header once;
// everything here has internal linkage (an anonymous namespace; `inline` only
// keeps a header's definitions from looking like ODR hazards), so nothing of
// it reaches the dynamic symbol table, and a host's function of the same name
// never stands in for one of these.
//
// The rules of a preload library hold here too: no heap, no exceptions, no
// constructors, no state beyond what a caller keeps itself (the cached next
// definitions), small stack frames.
//
// What it offers:
//
//   opaque(p)            p, with its provenance hidden from the optimiser, so
//                        that a null check on an argument the C library
//                        declares non-null is kept.
//   debugging()          whether QUOLLEX_DEBUG is in the environment, as
//                        secure_getenv sees it (never in secure execution).
//   debug(a, b, c)       if debugging(), one line "QUOLLEX: " a b c "\n" on
//                        file descriptor 2, in one writev; b and c may be null
//                        (left out). debug("requested name: ", name) writes
//                        what printf's "requested name: %s" would; a caller
//                        with a null name passes "(null)", as printf would.
//   say(a, b, c)         the same line, whatever the switch says, for the few
//                        messages a library always writes.
//   get_snap_name()      the sandbox name: SNAP_INSTANCE_NAME, else SNAP_NAME
//                        (plain getenv; an empty value counts), read afresh on
//                        every call; null when neither is set, after the debug
//                        line "SNAP_NAME and SNAP_INSTANCE_NAME not set".
//   next_definition(slot, "symbol")
//                        the definition of symbol that follows this library
//                        (dlsym(RTLD_NEXT)), looked up once and cached in
//                        slot, a std::atomic<Fn> read and written relaxed;
//                        when there is none: the debug line
//                        "could not find <symbol> in libc", errno ENOSYS,
//                        null (and the next call looks again).
//   kept(variable, name) whether name matches one of the colon-separated
//                        shell patterns (fnmatch, no flags) in the environment
//                        variable `variable`, read afresh with getenv on each
//                        call. Unset or empty: false. Empty patterns are
//                        skipped; a pattern longer than max_pattern bytes
//                        matches nothing. (In a multibyte locale fnmatch
//                        works on wide characters, on the stack for names and
//                        patterns this short; the C library's first such
//                        conversion in a process sets up the locale's
//                        converter once, as any other would.)
//   matches_any(patterns, name)
//                        the same test on a pattern list the caller holds
//                        (null: false).
//   read_environment("QUOLLEX_..._KEEP")
//                        everything one call needs from the environment, in
//                        one pass over it (a call's cost is mostly its
//                        lookups there): a call_environment with
//                          snapname  what get_snap_name() would return, but
//                                    without writing its line
//                          keep      the value of the named variable, or null
//                          debug     what debugging() would return
//                        Each variable's first occurrence counts, as with
//                        getenv. A call reads it once, on entry; a caller
//                        with no sandbox writes the "not set" line itself
//                        (say_no_sandbox()) when debug is set.
//   say_no_sandbox()     say("SNAP_NAME and SNAP_INSTANCE_NAME not set").
//   append(dst, src, n)  copies n bytes, returns the end of the copy.
//   scoped_name(snapname, tail, n, out, size)
//                        writes "snap.<snapname>.<the n bytes of tail>" and a
//                        terminator into out, of size bytes; returns the
//                        length written, or -1 with ENAMETOOLONG when it does
//                        not fit (out is then left untouched).
//   scoped_name(snapname, sandbox_len, tail, n, out, size)
//                        the same, for a caller that knows strlen(snapname).
//
// Writing to standard error never harms the process: SIGPIPE is blocked for
// the write, and one it raised (and only that one) is consumed, so a closed
// pipe on descriptor 2 costs a lost line, not the process. errno is kept
// across every line.
#pragma once

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define QUOLLEX_EXPORT __attribute__((visibility("default")))

namespace {

// Longest pattern kept() compares; longer ones match nothing.
inline constexpr size_t max_pattern = 512;

inline constexpr char no_sandbox_line[] = "SNAP_NAME and SNAP_INSTANCE_NAME not set";

template <typename T>
inline T *opaque(T *p) {
  asm("" : "+r"(p));
  return p;
}

inline bool debugging() { return secure_getenv("QUOLLEX_DEBUG") != nullptr; }

// Writes all of iov to descriptor 2, as far as it will go.
inline void write_stderr(iovec *iov, int count) {
  while (count > 0) {
    const ssize_t n = writev(STDERR_FILENO, iov, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

// One line "QUOLLEX: " a b c "\n" on standard error, SIGPIPE held off.
inline void say(const char *a, const char *b = nullptr, const char *c = nullptr) {
  const int saved = errno;
  static constexpr char prefix[] = "QUOLLEX: ";
  const char *pieces[] = {a, b, c};
  iovec iov[5];
  int count = 0;
  iov[count++] = {const_cast<char *>(prefix), sizeof prefix - 1};
  for (const char *piece : pieces) {
    if (piece != nullptr && piece[0] != '\0') {
      iov[count++] = {const_cast<char *>(piece), strlen(piece)};
    }
  }
  iov[count++] = {const_cast<char *>("\n"), 1};

  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  // A SIGPIPE already waiting belongs to the program; only one our write
  // raises is ours to take back.
  sigset_t waiting;
  sigpending(&waiting);
  const bool was_pending = sigismember(&waiting, SIGPIPE) == 1;

  errno = 0;
  write_stderr(iov, count);

  if (errno == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
}

inline void debug(const char *a, const char *b = nullptr, const char *c = nullptr) {
  if (debugging()) {
    say(a, b, c);
  }
}

inline const char *get_snap_name() {
  const char *name = getenv("SNAP_INSTANCE_NAME");
  if (name != nullptr) {
    return name;
  }
  name = getenv("SNAP_NAME");
  if (name != nullptr) {
    return name;
  }
  debug(no_sandbox_line);
  return nullptr;
}

template <typename Fn>
inline Fn next_definition(std::atomic<Fn> &slot, const char *symbol) {
  Fn fn = slot.load(std::memory_order_relaxed);
  if (fn != nullptr) {
    return fn;
  }
  dlerror();
  fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
  if (fn == nullptr) {
    debug("could not find ", symbol, " in libc");
    errno = ENOSYS;
    return nullptr;
  }
  dlerror();
  slot.store(fn, std::memory_order_relaxed);
  return fn;
}

inline bool matches_any(const char *patterns, const char *name) {
  if (patterns == nullptr) {
    return false;
  }
  char pattern[max_pattern + 1];
  while (*patterns != '\0') {
    const char *end = strchrnul(patterns, ':');
    const auto len = static_cast<size_t>(end - patterns);
    if (len > 0 && len <= max_pattern) {
      memcpy(pattern, patterns, len);
      pattern[len] = '\0';
      if (fnmatch(pattern, name, 0) == 0) {
        return true;
      }
    }
    patterns = *end == ':' ? end + 1 : end;
  }
  return false;
}

inline bool kept(const char *variable, const char *name) {
  return matches_any(getenv(variable), name);
}

inline void say_no_sandbox() { say(no_sandbox_line); }

struct call_environment {
  const char *snapname = nullptr;
  const char *keep = nullptr;
  bool debug = false;
};

// Whether `s` starts with the N - 1 characters of `prefix`; it stops at the
// first difference, so it never reads past the end of `s`.
template <size_t N>
inline bool starts_with(const char *s, const char (&prefix)[N]) {
  // Unrolled: a handful of compares on each entry of the environment.
#pragma GCC unroll 32
  for (size_t i = 0; i + 1 < N; ++i) {
    if (s[i] != prefix[i]) {
      return false;
    }
  }
  return true;
}

inline call_environment read_environment(const char *keep_variable) {
  static constexpr char own_prefix[] = "QUOLLEX_";
  constexpr size_t own_len = sizeof own_prefix - 1;
  call_environment env;
  const char *instance = nullptr;
  const char *plain = nullptr;
  const char *debug_value = nullptr;
  bool own_seen = false;  // any QUOLLEX_ variable at all
  // One pass, each entry judged by its first byte: every interposed call of
  // the process comes through here.
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    const char *entry = *e;
    // 'Q' and 'S' differ in one bit: one test lets every other entry go.
    if ((entry[0] | 0x02) != 'S') {
      continue;
    }
    if (entry[0] == 'S') {
      // Once the instance name is found, no other SNAP_ variable matters.
      if (instance == nullptr && starts_with(entry, "SNAP_")) {
        const char *rest = entry + 5;
        if (rest[0] == 'I') {
          if (starts_with(rest, "INSTANCE_NAME=")) {
            instance = rest + 14;
          }
        } else if (rest[0] == 'N' && plain == nullptr && starts_with(rest, "NAME=")) {
          plain = rest + 5;
        }
      }
    } else if (starts_with(entry, own_prefix)) {
      own_seen = true;
      if (debug_value == nullptr && starts_with(entry + own_len, "DEBUG=")) {
        debug_value = entry + own_len + 6;
      }
    }
  }
  // The keep variable is looked up only where one of ours is set at all.
  if (own_seen || strncmp(keep_variable, own_prefix, own_len) != 0) {
    env.keep = getenv(keep_variable);
  }
  env.snapname = instance != nullptr ? instance : plain;
  // As secure_getenv: nothing in secure execution (set-user-ID and the like).
  env.debug = debug_value != nullptr && getauxval(AT_SECURE) == 0;
  return env;
}

inline char *append(char *dst, const char *src, size_t n) {
  memcpy(dst, src, n);
  return dst + n;
}

inline ssize_t scoped_name(const char *snapname, size_t sandbox_len, const char *tail, size_t n,
                           char *out, size_t size) {
  const size_t len = 5 + sandbox_len + 1 + n;
  if (len >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char *end = append(out, "snap.", 5);
  end = append(end, snapname, sandbox_len);
  end = append(end, ".", 1);
  end = append(end, tail, n);
  *end = '\0';
  return static_cast<ssize_t>(len);
}

inline ssize_t scoped_name(const char *snapname, const char *tail, size_t n, char *out,
                           size_t size) {
  return scoped_name(snapname, strlen(snapname), tail, n, out, size);
}

}  // namespace
