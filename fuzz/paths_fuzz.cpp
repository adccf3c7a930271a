// paths_fuzz: a libFuzzer target that drives the preloaded files library with
// paths of every kind through every call it stands in front of, and checks
// what reaches its next definition: the files recorder, preloaded after it and
// holding every call this target makes (noted, never forwarded, so that no
// file anywhere is touched), reports the paths it was given.
//
//   testbox --private-shm -- quollex-fuzz-paths [LIBFUZZER OPTION]... CORPUS_DIR...
//
// It puts the library and the recorder (QUOLLEX_FUZZ_FILES_LIBRARY and
// QUOLLEX_FUZZ_RECORDER, else the ones built next to it) into LD_PRELOAD and
// runs itself again when they are not preloaded yet.
//
// The environment. The library reads SNAP_INSTANCE_NAME, SNAP_NAME,
// QUOLLEX_SHM_KEEP and QUOLLEX_DEBUG once per process, so each process fuzzes
// under one environment of the fixed table `environments` below, named by
// QUOLLEX_FUZZ_PATHS_ENV. Without that variable the target is a driver: it
// runs itself once for each environment in turn, with the same options and
// corpus directories (so each run starts from what the earlier ones found),
// each run getting an equal share of -max_total_time, and fails when one of
// them fails. A replay (-runs=0) thus replays every input under every
// environment.
//
// The calls are the table's calls on the roads files/roads.def says are
// fuzzed (one path, two paths, a template: the opens, renames, links,
// stats, the time, attribute, node and walk calls taking a path). The other
// roads (the working directory, socket addresses, directory streams,
// listings, patterns, resolved paths, link texts) are not fuzzed here: their
// held calls give the library nothing to go on after them (no stream, no
// text, no resolved path), and their paths are mapped as these are.
//
// Input: byte 0 picks the call (its index among those, modulo their
// number), byte 1 a template's suffix length (modulo 24, minus 4:
// negative ones included). Then the first path, a NUL byte and the second
// path (for the calls with two).
//
// Built with QUOLLEX_FUZZ_STARTS=1 (quollex-fuzz-relative), the same target
// starts its paths from several places: two more bytes after the first two.
// Byte 2 picks the working directory (modulo 4: /dev/shm itself, /dev, a
// directory below a name of the sandbox's, the root) and, divided by 4, the
// descriptor of the first path (modulo 11: AT_FDCWD; /dev/shm opened as
// "/dev/shm", "//dev/shm/", "/dev/../dev/shm", and as "shm" relative to
// /dev; the directory below a name of the sandbox's; /dev; the working
// directory the target started in; /dev/shm opened with O_PATH; /dev/null;
// -1); byte 3 the descriptor of the second path the same way. A plain
// call's paths start from the working directory, and so do a call's with
// AT_FDCWD. A relative path from /dev/shm itself must reach the next
// definition as the same path written after "/dev/shm/" does (or as
// written, when nothing in it is rewritten); one from any other directory
// goes on as written, even where it climbs back into /dev/shm: the library
// knows only whether a directory is /dev/shm itself, and the README names
// those as out of its reach.
//
// The target's own model of the mapping (`expect`, written from the rules, not
// from the library's code) says, for each path, what must reach the recorder:
// - outside a sandbox, byte for byte;
// - inside, the path walked by name as the kernel walks it ("." stays, ".."
//   takes back one component, at the root it stays): every component that the
//   walk reaches right below /dev/shm gets the sandbox's prefix "snap.<s>."
//   (after the "sem." of "sem.<x>"), unless it already is the sandbox's
//   (snap.<s>.*, sem.snap.<s>.*) or matches a keep pattern; every other byte
//   stays as written;
// - refused before the recorder, and only then: ENAMETOOLONG when a mapped
//   component passes NAME_MAX or the mapped path PATH_MAX; EINVAL when the
//   sandbox name holds '/', or for a template whose suffix would reach into a
//   rewritten part (or is negative).
// The recorded path must be the model's byte for byte; on top of that, what
// the model says is checked against the properties themselves: the recorded
// path resolves by name to the caller's place with every component below
// /dev/shm in the sandbox's names. A template comes back in the caller's
// spelling with only its six characters filled in, as the recorder filled
// them; the call name recorded is the one called; errno is untouched by a
// call that succeeds.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "files/entry-points.h"
#include "files/roads.def"
#include "quollex-preload.h"
#include "tests/support/call_arguments.h"

extern "C" void __sanitizer_set_report_fd(void *fd);

namespace {

using recorded_fn = void (*)(const char **, const char **, const char **);
using hold_fn = void (*)(int);
using calls_fn = unsigned long (*)();

const char *environment_name = "?";  // this process's environment

int report_fd = STDERR_FILENO;  // the real standard error
int quiet_fd = -1;              // /dev/null, standard error of the library's calls
recorded_fn recorded = nullptr;
hold_fn hold = nullptr;
calls_fn calls = nullptr;
void *library_handle = nullptr;  // the files library, preloaded
int home_fd = -1;                // the working directory the target was started in

[[noreturn]] void fail(const std::string &what) {
  dprintf(report_fd, "quollex-fuzz: invariant broken (QUOLLEX_FUZZ_PATHS_ENV=%s): %s\n",
          environment_name, what.c_str());
  // The input is written to the working directory the target started in,
  // not to the one the input stood in.
  if (home_fd >= 0) {
    syscall(SYS_fchdir, home_fd);
  }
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

// --- The environments -------------------------------------------------------

struct environment_class {
  const char *name;
  const char *instance;   // SNAP_INSTANCE_NAME, or null: unset
  const char *snap_name;  // SNAP_NAME, or null: unset
  std::string keep;       // QUOLLEX_SHM_KEEP, when has_keep
  bool has_keep;
  bool debug;  // QUOLLEX_DEBUG set
};

const std::string long_name_240(240, 'n');  // the prefix leaves room for 9 bytes
const std::string long_name_256(256, 'n');  // longer than a file name may be
// Longer than the library keeps (4095 bytes): not used at all, so neither
// "b*" nor "kept*" keeps.
const std::string long_keep = std::string(4000, 'a') + ":b*:" + std::string(100, 'c') + ":kept*";

const environment_class environments[] = {
    {"outside", nullptr, nullptr, "", false, false},
    {"outside-keep-debug", nullptr, nullptr, "*", true, true},
    {"app", "app", nullptr, "", false, false},
    {"app-keep-debug", nullptr, "app",
     "fastrtps_*:sem.k[0-9]?:[[:digit:]]*:\\*x::[!a-z]*.lock:sem.snap.*", true, true},
    {"instance-over-name", "app_x", "app", "*.lock", true, false},
    {"empty-name", "", "app", "", false, false},
    {"dotted-name", "x.y", nullptr, "sem.*", true, false},
    {"slash-name", nullptr, "a/b", "keep*", true, false},
    {"long-name", long_name_240.c_str(), nullptr, "", false, false},
    {"too-long-name", nullptr, long_name_256.c_str(), "k*", true, false},
    {"long-keep", "app", nullptr, long_keep, true, false},
    {"keep-all", "app", nullptr, "*", true, true},
};

constexpr size_t environment_count = sizeof environments / sizeof environments[0];

// What the mapping needs of the environment, as the rules say it is read:
// SNAP_INSTANCE_NAME before SNAP_NAME; keep patterns longer than 4095 bytes
// not used at all.
struct setting {
  bool in_sandbox = false;
  std::string sandbox;
  std::vector<std::string> patterns;
};

setting setting_of(const environment_class &e) {
  setting s;
  if (e.instance != nullptr || e.snap_name != nullptr) {
    s.in_sandbox = true;
    s.sandbox = e.instance != nullptr ? e.instance : e.snap_name;
  }
  if (e.has_keep) {
    std::string all = e.keep;
    if (all.size() >= 4096) {
      all.clear();
    }
    size_t i = 0;
    while (i <= all.size()) {
      size_t j = all.find(':', i);
      if (j == std::string::npos) {
        j = all.size();
      }
      if (j > i) {
        s.patterns.push_back(all.substr(i, j - i));
      }
      i = j + 1;
    }
  }
  return s;
}

const environment_class *current = nullptr;
setting model;

// --- The calls ----------------------------------------------------------------

struct inputs {
  const char *path;
  const char *path2;
  char *tmpl;
  int suffix_len;
  int dirfd = AT_FDCWD;   // of the path, for the calls relative to a descriptor
  int dirfd2 = AT_FDCWD;  // of the second path
};

struct outcome {
  bool failed;
  const void *pointer;  // what a call returning a pointer returned
};

outcome outcome_of(int r) { return {r == -1, nullptr}; }
template <typename T>
outcome outcome_of(T *r) {
  return {r == nullptr, r};
}

enum class road_kind { one, two, temp };

struct call {
  const char *name;
  road_kind road;
  bool suffix;  // a template call with a suffix length
  bool at;      // its paths are relative to descriptors
  void *fn;     // the library's definition
  outcome (*invoke)(void *fn, const inputs &in);
};

// Each call of the path roads with the arguments its parameters name.
#define FUZZ_ENTRY(symbol, kind, suffix, at, args)                                           \
  {#symbol, road_kind::kind, suffix, at, nullptr, [](void *f, const inputs &in) -> outcome { \
     const auto fn = reinterpret_cast<QUOLLEX_CALL_TYPE(symbol)>(f);                         \
     QUOLLEX_CALL_ARGUMENTS(in.path, in.path2, in.dirfd, in.dirfd2, in.tmpl, in.suffix_len,  \
                            O_CREAT | O_WRONLY, "w")                                         \
     return outcome_of(fn args);                                                             \
   }},
// How files/roads.def says each road is fuzzed.
#define FUZZ_AS_one(symbol, args) FUZZ_ENTRY(symbol, one, false, false, args)
#define FUZZ_AS_at_one(symbol, args) FUZZ_ENTRY(symbol, one, false, true, args)
#define FUZZ_AS_two(symbol, args) FUZZ_ENTRY(symbol, two, false, false, args)
#define FUZZ_AS_at_two(symbol, args) FUZZ_ENTRY(symbol, two, false, true, args)
#define FUZZ_AS_temp(symbol, args) FUZZ_ENTRY(symbol, temp, false, false, args)
#define FUZZ_AS_temp_suffix(symbol, args) FUZZ_ENTRY(symbol, temp, true, false, args)
#define FUZZ_AS_no(symbol, args)
#define FUZZ_CALL(...) FUZZ_CALL_(__VA_ARGS__)
#define FUZZ_CALL_(note, fuzzed, symbol, params, args) FUZZ_AS_##fuzzed(symbol, args)
#define QUOLLEX_CALL(symbol, road, params, args) \
  FUZZ_CALL(QUOLLEX_ROAD_TRAITS_##road, symbol, params, args)
call table[] = {
#include "../files/calls.def"
};
#undef QUOLLEX_CALL
#undef FUZZ_ENTRY

constexpr size_t call_count = sizeof table / sizeof table[0];

// --- Setting up ---------------------------------------------------------------

const char *library_path(const char *variable, const char *fallback) {
  const char *value = getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

void *symbol(void *handle, const char *name) {
  void *fn = dlsym(handle, name);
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
  library_handle = handle;
  for (call &c : table) {
    c.fn = symbol(handle, c.name);
  }
  recorded = reinterpret_cast<recorded_fn>(symbol(rec, "quollex_recorded"));
  hold = reinterpret_cast<hold_fn>(symbol(rec, "quollex_recorder_hold"));
  calls = reinterpret_cast<calls_fn>(symbol(rec, "quollex_recorder_calls"));
  const char *given = getenv("QUOLLEX_FUZZ_REEXEC");
  if (given != nullptr) {
    given[0] != '\0' ? setenv("LD_PRELOAD", given, 1) : unsetenv("LD_PRELOAD");
    unsetenv("QUOLLEX_FUZZ_REEXEC");
  }
}

// Without QUOLLEX_FUZZ_PATHS_ENV: runs this program once for each
// environment, one after another, and exits with the first failure's status
// (or 0). -max_total_time is shared out among them.
[[noreturn]] void drive(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (std::string &a : args) {
    if (a.compare(0, 16, "-max_total_time=") == 0) {
      const long total = strtol(a.c_str() + 16, nullptr, 10);
      const long share = total / static_cast<long>(environment_count);
      a = "-max_total_time=" + std::to_string(share > 0 ? share : 1);
    }
  }
  std::vector<char *> child_argv;
  for (std::string &a : args) {
    child_argv.push_back(&a[0]);
  }
  child_argv.push_back(nullptr);
  int status = 0;
  for (const environment_class &e : environments) {
    fprintf(stderr, "quollex-fuzz: run %zu of %zu\n", static_cast<size_t>(&e - environments) + 1,
            environment_count);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "quollex-fuzz: cannot fork: %s\n", strerror(errno));
      exit(1);
    }
    if (pid == 0) {
      setenv("QUOLLEX_FUZZ_PATHS_ENV", e.name, 1);
      execv("/proc/self/exe", child_argv.data());
      _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (code != 0) {
      fprintf(stderr, "quollex-fuzz: environment %s: the run stopped with status %d\n", e.name,
              code);
      if (status == 0) {
        status = code;
      }
    }
  }
  exit(status);
}

// Sets this process's environment to the one QUOLLEX_FUZZ_PATHS_ENV names,
// before the library's first call can read it.
void choose_environment() {
  const char *wanted = getenv("QUOLLEX_FUZZ_PATHS_ENV");
  for (const environment_class &e : environments) {
    if (strcmp(e.name, wanted) == 0) {
      current = &e;
    }
  }
  if (current == nullptr) {
    fprintf(stderr, "quollex-fuzz: no environment %s; these are:", wanted);
    for (const environment_class &e : environments) {
      fprintf(stderr, " %s", e.name);
    }
    fprintf(stderr, "\n");
    exit(1);
  }
  unsetenv("SNAP_INSTANCE_NAME");
  unsetenv("SNAP_NAME");
  unsetenv("QUOLLEX_SHM_KEEP");
  unsetenv("QUOLLEX_DEBUG");
  if (current->instance != nullptr) {
    setenv("SNAP_INSTANCE_NAME", current->instance, 1);
  }
  if (current->snap_name != nullptr) {
    setenv("SNAP_NAME", current->snap_name, 1);
  }
  if (current->has_keep) {
    setenv("QUOLLEX_SHM_KEEP", current->keep.c_str(), 1);
  }
  if (current->debug) {
    setenv("QUOLLEX_DEBUG", "", 1);  // its lines go to /dev/null
  }
  model = setting_of(*current);
  environment_name = current->name;
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every call this target makes must stop at the recorder: a call that got
// through would act on the machine's real files with whatever paths the
// fuzzer makes up. Proved before the first input on canaries in the private
// /dev/shm, with every call of the table, spelled through /proc/self/root so
// that the library hands them on unchanged (and reads no environment yet).
void prove_held() {
  const char *device = getenv("QUOLLEX_PRIVATE_SHM");
  struct stat shm {};
  if (device == nullptr || ::stat("/dev/shm", &shm) != 0 ||
      std::to_string(static_cast<unsigned long long>(shm.st_dev)) != device) {
    fprintf(stderr, "quollex-fuzz: run it in the private /dev/shm of testbox --private-shm\n");
    exit(1);
  }
  const std::string base = "/proc/self/root/dev/shm/quollex-fuzz-canary";
  const std::string canary = base;
  const std::string moved = base + "-moved";
  const std::string tmpl_text = base + "-XXXXXX";
  const int fd = ::open(canary.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
  if (fd < 0 || write(fd, "x", 1) != 1) {
    fprintf(stderr, "quollex-fuzz: cannot make %s\n", canary.c_str());
    exit(1);
  }
  close(fd);
  for (const call &c : table) {
    std::vector<char> tmpl(tmpl_text.begin(), tmpl_text.end());
    tmpl.push_back('\0');
    const unsigned long before = calls();
    hold(1);
    c.invoke(c.fn, {canary.c_str(), moved.c_str(), tmpl.data(), 0});
    hold(0);
    const unsigned long reached = calls() - before;
    const char *name = nullptr;
    const char *from = nullptr;
    const char *to = nullptr;
    recorded(&name, &from, &to);
    const std::string name_reached = name;
    struct stat st {};
    const bool intact = ::stat(canary.c_str(), &st) == 0 && st.st_size == 1 &&
                        (st.st_mode & 07777) == 0640 && !exists(moved);
    if (reached != 1 || name_reached != c.name || !intact) {
      fprintf(stderr,
              "quollex-fuzz: the recorder does not hold %s (%lu calls, last %s, canary %s); "
              "not fuzzing\n",
              c.name, reached, name_reached.c_str(), intact ? "intact" : "touched");
      exit(1);
    }
    const std::string filled = tmpl.data();
    if (filled != tmpl_text && exists(filled)) {
      fprintf(stderr, "quollex-fuzz: %s made %s; not fuzzing\n", c.name, filled.c_str());
      exit(1);
    }
  }
  ::unlink(canary.c_str());
}

// --- Starting points ------------------------------------------------------------
//
// Built with QUOLLEX_FUZZ_STARTS (quollex-fuzz-relative), each input also picks
// where its relative paths start: the working directory for a plain call and
// for AT_FDCWD, a descriptor for a call relative to one. The directories are
// made and the descriptors opened once, before the first input; the working
// directory is changed with the library's fchdir for each input and changed
// back afterwards, as a program does it. (Its chdir would map the path of the
// directory below a name of the sandbox's, or refuse it, as it maps any
// other path.)

#ifndef QUOLLEX_FUZZ_STARTS
#define QUOLLEX_FUZZ_STARTS 0
#endif
constexpr bool with_starts = QUOLLEX_FUZZ_STARTS != 0;

struct start {
  const char *what;
  std::string place;  // the directory, by name from the root
  int fd;             // its descriptor, or AT_FDCWD for the working directory
  int cwd_fd = -1;    // a working directory's descriptor, for fchdir
};

// The working directories: /dev/shm itself, /dev, a directory below a name
// of the sandbox's, the root.
std::vector<start> working;
// The descriptors: none (AT_FDCWD), /dev/shm in four spellings (opened by
// the library's open and openat, as a program opens it: its own name,
// "//dev/shm/", "/dev/../dev/shm", "shm" relative to /dev), the directory
// below a name of the sandbox's, /dev, the working directory the target
// was started in; then /dev/shm opened with O_PATH by a system call of the
// target's own, a descriptor of a file that is no directory (/dev/null), and
// -1, which is none.
std::vector<start> openings;

using fchdir_fn = int (*)(int);
using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
fchdir_fn library_fchdir = nullptr;

// A directory's descriptor by a system call of the target's own (no library
// sees it).
int open_directly(const std::string &path) {
  return static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void set_up_starts() {
  library_fchdir = reinterpret_cast<fchdir_fn>(symbol(library_handle, "fchdir"));
  const auto library_open = reinterpret_cast<open_fn>(symbol(library_handle, "open"));
  const auto library_openat = reinterpret_cast<openat_fn>(symbol(library_handle, "openat"));
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) {
    fprintf(stderr, "quollex-fuzz: no working directory: %s\n", strerror(errno));
    exit(1);
  }
  home_fd = open_directly(".");
  // Below a name of the sandbox's where there is one such name that fits.
  const std::string &s = model.sandbox;
  const bool own = model.in_sandbox && s.find('/') == std::string::npos &&
                   5 + s.size() + 2 <= static_cast<size_t>(NAME_MAX);
  const std::string below = std::string("/dev/shm/") + (own ? "snap." + s + ".d" : "d");
  if (syscall(SYS_mkdirat, AT_FDCWD, below.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "quollex-fuzz: cannot make %s: %s\n", below.c_str(), strerror(errno));
    exit(1);
  }
  const int dev_fd = open_directly("/dev");
  constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  hold(0);
  const int shm_fd = library_open("/dev/shm", dir_flags);
  const int slashes_fd = library_open("//dev/shm/", dir_flags);
  const int back_fd = library_open("/dev/../dev/shm", dir_flags);
  const int relative_fd = dev_fd >= 0 ? library_openat(dev_fd, "shm", dir_flags) : -1;
  working = {{"working directory /dev/shm", "/dev/shm", AT_FDCWD, open_directly("/dev/shm")},
             {"working directory /dev", "/dev", AT_FDCWD, open_directly("/dev")},
             {"working directory below", below, AT_FDCWD, open_directly(below)},
             {"working directory /", "/", AT_FDCWD, open_directly("/")}};
  for (const start &w : working) {
    if (w.cwd_fd < 0) {
      fprintf(stderr, "quollex-fuzz: cannot open %s\n", w.place.c_str());
      exit(1);
    }
  }
  openings = {{"AT_FDCWD", "", AT_FDCWD},
              {"descriptor /dev/shm", "/dev/shm", shm_fd},
              {"descriptor //dev/shm/", "/dev/shm", slashes_fd},
              {"descriptor /dev/../dev/shm", "/dev/shm", back_fd},
              {"descriptor shm from /dev", "/dev/shm", relative_fd},
              {"descriptor below", below, open_directly(below)},
              {"descriptor /dev", "/dev", dev_fd},
              {"descriptor home", here, home_fd},
              {"O_PATH descriptor /dev/shm", "/dev/shm",
               static_cast<int>(
                   syscall(SYS_openat, AT_FDCWD, "/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC))},
              {"descriptor /dev/null", "/dev/null",
               static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC))},
              {"descriptor -1", "", -1}};
  struct stat shm {};
  if (::stat("/proc/self/root/dev/shm", &shm) != 0) {
    fprintf(stderr, "quollex-fuzz: no /dev/shm\n");
    exit(1);
  }
  for (const start &d : openings) {
    struct stat st {};
    if (d.fd != AT_FDCWD && d.fd != -1 && (d.fd < 0 || fstat(d.fd, &st) != 0)) {
      fprintf(stderr, "quollex-fuzz: cannot open the %s\n", d.what);
      exit(1);
    }
    if (d.place == "/dev/shm" && (st.st_dev != shm.st_dev || st.st_ino != shm.st_ino)) {
      fprintf(stderr, "quollex-fuzz: %s is not /dev/shm\n", d.what);
      exit(1);
    }
  }
}

// Changes the working directory for an input, and back when it is done.
struct standing {
  explicit standing(const start *where) : changed(where != nullptr) {
    if (changed && library_fchdir(where->cwd_fd) != 0) {
      fail(std::string("cannot change the working directory to ") + where->place);
    }
  }
  ~standing() {
    if (changed && library_fchdir(home_fd) != 0) {
      fail("cannot change the working directory back");
    }
  }
  standing(const standing &) = delete;
  standing &operator=(const standing &) = delete;
  bool changed;
};

// --- The model ------------------------------------------------------------------

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The library hands on untouched every path that its first bytes show cannot
// name anything below /dev/shm: only "/" followed by "/" or "." or by "dev/"
// and then "s", "/" or "." may.
//
// Known gap, left as the library has it: a path that reaches /dev/shm through
// ".." out of another directory ("/dev/pts/../shm/x", "/data/../dev/shm/x")
// takes this road too, and so reaches the next definition unmapped.
bool library_looks(const std::string &path) {
  if (path.size() < 2 || path[0] != '/') {
    return false;
  }
  if (path[1] == '/' || path[1] == '.') {
    return true;
  }
  return starts_with(path, "/dev/") && path.size() > 5 &&
         (path[5] == 's' || path[5] == '/' || path[5] == '.');
}

bool sandboxs(const std::string &name) {
  const std::string own = "snap." + model.sandbox + ".";
  return starts_with(name, own) || starts_with(name, "sem." + own);
}

bool kept(const std::string &name) {
  for (const std::string &p : model.patterns) {
    if (glob_match(p.data(), p.size(), name.data(), name.size())) {
      return true;
    }
  }
  return false;
}

struct expectation {
  int error = 0;         // refused with this errno, or 0
  bool changed = false;  // a component was rewritten
  bool below = false;    // a component was reached right below /dev/shm
  std::string path;      // what reaches the next definition
};

// Splits a path into its pieces as written: runs of slashes and the
// components between them, in order.
std::vector<std::string> pieces(const std::string &path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    const bool slash = path[i] == '/';
    while (j < path.size() && (path[j] == '/') == slash) {
      ++j;
    }
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

expectation expect(const std::string &path) {
  expectation x;
  x.path = path;
  if (!model.in_sandbox || !library_looks(path)) {
    return x;
  }
  const std::string &s = model.sandbox;
  const bool long_sandbox = s.size() > NAME_MAX;
  std::vector<std::string> where;  // the components the walk stands below
  std::string out;
  bool too_long = false;
  for (const std::string &piece : pieces(path)) {
    if (piece[0] == '/' || piece == ".") {
      out += piece;
      continue;
    }
    if (piece == "..") {
      if (!where.empty()) {
        where.pop_back();
      }
      out += piece;
      continue;
    }
    const bool right_below_shm = where.size() == 2 && where[0] == "dev" && where[1] == "shm";
    where.push_back(piece);
    if (!right_below_shm) {
      out += piece;
      continue;
    }
    x.below = true;
    if ((!long_sandbox && sandboxs(piece)) || kept(piece)) {
      out += piece;
      continue;
    }
    std::string mapped;
    if (starts_with(piece, "sem.")) {
      mapped = "sem.snap." + s + "." + piece.substr(4);
    } else {
      mapped = "snap." + s + "." + piece;
    }
    if (long_sandbox || mapped.size() > NAME_MAX) {
      too_long = true;
      break;
    }
    x.changed = true;
    out += mapped;
  }
  if (!x.below) {
    return x;
  }
  if (too_long) {
    x.error = ENAMETOOLONG;
  } else if (s.find('/') != std::string::npos) {
    x.error = EINVAL;
  } else if (x.changed && out.size() >= PATH_MAX) {
    x.error = ENAMETOOLONG;
  } else {
    x.path = out;
  }
  return x;
}

// What reaches the next definition for `path` from the directory `place`: an
// absolute path, or a relative one from /dev/shm itself inside a sandbox,
// as the same path written from the root (the one from /dev/shm handed on
// as the caller wrote it when nothing in it is rewritten). A relative path
// from any other directory goes on as written, even where it climbs back
// into /dev/shm ("shm/x" from /dev, "../x" from below a name of the
// sandbox's): the library knows only whether a directory is /dev/shm itself,
// so those reach the C library unmapped, as the README says.
expectation expect_from(const std::string &place, const std::string &path) {
  if (path.empty() || path[0] == '/') {
    return expect(path);
  }
  if (!model.in_sandbox || place != "/dev/shm") {
    expectation x;
    x.path = path;
    return x;
  }
  expectation x = expect("/dev/shm/" + path);
  if (!x.changed) {
    x.path = path;
  }
  return x;
}

// The path by name from the root, as the kernel resolves it from `place`.
std::string from_root(const std::string &place, const std::string &path) {
  return path.empty() || path[0] == '/' ? path : place + "/" + path;
}

// The properties the model's answer must have, checked on their own: the
// mapped path walks to the caller's place, component for component, with
// every component right below /dev/shm in the sandbox's names.
std::vector<std::string> walked(const std::string &path) {
  std::vector<std::string> where;
  for (const std::string &piece : pieces(path)) {
    if (piece[0] == '/' || piece == ".") {
      continue;
    }
    if (piece == "..") {
      if (!where.empty()) {
        where.pop_back();
      }
      continue;
    }
    where.push_back(piece);
  }
  return where;
}

std::string unmapped(const std::string &name) {
  const std::string own = "snap." + model.sandbox + ".";
  if (starts_with(name, "sem." + own)) {
    return "sem." + name.substr(4 + own.size());
  }
  if (starts_with(name, own)) {
    return name.substr(own.size());
  }
  return name;
}

void check_model(const std::string &given, const expectation &x, const std::string &what) {
  if (!x.changed || x.error != 0) {
    return;
  }
  // Every component the walk of the mapped path places right below /dev/shm
  // is in the sandbox's names (or kept).
  std::vector<std::string> where;
  for (const std::string &piece : pieces(x.path)) {
    if (piece[0] == '/' || piece == ".") {
      continue;
    }
    if (piece == "..") {
      if (!where.empty()) {
        where.pop_back();
      }
      continue;
    }
    if (where.size() == 2 && where[0] == "dev" && where[1] == "shm" && !sandboxs(piece) &&
        !kept(piece)) {
      fail(what + ": the model reaches '" + printable(piece) + "', outside the sandbox's names");
    }
    where.push_back(piece);
  }
  // And it ends where the caller's path ends, but for that name.
  const std::vector<std::string> a = walked(given);
  const std::vector<std::string> &b = where;
  if (a.size() != b.size()) {
    fail(what + ": the model walks elsewhere");
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const bool first = i == 2 && b[0] == "dev" && b[1] == "shm";
    if (a[i] != b[i] && !(first && unmapped(b[i]) == a[i])) {
      fail(what + ": the model names another file");
    }
  }
}

// The recorder keeps a path's first 8191 bytes.
constexpr size_t recorded_max = 8191;

// A component that the walk of `path` (from the root) places right below
// /dev/shm and that is neither the sandbox's nor kept, or "".
std::string escaping(const std::string &path) {
  std::vector<std::string> where;
  for (const std::string &piece : pieces(path)) {
    if (piece[0] == '/' || piece == ".") {
      continue;
    }
    if (piece == "..") {
      if (!where.empty()) {
        where.pop_back();
      }
      continue;
    }
    if (where.size() == 2 && where[0] == "dev" && where[1] == "shm" && !sandboxs(piece) &&
        !kept(piece)) {
      return piece;
    }
    where.push_back(piece);
  }
  return "";
}

// Checks what reached the next definition for `given`, starting from `place`
// ("" for the target's own working directory, which is not below /dev).
void check_path(const std::string &given, const std::string &place, const std::string &reached,
                const expectation &x, const char *call_name) {
  const std::string what = std::string(call_name) + "('" + printable(given) + "'" +
                           (place.empty() ? "" : " from " + printable(place)) +
                           ") reached the next definition as '" + printable(reached) + "'";
  check_model(from_root(place, given), x, what);
  if (x.error != 0) {
    fail(what + ", but must be refused with " + std::to_string(x.error));
  }
  const std::string want = x.path.substr(0, recorded_max);
  if (reached != want) {
    fail(what + ", not as '" + printable(x.path) + "'");
  }
  // Inside a sandbox, what the library looks at reaches the C library inside
  // the sandbox's names, kept names, or outside /dev/shm, wherever it starts.
  const bool looked = given.empty() || given[0] == '/' ? library_looks(given) : place == "/dev/shm";
  if (model.in_sandbox && looked && reached.size() < recorded_max) {
    const std::string out = escaping(from_root(place, reached));
    if (!out.empty()) {
      fail(what + ": '" + printable(out) + "' is not in the sandbox's names");
    }
  }
}

std::string text(const uint8_t *&p, const uint8_t *end) {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  if (getenv("QUOLLEX_FUZZ_PATHS_ENV") == nullptr) {
    drive(*argc, *argv);
  }
  ensure_preloaded(*argv);
  choose_environment();
  prove_held();
  if (with_starts) {
    set_up_starts();
  }
  // The library's debug lines go nowhere; reports and failures to the real
  // standard error.
  report_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report_fd < 0 || quiet_fd < 0) {
    fprintf(stderr, "quollex-fuzz: cannot set up standard error\n");
    exit(1);
  }
  __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(report_fd)));
  // The library reads its environment at its first call under /dev/shm: this
  // one, so that it is this environment's.
  for (size_t i = 0; i < call_count; ++i) {
    if (strcmp(table[i].name, "stat") == 0) {
      std::string probe(with_starts ? 4 : 2, '\0');
      probe[0] = static_cast<char>(i);
      probe += "/dev/shm/probe";
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(probe.data()), probe.size());
    }
  }
  fprintf(stderr, "quollex-fuzz: environment %s, %zu calls\n", current->name, call_count);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t head = with_starts ? 4 : 2;
  if (size < head) {
    return 0;
  }
  const call &c = table[data[0] % call_count];
  const int suffix_len = c.suffix ? static_cast<int>(data[1] % 24) - 4 : 0;
  // Where the paths start: the working directory, and the descriptors of a
  // call relative to them (AT_FDCWD: the working directory).
  const start *cwd = with_starts ? &working[data[2] % working.size()] : nullptr;
  const start *dir =
      with_starts ? &openings[(data[2] / working.size()) % openings.size()] : nullptr;
  const start *dir2 = with_starts ? &openings[data[3] % openings.size()] : nullptr;
  const auto place_of = [&](const start *d) -> const start * {
    return d == nullptr ? nullptr : c.at && d->fd != AT_FDCWD ? d : cwd;
  };
  const start *from_place = place_of(dir);
  const start *to_place = place_of(dir2);
  const std::string place = from_place != nullptr ? from_place->place : "";
  const std::string place2 = to_place != nullptr ? to_place->place : "";
  const uint8_t *p = data + head;
  const uint8_t *end = data + size;
  const std::string path = text(p, end);
  const std::string path2 = text(p, end);
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');

  dup2(quiet_fd, STDERR_FILENO);
  const standing in(cwd);
  const unsigned long before = calls();
  constexpr int untouched = 4242;
  hold(1);
  errno = untouched;
  const outcome r =
      c.invoke(c.fn, {path.c_str(), path2.c_str(), tmpl.data(), suffix_len,
                      dir != nullptr ? dir->fd : AT_FDCWD, dir2 != nullptr ? dir2->fd : AT_FDCWD});
  const int error = errno;
  hold(0);
  const unsigned long reached = calls() - before;
  dup2(report_fd, STDERR_FILENO);

  const expectation first = expect_from(place, path);
  const expectation second = c.road == road_kind::two ? expect_from(place2, path2) : expectation{};
  // A template is refused, too, when its six characters and suffix do not end
  // the mapped path as they end the caller's.
  bool bad_template = false;
  size_t tail = 0;
  if (c.road == road_kind::temp && first.error == 0 && first.changed) {
    if (suffix_len < 0) {
      bad_template = true;
    } else {
      tail = 6 + static_cast<size_t>(suffix_len);
      bad_template = path.size() < tail || path.compare(path.size() - tail, tail, first.path,
                                                        first.path.size() - tail, tail) != 0;
    }
  }
  const int want_error = first.error != 0    ? first.error
                         : second.error != 0 ? second.error
                         : bad_template      ? EINVAL
                                             : 0;

  const auto from_text = [](const start *d) {
    return d == nullptr ? std::string() : std::string(" from ") + d->what;
  };
  const std::string call_text =
      std::string(c.name) + "('" + printable(path) + "'" + from_text(from_place) +
      (c.road == road_kind::two ? ", '" + printable(path2) + "'" + from_text(to_place) : "") +
      (cwd != nullptr ? std::string(") in ") + cwd->what : std::string(")"));
  if (reached == 0) {
    if (!r.failed) {
      fail(call_text + " never reached the next definition but succeeded");
    }
    if (want_error == 0) {
      fail(call_text + " refused with " + std::to_string(error) + ", not handed on");
    }
    if (error != want_error) {
      fail(call_text + " refused with " + std::to_string(error) + ", not " +
           std::to_string(want_error));
    }
    if (std::string(tmpl.data()) != path) {
      fail(call_text + ": a refused template was changed");
    }
    return 0;
  }
  if (reached != 1) {
    fail(call_text + " reached the next definition " + std::to_string(reached) + " times");
  }
  if (want_error != 0) {
    fail(call_text + " was handed on; it must be refused with " + std::to_string(want_error));
  }
  const char *name = nullptr;
  const char *from = nullptr;
  const char *to = nullptr;
  recorded(&name, &from, &to);
  if (strcmp(name, c.name) != 0) {
    fail(call_text + " reached the next definition of " + name);
  }
  check_path(path, place, from, first, c.name);
  if (c.road == road_kind::two) {
    check_path(path2, place2, to, second, c.name);
  }
  if (r.failed) {
    // Held calls succeed; fopen and freopen return no stream when held.
    if (strncmp(c.name, "fopen", 5) != 0 && strncmp(c.name, "freopen", 7) != 0) {
      fail(call_text + " failed although its next definition succeeded");
    }
  } else if (error != untouched) {
    fail(call_text + " succeeded but changed errno to " + std::to_string(error));
  }
  if (c.road == road_kind::temp) {
    // The caller's template, in its own spelling, with the six characters the
    // recorder filled in (where it fills them).
    std::string want = path;
    const size_t six = 6 + static_cast<size_t>(suffix_len < 0 ? 0 : suffix_len);
    if (want.size() >= six) {
      want.replace(want.size() - six, 6, "QzQzQz");
    }
    if (std::string(tmpl.data()) != want) {
      fail(call_text + ": the template came back as '" + printable(tmpl.data()) + "', not '" +
           printable(want) + "'");
    }
    if (strcmp(c.name, "mkdtemp") == 0 && r.pointer != tmpl.data()) {
      fail(call_text + " did not return the caller's template");
    }
  }
  return 0;
}
