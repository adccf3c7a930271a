// paths_fuzz: a libFuzzer target that drives the preloaded files library with
// paths and sandbox names of every kind, and checks what reaches its next
// definition: the files recorder, preloaded after it and holding every call
// this target makes (noted, never forwarded, so that no file anywhere is
// touched), reports the paths it was given.
//
//   testbox --private-shm -- quollex-fuzz-paths [LIBFUZZER OPTION]... CORPUS_DIR...
//
// It puts the library and the recorder (QUOLLEX_FUZZ_FILES_LIBRARY and
// QUOLLEX_FUZZ_RECORDER, else the ones built next to it) into LD_PRELOAD and
// runs itself again when they are not preloaded yet.
//
// Input: byte 0 picks the environment (bit 0: SNAP_INSTANCE_NAME set, bit 1:
// SNAP_NAME set, bit 2: QUOLLEX_SHM_KEEP set, bit 3: QUOLLEX_DEBUG set) and
// the call (bits 4-6: access, renameat2, openat with O_CREAT, mkostemps,
// mkdtemp, unlink, stat, link). Then fields separated by NUL bytes: the
// sandbox name (for whichever variable is set), the keep patterns, the first
// path, the second path (renameat2 and link), and for mkostemps a suffix
// length (the field's first byte modulo 16).
//
// What must hold, for each path given and what reached the recorder:
// - outside a sandbox, or for a path that is not under /dev/shm as the
//   kernel walks it by name, it reaches the recorder byte for byte;
// - a path spelled from the root ("/d", "//", "/." first) that the kernel
//   resolves to /dev/shm/<first>[/<rest>] reaches it unchanged only when
//   <first> is already the sandbox's (snap.<s>.*, sem.snap.<s>.*) or kept;
//   otherwise as /dev/shm/snap.<s>.<first>[/<rest>], which resolves inside the
//   sandbox's names with the same rest;
// - a call refused before the recorder fails with ENAMETOOLONG (the mapping
//   is longer than a path or a file name may be) or EINVAL (a sandbox name
//   with '/', a template whose suffix the mapping changed), and only then;
// - a template comes back in its own spelling, only its six characters
//   filled in.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" void __sanitizer_set_report_fd(void *fd);

namespace {

using access_fn = int (*)(const char *, int);
using renameat2_fn = int (*)(int, const char *, int, const char *, unsigned int);
using openat_fn = int (*)(int, const char *, int, ...);
using mkostemps_fn = int (*)(char *, int, int);
using mkdtemp_fn = char *(*)(char *);
using unlink_fn = int (*)(const char *);
using stat_fn = int (*)(const char *, struct stat *);
using link_fn = int (*)(const char *, const char *);
using recorded_fn = void (*)(const char **, const char **, const char **);
using hold_fn = void (*)(int);
using calls_fn = unsigned long (*)();

struct {
  access_fn access;
  renameat2_fn renameat2;
  openat_fn openat;
  mkostemps_fn mkostemps;
  mkdtemp_fn mkdtemp;
  unlink_fn unlink;
  stat_fn stat;
  link_fn link;
} lib;

int report_fd = STDERR_FILENO;  // the real standard error
int quiet_fd = -1;              // /dev/null, standard error of the library's calls
recorded_fn recorded = nullptr;
hold_fn hold = nullptr;
calls_fn calls = nullptr;

[[noreturn]] void fail(const std::string &what) {
  dprintf(report_fd, "quollex-fuzz: invariant broken: %s\n", what.c_str());
  abort();
}

std::string printable(const std::string &s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

const char *library_path(const char *variable, const char *fallback) {
  const char *value = getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

template <typename Fn>
Fn symbol(void *handle, const char *name) {
  auto *fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr) {
    fprintf(stderr, "quollex-fuzz: no %s in a preloaded library\n", name);
    exit(1);
  }
  return fn;
}

// Runs this program again with both libraries in LD_PRELOAD, unless they are.
void ensure_preloaded(char **argv) {
  const char *library = library_path("QUOLLEX_FUZZ_FILES_LIBRARY", QUOLLEX_FUZZ_FILES_LIBRARY);
  const char *recorder = library_path("QUOLLEX_FUZZ_RECORDER", QUOLLEX_FUZZ_RECORDER);
  void *handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  void *rec = dlopen(recorder, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr || rec == nullptr) {
    if (getenv("QUOLLEX_FUZZ_REEXEC") != nullptr) {
      fprintf(stderr, "quollex-fuzz: %s and %s are not preloaded after all\n", library, recorder);
      exit(1);
    }
    const char *old = getenv("LD_PRELOAD");
    std::string preload = std::string(library) + ":" + recorder;
    if (old != nullptr && old[0] != '\0') {
      preload = std::string(old) + ":" + preload;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("QUOLLEX_FUZZ_REEXEC", old != nullptr ? old : "", 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "quollex-fuzz: cannot run itself again: %s\n", strerror(errno));
    exit(1);
  }
  // The library's own definitions, called directly: what the application
  // reaches when the library is preloaded, without the sanitizer runtime's
  // interceptors in between.
  lib.access = symbol<access_fn>(handle, "access");
  lib.renameat2 = symbol<renameat2_fn>(handle, "renameat2");
  lib.openat = symbol<openat_fn>(handle, "openat");
  lib.mkostemps = symbol<mkostemps_fn>(handle, "mkostemps");
  lib.mkdtemp = symbol<mkdtemp_fn>(handle, "mkdtemp");
  lib.unlink = symbol<unlink_fn>(handle, "unlink");
  lib.stat = symbol<stat_fn>(handle, "stat");
  lib.link = symbol<link_fn>(handle, "link");
  recorded = symbol<recorded_fn>(rec, "quollex_recorded");
  hold = symbol<hold_fn>(rec, "quollex_recorder_hold");
  calls = symbol<calls_fn>(rec, "quollex_recorder_calls");
  const char *given = getenv("QUOLLEX_FUZZ_REEXEC");
  if (given != nullptr) {
    given[0] != '\0' ? setenv("LD_PRELOAD", given, 1) : unsetenv("LD_PRELOAD");
    unsetenv("QUOLLEX_FUZZ_REEXEC");
  }
}

bool exists(const char *path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

// Every call this target makes must stop at the recorder: a call that got
// through would act on the machine's real files with whatever paths the
// fuzzer makes up. Proved on canaries in the private /dev/shm before the
// first input, with the library passing every path on unchanged.
void prove_held() {
  const char *device = getenv("QUOLLEX_PRIVATE_SHM");
  struct stat shm {};
  if (device == nullptr || ::stat("/dev/shm", &shm) != 0 ||
      std::to_string(static_cast<unsigned long long>(shm.st_dev)) != device) {
    fprintf(stderr, "quollex-fuzz: run it in the private /dev/shm of testbox --private-shm\n");
    exit(1);
  }
  const char canary[] = "/dev/shm/quollex-fuzz-canary";
  const char moved[] = "/dev/shm/quollex-fuzz-canary-moved";
  const int fd = ::open(canary, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "quollex-fuzz: cannot make %s\n", canary);
    exit(1);
  }
  close(fd);
  unsetenv("SNAP_INSTANCE_NAME");
  unsetenv("SNAP_NAME");
  char tmpl[] = "/dev/shm/quollex-fuzz-canary-XXXXXX";
  char dir_tmpl[] = "/dev/shm/quollex-fuzz-canary-XXXXXX";
  struct stat st {};
  const unsigned long before = calls();
  hold(1);
  lib.unlink(canary);
  lib.renameat2(AT_FDCWD, canary, AT_FDCWD, moved, 0);
  lib.link(canary, moved);
  lib.openat(AT_FDCWD, moved, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  lib.mkostemps(tmpl, 0, O_CLOEXEC);
  lib.mkdtemp(dir_tmpl);
  lib.access(canary, F_OK);
  lib.stat(canary, &st);
  hold(0);
  if (calls() != before + 8 || !exists(canary) || exists(moved) || exists(tmpl) ||
      exists(dir_tmpl)) {
    fprintf(stderr, "quollex-fuzz: the recorder does not hold the calls; not fuzzing\n");
    exit(1);
  }
  ::unlink(canary);
}

// --- The path as the kernel walks it by name ----------------------------------

std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') {
      ++i;
    }
    size_t j = i;
    while (j < path.size() && path[j] != '/') {
      ++j;
    }
    const std::string c = path.substr(i, j - i);
    i = j;
    if (c.empty() || c == ".") {
      continue;
    }
    if (c == "..") {
      if (!out.empty()) {
        out.pop_back();
      }
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The first component under /dev/shm and what follows it, when the walk by
// name ends below /dev/shm.
bool under_shm(const std::string &path, std::string *first, std::vector<std::string> *rest) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  const std::vector<std::string> c = components(path);
  if (c.size() < 3 || c[0] != "dev" || c[1] != "shm") {
    return false;
  }
  *first = c[2];
  rest->assign(c.begin() + 3, c.end());
  return true;
}

bool spelled_from_root(const std::string &path) {
  return path.size() >= 2 && path[0] == '/' && (path[1] == 'd' || path[1] == '/' || path[1] == '.');
}

bool sandboxs(const std::string &first, const std::string &sandbox) {
  const std::string a = "snap." + sandbox + ".";
  const std::string b = "sem.snap." + sandbox + ".";
  return first.compare(0, a.size(), a) == 0 || first.compare(0, b.size(), b) == 0;
}

// Only a name that can be a file name is compared with the patterns.
bool kept(const std::string &first, const char *patterns) {
  if (patterns == nullptr || first.size() > NAME_MAX) {
    return false;
  }
  const std::string all = patterns;
  size_t i = 0;
  while (i <= all.size()) {
    size_t j = all.find(':', i);
    if (j == std::string::npos) {
      j = all.size();
    }
    const std::string p = all.substr(i, j - i);
    if (!p.empty() && p.size() <= 512 && fnmatch(p.c_str(), first.c_str(), 0) == 0) {
      return true;
    }
    i = j + 1;
  }
  return false;
}

struct setting {
  bool in_sandbox = false;
  std::string sandbox;
  const char *keep = nullptr;
};

// Whether the library may refuse `path` with `error` in this setting.
bool refusal_allowed(const std::string &path, int error, const setting &s) {
  std::string first;
  std::vector<std::string> rest;
  if (!s.in_sandbox || !spelled_from_root(path) || !under_shm(path, &first, &rest) ||
      sandboxs(first, s.sandbox) || kept(first, s.keep)) {
    return false;
  }
  if (error == EINVAL) {
    return s.sandbox.find('/') != std::string::npos;
  }
  if (error != ENAMETOOLONG) {
    return false;
  }
  size_t mapped_len = std::string("/dev/shm/snap.").size() + s.sandbox.size() + 1 + first.size();
  for (const auto &r : rest) {
    mapped_len += 1 + r.size();
  }
  return 5 + s.sandbox.size() + 1 + first.size() > NAME_MAX || mapped_len + 1 >= PATH_MAX;
}

void check_path(const std::string &given, const std::string &reached, const setting &s) {
  const std::string what =
      "'" + printable(given) + "' reached the next definition as '" + printable(reached) + "'";
  std::string first;
  std::vector<std::string> rest;
  const bool shm = spelled_from_root(given) && under_shm(given, &first, &rest);
  // A path longer than a path may be is the kernel's to refuse.
  if (!s.in_sandbox || !shm || (given.size() >= PATH_MAX && reached == given)) {
    if (reached != given) {
      fail(what + ", changed");
    }
    return;
  }
  if (sandboxs(first, s.sandbox) || kept(first, s.keep)) {
    if (reached != given) {
      fail(what + ", changed although its name is the sandbox's or kept");
    }
    return;
  }
  std::string reached_first;
  std::vector<std::string> reached_rest;
  if (!under_shm(reached, &reached_first, &reached_rest)) {
    fail(what + ", outside /dev/shm");
  }
  if (reached_first != "snap." + s.sandbox + "." + first) {
    fail(what + ", outside the sandbox's names");
  }
  if (reached_rest != rest) {
    fail(what + ", another path below the first component");
  }
}

std::string field(const uint8_t *&p, const uint8_t *end) {
  const uint8_t *start = p;
  while (p < end && *p != 0) {
    ++p;
  }
  std::string out(reinterpret_cast<const char *>(start), static_cast<size_t>(p - start));
  if (p < end) {
    ++p;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char ***argv) {
  ensure_preloaded(*argv);
  prove_held();
  // The library's debug lines go nowhere; reports and failures to the real
  // standard error.
  report_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report_fd < 0 || quiet_fd < 0) {
    fprintf(stderr, "quollex-fuzz: cannot set up standard error\n");
    exit(1);
  }
  __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(report_fd)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t *p = data + 1;
  const uint8_t *end = data + size;
  const unsigned flags = data[0];
  const std::string sandbox = field(p, end);
  const std::string keep = field(p, end);
  const std::string path = field(p, end);
  const std::string path2 = field(p, end);
  const std::string suffix_field = field(p, end);

  setting s;
  unsetenv("SNAP_INSTANCE_NAME");
  unsetenv("SNAP_NAME");
  unsetenv("QUOLLEX_SHM_KEEP");
  unsetenv("QUOLLEX_DEBUG");
  if ((flags & 1) != 0) {
    setenv("SNAP_INSTANCE_NAME", sandbox.c_str(), 1);
  }
  if ((flags & 2) != 0) {
    setenv("SNAP_NAME", (flags & 1) != 0 ? "ignored" : sandbox.c_str(), 1);
  }
  s.in_sandbox = (flags & 3) != 0;
  s.sandbox = sandbox;
  if ((flags & 4) != 0) {
    setenv("QUOLLEX_SHM_KEEP", keep.c_str(), 1);
    s.keep = getenv("QUOLLEX_SHM_KEEP");
  }
  if ((flags & 8) != 0) {
    setenv("QUOLLEX_DEBUG", "", 1);  // its lines go to standard error, harmlessly
  }

  const unsigned call = (flags >> 4) & 7;
  const bool two = call == 1 || call == 7;
  const bool filled = call == 3 || call == 4;
  const int suffix_len =
      suffix_field.empty() ? 0 : (static_cast<unsigned char>(suffix_field[0]) % 16);
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');

  const bool quiet = (flags & 8) != 0;
  if (quiet) {
    dup2(quiet_fd, STDERR_FILENO);
  }
  const unsigned long before = calls();
  hold(1);
  errno = 0;
  int rc = 0;
  struct stat st {};
  switch (call) {
    case 0:
      rc = lib.access(path.c_str(), F_OK);
      break;
    case 1:
      rc = lib.renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, path2.c_str(), RENAME_NOREPLACE);
      break;
    case 2:
      rc = lib.openat(AT_FDCWD, path.c_str(), O_CREAT | O_WRONLY, 0600);
      break;
    case 3:
      rc = lib.mkostemps(tmpl.data(), suffix_len, O_CLOEXEC);
      break;
    case 4:
      rc = lib.mkdtemp(tmpl.data()) != nullptr ? 0 : -1;
      break;
    case 5:
      rc = lib.unlink(path.c_str());
      break;
    case 6:
      rc = lib.stat(path.c_str(), &st);
      break;
    default:
      rc = lib.link(path.c_str(), path2.c_str());
      break;
  }
  const int error = errno;
  hold(0);
  if (quiet) {
    dup2(report_fd, STDERR_FILENO);
  }

  if (calls() == before) {
    // Refused before the next definition.
    if (rc != -1) {
      fail("a call that never reached the next definition succeeded");
    }
    const bool from_ok = refusal_allowed(path, error, s);
    const bool to_ok = two && refusal_allowed(path2, error, s);
    // A template whose suffix holds a component the mapping rewrote.
    const bool template_ok = filled && error == EINVAL;
    if (!from_ok && !to_ok && !template_ok) {
      fail("'" + printable(path) + "' refused with " + std::to_string(error));
    }
    if (filled && std::string(tmpl.data()) != path) {
      fail("a refused template was changed");
    }
    return 0;
  }
  if (calls() != before + 1) {
    fail("one call reached the next definition " + std::to_string(calls() - before) + " times");
  }
  const char *name = nullptr;
  const char *from = nullptr;
  const char *to = nullptr;
  recorded(&name, &from, &to);
  check_path(path, from, s);
  if (two) {
    check_path(path2, to, s);
  }
  if (filled && rc == 0) {
    // Only the six characters before the suffix may differ.
    const std::string back = tmpl.data();
    if (back.size() != path.size()) {
      fail("the template changed its length");
    }
    const size_t tail = 6 + static_cast<size_t>(call == 3 ? suffix_len : 0);
    for (size_t i = 0; i < back.size(); ++i) {
      const bool fillable =
          back.size() >= tail && i >= back.size() - tail && i < back.size() - tail + 6;
      if (back[i] != path[i] && !fillable) {
        fail("the template '" + printable(path) + "' came back as '" + printable(back) + "'");
      }
    }
  }
  return 0;
}
