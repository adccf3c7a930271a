// quollex: the core the three preload libraries share. Each library is one
// source file that includes this header once; everything here has internal
// linkage (an anonymous namespace), so nothing of it reaches the dynamic
// symbol table, and a host's function of the same name never stands in for
// one of these.
//
// Everything here may run in a signal handler, in the child of a fork from a
// threaded parent, on an 8 KiB signal stack or a 16 KiB thread stack, and
// beside another thread's setenv: no heap, no locks, no locale, no stdio, and
// stack frames sized by what they hold. errno is the caller's: what does not
// fail leaves it as it was.
//
// What it offers:
//
//   opaque(p)          p, with its provenance hidden from the optimiser, so
//                      that a null check on an argument the C library
//                      declares non-null is kept.
//   next_definition(slot, "symbol")
//                      the definition of symbol that follows this library
//                      (dlsym(RTLD_NEXT)), looked up once and cached in slot,
//                      a std::atomic<Fn> read and written relaxed; when there
//                      is none: the debug line "could not find <symbol> in
//                      libc" (if debugging_now()), errno ENOSYS, null, and
//                      the next call looks again. errno is kept when the
//                      lookup succeeds.
//   say(a, b, c)       one line "QUOLLEX: " a b c "\n" on descriptor 2, in
//                      one writev; b and c may be null (left out).
//   say_raw(text)      text as it is, on descriptor 2.
//   environment        what a call needs of the environment, from one pass
//                      over it (read_environment()): the sandbox name, the
//                      keep patterns and the debug switch, each as getenv
//                      (first occurrence) and secure_getenv (the switch) see
//                      them.
//   settings()         the same, read once per process at its first call into
//                      the library's own storage; a fork child inherits it.
//   matches_any(patterns, name)
//                      whether a name matches one of the colon-separated
//                      patterns (`*`, `?`, `[...]`, `\`), byte by byte.
//   name_builder       a buffer sized by its type (or by its caller) that
//                      text is added to; an overflow sticks, and is checked
//                      once at the end.
//   failure<R>()       what a call of result type R returns when it fails
//                      before reaching its next definition.
//
// Writing to standard error never harms the process: SIGPIPE is blocked for
// the write, and one it raised (and only that one) is consumed, so a closed
// pipe on descriptor 2 costs a lost line, not the process. errno is kept
// across every line.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <type_traits>

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define QUOLLEX_EXPORT __attribute__((visibility("default")))

extern "C" char **environ;  // NOLINT(readability-redundant-declaration)

namespace {

// ---------------------------------------------------------------------------
// Types of the calls a library stands in front of, from the C library's own
// declarations: call_type(symbol) is the type of a pointer to it. (The
// pointer type is deduced through strip(), which leaves behind the
// attributes such as nonnull that the C library's declarations carry, so
// that the type can be a template argument.)

template <typename R, typename... A>
auto strip(R (*)(A...)) -> R (*)(A...);
template <typename R, typename... A>
auto strip(R (*)(A...) noexcept) -> R (*)(A...) noexcept;
template <typename R, typename... A>
auto strip(R (*)(A..., ...)) -> R (*)(A..., ...);
template <typename R, typename... A>
auto strip(R (*)(A..., ...) noexcept) -> R (*)(A..., ...) noexcept;

#define QUOLLEX_CALL_TYPE(symbol) decltype(strip(&::symbol))

template <typename Fn>
struct call_traits;
template <typename R, typename... A>
struct call_traits<R (*)(A...)> {
  using result = R;
  static constexpr bool nothrow = false;
};
template <typename R, typename... A>
struct call_traits<R (*)(A...) noexcept> {
  using result = R;
  static constexpr bool nothrow = true;
};
template <typename R, typename... A>
struct call_traits<R (*)(A..., ...)> {
  using result = R;
  static constexpr bool nothrow = false;
};
template <typename R, typename... A>
struct call_traits<R (*)(A..., ...) noexcept> {
  using result = R;
  static constexpr bool nothrow = true;
};

template <typename Fn>
using result_of = typename call_traits<Fn>::result;
template <typename Fn>
inline constexpr bool nothrow = call_traits<Fn>::nothrow;

template <typename R>
constexpr R failure() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return -1;
  }
}

template <typename T>
inline T *opaque(T *p) {
  asm("" : "+r"(p));
  return p;
}

// ---------------------------------------------------------------------------
// Standard error.

inline iovec piece(const char *text) { return {const_cast<char *>(text), strlen(text)}; }

// Writes the pieces to descriptor 2 with as few writes as the stream takes.
// SIGPIPE is blocked in this thread around the writes, and one that they
// raised is taken back before it is unblocked; a SIGPIPE that was pending
// before stays pending. An interrupted write goes on where it stopped. A
// stream that blocks still blocks.
inline void write_stderr(iovec *text, int count) {
  const int saved = errno;
  // The kernel's signal sets (one word), not the C library's 128 bytes: this
  // may run on a small stack. Only SIGPIPE is ever blocked or taken here.
  using kernel_sigset = uint64_t;
  constexpr size_t set_size = sizeof(kernel_sigset);
  const kernel_sigset pipe_only = kernel_sigset{1} << (SIGPIPE - 1);
  kernel_sigset old = 0;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &pipe_only, &old, set_size);
  const bool was_blocked = (old & pipe_only) != 0;
  // Unblocked until now, SIGPIPE cannot have been pending for this thread.
  bool was_pending = false;
  if (was_blocked) {
    kernel_sigset pending = 0;
    was_pending = syscall(SYS_rt_sigpending, &pending, set_size) == 0 && (pending & pipe_only) != 0;
  }
  bool raised = false;
  while (count > 0) {
    ssize_t n = writev(STDERR_FILENO, text, count);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      raised = n < 0 && errno == EPIPE;
      break;
    }
    while (count > 0 && static_cast<size_t>(n) >= text->iov_len) {
      n -= static_cast<ssize_t>(text->iov_len);
      ++text;
      --count;
    }
    if (count > 0) {
      text->iov_base = static_cast<char *>(text->iov_base) + n;
      text->iov_len -= static_cast<size_t>(n);
    }
  }
  if (raised && !was_pending) {
    const timespec now = {0, 0};
    while (syscall(SYS_rt_sigtimedwait, &pipe_only, nullptr, &now, set_size) < 0 &&
           errno == EINTR) {
    }
  }
  if (!was_blocked) {
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &pipe_only, nullptr, set_size);
  }
  errno = saved;
}

// Text as it is, for the messages whose every byte is fixed.
inline void say_raw(const char *text) {
  iovec line[] = {piece(text)};
  write_stderr(line, 1);
}

// "QUOLLEX: " a b c "\n", as one line; b and c may be null.
inline __attribute__((noinline)) void say(const char *a, const char *b = nullptr,
                                          const char *c = nullptr) {
  iovec line[5];
  int count = 0;
  line[count++] = piece("QUOLLEX: ");
  for (const char *text : {a, b, c}) {
    if (text != nullptr && text[0] != '\0') {
      line[count++] = piece(text);
    }
  }
  line[count++] = piece("\n");
  write_stderr(line, count);
}

inline constexpr char no_sandbox_line[] = "SNAP_NAME and SNAP_INSTANCE_NAME not set";

// ---------------------------------------------------------------------------
// Next definitions.

// Whether the debug switch is on for this library now, where the library
// reads its settings (defined below).
inline bool debugging_now();

template <typename Fn>
Fn look_up(std::atomic<Fn> &slot, const char *symbol);

template <typename Fn>
inline __attribute__((always_inline)) Fn next_definition(std::atomic<Fn> &slot,
                                                         const char *symbol) {
  const Fn fn = slot.load(std::memory_order_relaxed);
  if (__builtin_expect(fn != nullptr, 1)) {
    return fn;
  }
  return look_up(slot, symbol);
}

template <typename Fn>
__attribute__((noinline)) Fn look_up(std::atomic<Fn> &slot, const char *symbol) {
  const int saved = errno;
  dlerror();
  const auto fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
  if (fn == nullptr) {
    if (debugging_now()) {
      say("could not find ", symbol, " in libc");
    }
    errno = ENOSYS;
    return nullptr;
  }
  dlerror();
  slot.store(fn, std::memory_order_relaxed);
  errno = saved;
  return fn;
}

// ---------------------------------------------------------------------------
// Names.

// Text added piece by piece to a buffer of `size` bytes; once a piece does
// not fit (with the terminator), nothing more is added and ok() says so.
class name_builder {
 public:
  name_builder(char *out, size_t size) : out_(out), size_(size) {}
  template <size_t N>
  explicit name_builder(char (&out)[N]) : out_(out), size_(N) {}

  name_builder &add(const char *text, size_t n) {
    if (n < size_ - len_ && !overflow_) {
      memcpy(out_ + len_, text, n);
      len_ += n;
    } else {
      overflow_ = true;
    }
    return *this;
  }
  template <size_t N>
  name_builder &add(const char (&text)[N]) {
    return add(text, N - 1);
  }
  // Terminates the text; false (and nothing terminated) after an overflow.
  bool ok() {
    if (overflow_) {
      return false;
    }
    out_[len_] = '\0';
    return true;
  }
  size_t length() const { return len_; }

 private:
  char *out_;
  size_t size_;
  size_t len_ = 0;
  bool overflow_ = false;
};

// A character class "name:]" at `p` (`n` bytes left), as in "[[:digit:]]",
// in ASCII terms. Returns 0 when `p` holds none; else the bytes it takes,
// with bit 16 set when byte `b` belongs to the class.
inline size_t in_class(const char *p, size_t n, unsigned char b) {
  static constexpr struct {
    const char name[7];
    bool (*test)(unsigned char);
  } classes[] = {
      {"alpha", [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }},
      {"digit", [](unsigned char c) { return c >= '0' && c <= '9'; }},
      {"alnum",
       [](unsigned char c) {
         return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
       }},
      {"upper", [](unsigned char c) { return c >= 'A' && c <= 'Z'; }},
      {"lower", [](unsigned char c) { return c >= 'a' && c <= 'z'; }},
      {"space", [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
      {"blank", [](unsigned char c) { return c == ' ' || c == '\t'; }},
      {"punct",
       [](unsigned char c) {
         return c > ' ' && c < 0x7f &&
                !((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
       }},
      {"xdigit",
       [](unsigned char c) {
         return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
       }},
      {"print", [](unsigned char c) { return c >= ' ' && c < 0x7f; }},
      {"graph", [](unsigned char c) { return c > ' ' && c < 0x7f; }},
      {"cntrl", [](unsigned char c) { return c < ' ' || c == 0x7f; }},
  };
  for (const auto &k : classes) {
    const size_t len = strlen(k.name);
    if (n >= len + 2 && memcmp(p, k.name, len) == 0 && p[len] == ':' && p[len + 1] == ']') {
      return (len + 2) | (k.test(b) ? size_t{1} << 16 : 0);
    }
  }
  return 0;
}

// Whether the n bytes at `name` match `pattern` (its `length` bytes), as a
// shell matches a file name: `*` any run of bytes, `?` any one byte,
// `[...]` one byte of a set (ranges, classes such as `[:digit:]` in ASCII
// terms, `!` or `^` to negate), `\` quotes the byte after it. Bytes are compared as they are, in no
// locale. A `*` that fails is retried one byte further: the cost is at most the product of the two
// lengths, and nothing recurses.
inline bool glob_match(const char *pattern, size_t length, const char *name, size_t n) {
  // A pattern that ends in an unpaired '\\' is no pattern: it matches nothing.
  size_t backslashes = 0;
  while (backslashes < length && pattern[length - 1 - backslashes] == '\\') {
    ++backslashes;
  }
  if (backslashes % 2 != 0) {
    return false;
  }
  size_t p = 0;
  size_t s = 0;
  size_t star_p = SIZE_MAX;  // the pattern after the last '*', and
  size_t star_s = 0;         // the name position that '*' has reached
  while (s < n) {
    bool matched = false;
    size_t next_p = p;
    if (p < length) {
      const auto c = static_cast<unsigned char>(pattern[p]);
      const auto b = static_cast<unsigned char>(name[s]);
      if (c == '*') {
        star_p = ++p;
        star_s = s;
        continue;
      }
      if (c == '?') {
        matched = true;
        next_p = p + 1;
      } else if (c == '[') {
        size_t q = p + 1;
        const bool negate = q < length && (pattern[q] == '!' || pattern[q] == '^');
        if (negate) {
          ++q;
        }
        bool in_set = false;
        bool closed = false;
        for (bool first = true; q < length; first = false) {
          if (pattern[q] == ']' && !first) {
            closed = true;
            ++q;
            break;
          }
          if (pattern[q] == '[' && q + 1 < length && pattern[q + 1] == ':') {
            const size_t class_len = in_class(pattern + q + 2, length - q - 2, b);
            if (class_len != 0) {
              in_set = in_set || (class_len >> 16) != 0;
              q += 2 + (class_len & 0xffff);
              continue;
            }
          }
          auto lo = static_cast<unsigned char>(pattern[q]);
          if (lo == '\\' && q + 1 < length) {
            lo = static_cast<unsigned char>(pattern[++q]);
          }
          auto hi = lo;
          if (q + 2 < length && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
            q += 2;
            hi = static_cast<unsigned char>(pattern[q]);
            if (hi == '\\' && q + 1 < length) {
              hi = static_cast<unsigned char>(pattern[++q]);
            }
          }
          ++q;
          if (lo <= b && b <= hi) {
            in_set = true;
          }
        }
        if (closed) {
          matched = in_set != negate;
          next_p = q;
        } else {
          matched = b == '[';  // an unclosed '[' stands for itself
          next_p = p + 1;
        }
      } else {
        size_t q = p;
        if (c == '\\' && q + 1 < length) {
          ++q;
        }
        matched = static_cast<unsigned char>(pattern[q]) == b;
        next_p = q + 1;
      }
    }
    if (matched) {
      p = next_p;
      ++s;
    } else if (star_p != SIZE_MAX) {
      p = star_p;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < length && pattern[p] == '*') {
    ++p;
  }
  return p == length;
}

// Whether the n bytes at `name` match one of the colon-separated patterns
// (`length` bytes at `patterns`; null: none). Empty patterns match nothing.
inline bool matches_any(const char *patterns, size_t length, const char *name, size_t n) {
  if (patterns == nullptr) {
    return false;
  }
  const char *end = patterns + length;
  while (patterns < end) {
    const char *colon = static_cast<const char *>(memchr(patterns, ':', end - patterns));
    const char *stop = colon != nullptr ? colon : end;
    const auto len = static_cast<size_t>(stop - patterns);
    if (len > 0 && glob_match(patterns, len, name, n)) {
      return true;
    }
    patterns = colon != nullptr ? colon + 1 : end;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The environment.

// What a call needs of the environment. Pointers are into the environment
// (read_environment) or into the library's own storage (settings).
struct environment {
  const char *snapname = nullptr;  // null: not in a sandbox
  size_t snap_len = 0;
  const char *keep = nullptr;  // the keep patterns, or null
  size_t keep_len = 0;
  bool debug = false;  // QUOLLEX_DEBUG, never in secure execution
  // The sandbox name holds a '/' (settings() only): no name made from it
  // may be used.
  bool snap_slash = false;
};

// Whether `s` starts with the N - 1 characters of `prefix`; it stops at the
// first difference, so it never reads past the end of `s`.
template <size_t N>
inline bool starts_with(const char *s, const char (&prefix)[N]) {
#pragma GCC unroll 32
  for (size_t i = 0; i + 1 < N; ++i) {
    if (s[i] != prefix[i]) {
      return false;
    }
  }
  return true;
}

// One pass over the environment, each entry judged by its first byte.
// `keep_suffix` names the keep variable after "QUOLLEX_" (e.g. "SHM_KEEP="),
// or is null when the caller keeps nothing. Each variable's first
// occurrence counts, as with getenv.
inline environment read_environment(const char *keep_suffix) {
  const char *instance = nullptr;
  const char *plain = nullptr;
  const char *debug_value = nullptr;
  const char *keep = nullptr;
  char **entries = environ;
  for (char **e = entries; e != nullptr && *e != nullptr; ++e) {
    const char *entry = *e;
    // 'Q' and 'S' differ in one bit: one test lets every other entry go.
    if ((entry[0] | 0x02) != 'S') {
      continue;
    }
    if (entry[0] == 'S') {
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
    } else if (starts_with(entry, "QUOLLEX_")) {
      const char *rest = entry + 8;
      if (debug_value == nullptr && starts_with(rest, "DEBUG=")) {
        debug_value = rest + 6;
      } else if (keep == nullptr && keep_suffix != nullptr) {
        const size_t n = strlen(keep_suffix);
        if (strncmp(rest, keep_suffix, n) == 0) {
          keep = rest + n;
        }
      }
    }
  }
  environment env;
  env.snapname = instance != nullptr ? instance : plain;
  if (env.snapname != nullptr) {
    env.snap_len = strlen(env.snapname);
  }
  if (keep != nullptr) {
    env.keep = keep;
    env.keep_len = strlen(keep);
  }
  // As secure_getenv: nothing in secure execution (set-user-ID and the like).
  env.debug = debug_value != nullptr && getauxval(AT_SECURE) == 0;
  return env;
}

// The environment as the process had it at the library's first call, kept
// in the library's own storage: a program that changes it later is not
// followed, and no call after the first reads it again.
//
// The first call copies it in; a call that meets the copy half made (another
// thread's first call, or a signal handler that interrupted it) reads the
// environment itself, and so never waits.
class settings_store {
 public:
  // Room for the keep patterns and their terminator. A longer list is not
  // used at all (a debug line says so): cut anywhere, it would keep names
  // its author did not mean, or map names meant to be kept.
  static constexpr size_t keep_capacity = 4096;

  __attribute__((always_inline)) environment get(const char *keep_suffix) {
    if (__builtin_expect(state_.load(std::memory_order_acquire) == ready, 1)) {
      return stored_;
    }
    return first(keep_suffix);
  }

 private:
  enum : int { unread, filling, ready };

  __attribute__((noinline)) environment first(const char *keep_suffix) {
    environment env = read_environment(keep_suffix);
    env.snap_slash = env.snapname != nullptr && memchr(env.snapname, '/', env.snap_len) != nullptr;
    const bool keep_too_long = env.keep != nullptr && env.keep_len >= keep_capacity;
    if (keep_too_long) {
      env.keep = nullptr;
      env.keep_len = 0;
    }
    int expected = unread;
    if (!state_.compare_exchange_strong(expected, filling, std::memory_order_acq_rel)) {
      return env;
    }
    environment kept = env;
    if (env.snapname != nullptr) {
      // A longer name maps nothing (no name it makes fits a file name);
      // its length alone is kept for that verdict.
      const size_t n = env.snap_len < sizeof snapname_ ? env.snap_len : 0;
      memcpy(snapname_, env.snapname, n);
      snapname_[n] = '\0';
      kept.snapname = snapname_;
    }
    if (env.keep != nullptr) {
      memcpy(keep_, env.keep, env.keep_len);
      keep_[env.keep_len] = '\0';
      kept.keep = keep_;
    }
    if (keep_too_long && env.debug) {
      say("QUOLLEX_", keep_suffix, "... is longer than 4095 bytes: none of its patterns is used");
    }
    stored_ = kept;
    state_.store(ready, std::memory_order_release);
    return kept;
  }

  std::atomic<int> state_{unread};
  environment stored_;
  char snapname_[NAME_MAX + 1] = {};
  char keep_[keep_capacity] = {};
};

// Whether the n bytes at `name` are one of the sandbox's own names:
// "snap.<sandbox>." and something after it.
inline __attribute__((always_inline)) bool starts_sandbox(const char *name, size_t n,
                                                          const environment &env) {
  return n > 5 + env.snap_len && memcmp(name, "snap.", 5) == 0 &&
         memcmp(name + 5, env.snapname, env.snap_len) == 0 && name[5 + env.snap_len] == '.';
}

// ---------------------------------------------------------------------------
// Where the library reads its settings.
//
// A library that defines QUOLLEX_SETTINGS_ONCE before it includes this header
// reads them once per process (settings(), into storage of its own), its keep
// patterns from QUOLLEX_SHM_KEEP; any other reads the environment at every
// call. debugging_now() follows the same choice, unless the includer defines
// QUOLLEX_OWN_DEBUGGING_NOW and its own (a program that read its settings
// before it started another's).
#ifdef QUOLLEX_SETTINGS_ONCE
// The library's one copy: the header goes into one source file of each
// library, and its names have internal linkage.
// NOLINTNEXTLINE(misc-definitions-in-headers)
settings_store settings_once;

// The keep variable, after "QUOLLEX_".
inline constexpr char shm_keep_suffix[] = "SHM_KEEP=";

inline environment settings() { return settings_once.get(shm_keep_suffix); }

inline bool debugging_now() { return settings().debug; }
#elif !defined(QUOLLEX_OWN_DEBUGGING_NOW)
inline bool debugging_now() { return read_environment(nullptr).debug; }
#endif

}  // namespace
