// names_fuzz: a libFuzzer target that drives the preloaded library's sem_open
// and sem_unlink with sandbox names and semaphore names of every kind, and
// checks after every call that /dev/shm holds exactly what it should.
//
// Run it in a private /dev/shm, as the test launcher gives one:
//
//   testbox --private-shm -- quollex-fuzz-names [LIBFUZZER OPTION]... CORPUS_DIR...
//
// It puts the library (QUOLLEX_FUZZ_LIBRARY, else the one built next to it)
// into LD_PRELOAD and runs itself again when it is not preloaded yet. Before
// the first input it makes every mount read-only except /dev/shm, the corpus
// and artifact directories and the working directory, and plants decoy
// directories in /dev/shm that a name with a '/' or a ".." could reach.
//
// Input: byte 0 picks the environment (bit 0: SNAP_INSTANCE_NAME set, bit 1:
// SNAP_NAME set, bit 2: QUOLLEX_DEBUG set). Then fields separated by NUL
// bytes: the value of SNAP_INSTANCE_NAME, the value of SNAP_NAME, and up to
// 32 operations, each one byte followed by the semaphore name:
//   bits 0-1  0 open, 1 open with O_CREAT, 2 with O_CREAT|O_EXCL, 3 unlink
//   bits 2-3  initial value: 0, 1, SEM_VALUE_MAX, SEM_VALUE_MAX + 1
//   bits 4-5  mode: 0600, 0644, 0, 0777
//   bit  6    a null name instead (inside a sandbox only)

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "private_shm.h"

extern "C" void __sanitizer_set_report_fd(void *fd);

namespace {

using sem_open_fn = sem_t *(*)(const char *, int, ...);
using sem_unlink_fn = int (*)(const char *);

constexpr const char shm[] = "/dev/shm";
constexpr size_t name_gate = 245;       // strlen(sandbox) + strlen(name), and the mapped name
constexpr size_t glibc_name_max = 251;  // "sem." + name within NAME_MAX
constexpr int max_ops = 32;

// Directories in /dev/shm that no mapped name can be, since a mapped name has
// at least two dots after "snap": a '/' that got through would reach them.
const char *const decoys[] = {"snap.d", "sem.snap.d"};
constexpr const char victim[] = "sem.victim";

sem_open_fn lib_sem_open = nullptr;
sem_unlink_fn lib_sem_unlink = nullptr;
int report_fd = STDERR_FILENO;     // the real standard error
int capture_fd = -1;               // standard error of the library's calls
std::vector<std::string> watched;  // writable directories outside /dev/shm
unsigned long inputs = 0;

std::string error_name(int e) {
  const char *name = strerrorname_np(e);
  return name != nullptr ? name : std::to_string(e);
}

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

std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    fail("cannot read " + dir + ": " + strerror(errno));
  }
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      out.insert(name);
    }
  }
  closedir(d);
  return out;
}

size_t open_fds() { return entries("/proc/self/fd").size(); }

// --- Setting up -------------------------------------------------------------

std::string unescape_mount_path(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  FILE *f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) {
    fail("cannot read /proc/self/mountinfo");
  }
  char line[8192];
  while (fgets(line, sizeof line, f) != nullptr) {
    char point[4096];
    if (sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1) {
      out.push_back(unescape_mount_path(point));
    }
  }
  fclose(f);
  return out;
}

unsigned long kept_flags(const std::string &path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return 0;
  }
  unsigned long flags = 0;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

bool under(const std::string &path, const std::string &dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir == "/" || path[dir.size()] == '/'));
}

// The directories libFuzzer writes to: the working directory, the artifact
// directory and the first corpus directory.
std::vector<std::string> writable_dirs(int argc, char **argv) {
  std::vector<std::string> out;
  auto add = [&out](const std::string &dir) {
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) != nullptr &&
        std::find(out.begin(), out.end(), real) == out.end()) {
      out.emplace_back(real);
    }
  };
  bool corpus_seen = false;
  add(".");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string prefix = "-artifact_prefix=";
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      std::string dir = arg.substr(prefix.size());
      dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
      add(dir.empty() ? "." : dir);
    } else if (arg[0] != '-' && !corpus_seen) {
      // New inputs go to the first corpus directory; the others are only read.
      struct stat st {};
      if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        add(arg);
        corpus_seen = true;
      }
    }
  }
  return out;
}

std::string mount_namespace(const std::string &pid) {
  char link[256] = {};
  return readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof link - 1) > 0 ? link : "";
}

// True when this process's mount namespace is neither its parent's nor
// init's (as far as it can see them): the launcher made it for us.
bool private_mount_namespace() {
  const std::string ours = mount_namespace("self");
  const std::string parent = mount_namespace(std::to_string(getppid()));
  const std::string init = mount_namespace("1");
  return !ours.empty() && (!parent.empty() || !init.empty()) && ours != parent && ours != init;
}

// Everything but /dev/shm and the fuzzer's own directories becomes
// read-only, so that a path that escapes /dev/shm fails with EROFS instead of
// writing somewhere, and is caught as an unexpected error.
void confine(int argc, char **argv) {
  if (!private_mount_namespace() || !entries(shm).empty()) {
    dprintf(report_fd,
            "quollex-fuzz: needs a private mount namespace with an empty /dev/shm: run it as\n"
            "  testbox --private-shm -- %s ...\n",
            argv[0]);
    exit(1);
  }
  watched = writable_dirs(argc, argv);
  for (const auto &dir : watched) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fail("cannot bind " + dir + ": " + strerror(errno));
    }
  }
  // The working directory is still the one under the bind mount: step onto it.
  if (chdir(watched.front().c_str()) != 0) {
    fail("cannot enter " + watched.front() + ": " + strerror(errno));
  }
  int read_only = 0;
  for (const auto &point : mount_points()) {
    bool keep = under(point, shm);
    for (const auto &dir : watched) {
      keep = keep || under(point, dir);
    }
    if (keep) {
      continue;
    }
    const unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags(point);
    if (mount(nullptr, point.c_str(), nullptr, flags, nullptr) == 0) {
      ++read_only;
    } else if (point == "/") {
      fail(std::string("cannot make / read-only: ") + strerror(errno));
    }
  }
  dprintf(report_fd, "quollex-fuzz: %d mounts read-only; writable: /dev/shm", read_only);
  for (const auto &dir : watched) {
    dprintf(report_fd, " %s", dir.c_str());
  }
  dprintf(report_fd, "\n");
}

void plant_decoys() {
  for (const char *decoy : decoys) {
    const std::string dir = std::string(shm) + "/" + decoy;
    const std::string file = dir + "/" + victim;
    const int fd = mkdir(dir.c_str(), 0777) == 0
                       ? open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)
                       : -1;
    if (fd < 0) {
      fail("cannot plant " + file + ": " + strerror(errno));
    }
    close(fd);
  }
}

// Runs this program again with the library in LD_PRELOAD, unless it is there.
void ensure_preloaded(char **argv) {
  const char *library = getenv("QUOLLEX_FUZZ_LIBRARY");
  if (library == nullptr || library[0] == '\0') {
    library = QUOLLEX_FUZZ_LIBRARY;
  }
  void *handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    if (getenv("QUOLLEX_FUZZ_REEXEC") != nullptr) {
      dprintf(report_fd, "quollex-fuzz: %s is not preloaded after all\n", library);
      exit(1);
    }
    const char *old = getenv("LD_PRELOAD");
    std::string preload = library;
    if (old != nullptr && old[0] != '\0') {
      preload = preload + ":" + old;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("QUOLLEX_FUZZ_REEXEC", old != nullptr ? old : "", 1);
    execv("/proc/self/exe", argv);
    dprintf(report_fd, "quollex-fuzz: cannot run itself again: %s\n", strerror(errno));
    exit(1);
  }
  // The library's own definitions, called directly: what the application
  // reaches when the library is preloaded, without the sanitizer runtime's
  // interceptors in between (they read the name before the library sees it).
  lib_sem_open = reinterpret_cast<sem_open_fn>(dlsym(handle, "sem_open"));
  lib_sem_unlink = reinterpret_cast<sem_unlink_fn>(dlsym(handle, "sem_unlink"));
  if (lib_sem_open == nullptr || lib_sem_unlink == nullptr) {
    dprintf(report_fd, "quollex-fuzz: %s exports no sem_open or sem_unlink\n", library);
    exit(1);
  }
  // Programs run from here (the symbolizer) get the LD_PRELOAD we were given.
  const char *given = getenv("QUOLLEX_FUZZ_REEXEC");
  if (given != nullptr) {
    given[0] != '\0' ? setenv("LD_PRELOAD", given, 1) : unsetenv("LD_PRELOAD");
    unsetenv("QUOLLEX_FUZZ_REEXEC");
  }
}

// --- The environment of one input -------------------------------------------

// putenv with buffers of our own: setenv would keep every value it was ever
// given, and the fuzzer gives it millions.
struct env_slot {
  const char *name;
  char buffer[8192];
  void set(const std::string &value) {
    unsetenv(name);
    snprintf(buffer, sizeof buffer, "%s=%s", name, value.c_str());
    putenv(buffer);
  }
  void clear() { unsetenv(name); }
};

env_slot instance_slot{"SNAP_INSTANCE_NAME", {}};
env_slot name_slot{"SNAP_NAME", {}};
env_slot debug_slot{"QUOLLEX_DEBUG", {}};

// --- What each call must do -------------------------------------------------

struct expectation {
  bool skip = false;       // a call the C library itself does not define
  bool ok = false;         // succeeds
  std::set<int> errors;    // the acceptable error numbers when it fails
  std::string file;        // the /dev/shm entry it concerns
  bool truncated = false;  // writes "snprintf truncated"
};

expectation failing(std::set<int> errors) {
  expectation e;
  e.errors = std::move(errors);
  return e;
}

enum op_kind { op_open = 0, op_create = 1, op_create_excl = 2, op_unlink = 3 };

struct operation {
  op_kind kind;
  unsigned value;
  mode_t mode;
  bool null_name;
  std::string name;
};

expectation expect(const operation &op, const char *sandbox,
                   const std::map<std::string, unsigned> &files) {
  const bool creates = op.kind == op_create || op.kind == op_create_excl;
  std::string mapped;
  if (sandbox != nullptr) {
    if (op.null_name) {
      return failing({EINVAL});
    }
    if (creates && op.value > SEM_VALUE_MAX) {
      return failing({EINVAL});
    }
    if (strlen(sandbox) + op.name.size() > name_gate) {
      return failing({ENAMETOOLONG});
    }
    mapped =
        std::string("snap.") + sandbox + "." + (op.name[0] == '/' ? op.name.substr(1) : op.name);
    if (mapped.size() > name_gate) {
      expectation e = failing({ENAMETOOLONG});
      e.truncated = true;
      return e;
    }
    if (op.name.empty() || op.name == "/") {
      // No semaphore name at all, once the sandbox's bounds are met: refused
      // as the C library refuses it.
      return failing({op.kind == op_unlink ? ENOENT : EINVAL});
    }
    if (mapped.find('/') != std::string::npos) {
      // sem_open refuses it itself; sem_unlink leaves it to the C library.
      return failing(op.kind == op_unlink ? std::set<int>{ENOENT, EINVAL} : std::set<int>{EINVAL});
    }
  } else {
    if (op.null_name) {
      expectation e;
      e.skip = true;  // passed through as it is: the C library's business
      return e;
    }
    if (creates && op.value > SEM_VALUE_MAX) {
      return failing({EINVAL});
    }
    mapped = op.name.substr(op.name.find_first_not_of('/') == std::string::npos
                                ? op.name.size()
                                : op.name.find_first_not_of('/'));
    if (mapped.empty() || mapped.find('/') != std::string::npos) {
      return failing({EINVAL, ENOENT});
    }
    if (mapped.size() > glibc_name_max) {
      return failing({ENAMETOOLONG, EINVAL, ENOENT});
    }
  }
  expectation e;
  e.file = "sem." + mapped;
  for (const char *decoy : decoys) {
    if (e.file == decoy) {
      // Only a name passed through unchanged can be one: a directory.
      return failing({EISDIR, EEXIST, ENOENT, EACCES, EPERM});
    }
  }
  const bool exists = files.count(e.file) != 0;
  switch (op.kind) {
    case op_open:
    case op_unlink:
      e.ok = exists;
      break;
    case op_create:
      e.ok = true;
      break;
    case op_create_excl:
      e.ok = !exists;
      break;
  }
  if (!e.ok) {
    e.errors = {op.kind == op_create_excl ? EEXIST : ENOENT};
  }
  return e;
}

// --- Checks -----------------------------------------------------------------

std::string read_capture() {
  std::string out;
  char buf[4096];
  lseek(capture_fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(capture_fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  if (ftruncate(capture_fd, 0) != 0) {
    fail("cannot empty the capture of standard error");
  }
  lseek(capture_fd, 0, SEEK_SET);
  return out;
}

void check_decoys() {
  for (const char *decoy : decoys) {
    const std::string dir = std::string(shm) + "/" + decoy;
    if (entries(dir) != std::set<std::string>{victim}) {
      fail("something reached the decoy directory " + dir);
    }
  }
}

void check_shm(const std::map<std::string, unsigned> &files, const char *sandbox,
               const std::string &context) {
  std::set<std::string> want(std::begin(decoys), std::end(decoys));
  for (const auto &f : files) {
    want.insert(f.first);
  }
  const std::set<std::string> have = entries(shm);
  if (have == want) {
    return;
  }
  std::string what = context + ": /dev/shm holds";
  for (const auto &h : have) {
    what += " '" + printable(h) + "'";
  }
  what += ", expected";
  for (const auto &w : want) {
    what += " '" + printable(w) + "'";
  }
  if (sandbox != nullptr) {
    const std::string own = std::string("sem.snap.") + sandbox + ".";
    for (const auto &h : have) {
      if (want.count(h) == 0 && h.compare(0, own.size(), own) != 0) {
        what += " (outside the sandbox's names: '" + printable(h) + "')";
      }
    }
  }
  fail(what);
}

void check_watched() {
  for (const auto &dir : watched) {
    for (const auto &name : entries(dir)) {
      if (name.find("snap.") != std::string::npos || name.compare(0, 4, "sem.") == 0) {
        fail("a semaphore file escaped into " + dir + ": '" + printable(name) + "'");
      }
    }
  }
}

std::string describe(const operation &op) {
  static const char *const kinds[] = {"open", "create", "create-excl", "unlink"};
  char head[96];
  snprintf(head, sizeof head, "%s value=%u mode=%04o name=", kinds[op.kind], op.value,
           static_cast<unsigned>(op.mode));
  return head + (op.null_name ? std::string("(null)") : "'" + printable(op.name) + "'");
}

void run(const operation &op, const char *sandbox, bool debug,
         std::map<std::string, unsigned> &files) {
  const expectation want = expect(op, sandbox, files);
  if (want.skip) {
    return;
  }
  const char *name = op.null_name ? nullptr : op.name.c_str();
  const size_t fds_before = open_fds();
  const bool existed = files.count(want.file) != 0;

  fflush(stderr);
  dup2(capture_fd, STDERR_FILENO);
  errno = 0;
  sem_t *sem = SEM_FAILED;
  int rc = -1;
  switch (op.kind) {
    case op_open:
      sem = lib_sem_open(name, 0);
      break;
    case op_create:
      sem = lib_sem_open(name, O_CREAT, op.mode, op.value);
      break;
    case op_create_excl:
      sem = lib_sem_open(name, O_CREAT | O_EXCL, op.mode, op.value);
      break;
    case op_unlink:
      rc = lib_sem_unlink(name);
      break;
  }
  const int error = errno;
  fflush(stderr);
  dup2(report_fd, STDERR_FILENO);
  const std::string err = read_capture();

  const bool ok = op.kind == op_unlink ? rc == 0 : sem != SEM_FAILED;
  const std::string what = describe(op);
  if (ok != want.ok) {
    fail(what + (ok ? ": succeeded, expected to fail" : ": failed with " + error_name(error)));
  }
  if (!ok && want.errors.count(error) == 0) {
    fail(what + ": failed with unexpected " + error_name(error));
  }
  if (ok && op.kind != op_unlink) {
    int value = -1;
    sem_getvalue(sem, &value);
    const unsigned expected = existed ? files.at(want.file) : op.value;
    if (static_cast<unsigned>(value) != expected) {
      fail(what + ": semaphore count " + std::to_string(value) + ", expected " +
           std::to_string(expected));
    }
    sem_close(sem);
    if (!existed && sandbox != nullptr) {
      struct stat st {};
      const std::string path = std::string(shm) + "/" + want.file;
      if (stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != op.mode ||
          st.st_size != static_cast<off_t>(sizeof(sem_t))) {
        fail(what + ": semaphore file has the wrong mode or size");
      }
    }
    files.emplace(want.file, op.value);
  }
  if (ok && op.kind == op_unlink) {
    files.erase(want.file);
  }

  // With the debug switch the lines carry the names, whatever bytes they hold.
  const std::string truncated = "snprintf truncated\n";
  const std::string entry =
      op.kind == op_unlink ? "QUOLLEX: sem_unlink()\n" : "QUOLLEX: sem_open()\n";
  if (debug ? err.compare(0, entry.size(), entry) != 0 ||
                  (want.truncated && err.find(truncated) == std::string::npos)
            : err != (want.truncated ? truncated : std::string())) {
    fail(what + ": standard error was '" + printable(err) + "'");
  }
  if (open_fds() != fds_before) {
    fail(what + ": descriptors leaked");
  }
  check_shm(files, sandbox, what);
}

std::vector<std::string> split(const uint8_t *data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quollex::test::require_private_shm((*argv)[0]);
  ensure_preloaded(*argv);
  report_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(report_fd)));
  capture_fd = memfd_create("quollex-fuzz-stderr", MFD_CLOEXEC);
  if (report_fd < 0 || capture_fd < 0) {
    fail("cannot set up the capture of standard error");
  }
  confine(*argc, *argv);
  plant_decoys();
  instance_slot.clear();
  name_slot.clear();
  debug_slot.clear();
  atexit(check_watched);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t control = data[0];
  std::vector<std::string> fields = split(data + 1, size - 1);
  fields.resize(std::max<size_t>(fields.size(), 2));

  (control & 1) != 0 ? instance_slot.set(fields[0]) : instance_slot.clear();
  (control & 2) != 0 ? name_slot.set(fields[1]) : name_slot.clear();
  const bool debug = (control & 4) != 0;
  debug ? debug_slot.set("") : debug_slot.clear();
  const char *sandbox = (control & 1) != 0   ? instance_slot.buffer + strlen("SNAP_INSTANCE_NAME=")
                        : (control & 2) != 0 ? name_slot.buffer + strlen("SNAP_NAME=")
                                             : nullptr;

  static const unsigned values[] = {0, 1, SEM_VALUE_MAX, SEM_VALUE_MAX + 1U};
  static const mode_t modes[] = {0600, 0644, 0, 0777};
  std::map<std::string, unsigned> files;
  for (size_t i = 2; i < fields.size() && i < 2 + max_ops; ++i) {
    const std::string &field = fields[i];
    if (field.empty()) {
      continue;
    }
    const auto code = static_cast<uint8_t>(field[0]);
    const operation op{static_cast<op_kind>(code & 3), values[(code >> 2) & 3],
                       modes[(code >> 4) & 3], (code & 0x40) != 0, field.substr(1)};
    run(op, sandbox, debug, files);
  }

  // Back to an empty /dev/shm, decoys aside, for the next input.
  for (const auto &f : files) {
    unlink((std::string(shm) + "/" + f.first).c_str());
  }
  check_shm({}, nullptr, "after clean-up");
  check_decoys();
  instance_slot.clear();
  name_slot.clear();
  debug_slot.clear();
  if (++inputs % 4096 == 0) {
    check_watched();
  }
  return 0;
}
