// quollex-run: runs a command with the quollex libraries preloaded.
//
// Made to sit in a snap's command-chain, but works anywhere: the libraries are
// found relative to the launcher's own executable (/proc/self/exe, so symbolic
// links to it are resolved), so the installed tree can be moved as a whole.
//
// The command gets the launcher's environment exactly as it came, entry for
// entry and byte for byte, in the same order, with one exception: LD_PRELOAD,
// which holds the chosen libraries first and then what was inherited, less
// every earlier copy of a quollex library (recognised by its file, not by its
// spelling). Then the launcher becomes the command (execvpe), so the command
// keeps the process, its exit status and its signals.
//
// Like the preload libraries it is linked by the C driver: no libstdc++, no
// exceptions, no RTTI; it needs the C library alone.
#include "quollex-run-config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *prog = "quollex-run";

struct Library {
  const char *name;
  const char *file;
};
// The libraries this build makes, in the order they go into LD_PRELOAD.
constexpr Library libraries[] = {QUOLLEX_RUN_LIBRARIES};
constexpr int library_count = sizeof(libraries) / sizeof(libraries[0]);
static_assert(library_count <= 32, "the selection is a 32-bit mask");
constexpr std::uint32_t all_libraries =
    library_count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << library_count) - 1;

constexpr int exit_library = 1;
constexpr int exit_usage = 2;
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;

// --- Output --------------------------------------------------------------------
// A small buffer written with write(2): no stdio, no locale.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;
  ~Out() { flush(); }

  Out &operator<<(const char *text) {
    while (*text != '\0') {
      put(*text++);
    }
    return *this;
  }
  Out &operator<<(char c) {
    put(c);
    return *this;
  }
  // Pads TEXT with blanks to WIDTH columns.
  Out &padded(const char *text, std::size_t width) {
    *this << text;
    for (std::size_t n = std::strlen(text); n < width; ++n) {
      put(' ');
    }
    return *this;
  }
  void flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = write(fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;  // a closed or broken stream loses the text, nothing else
      }
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

 private:
  void put(char c) {
    if (used_ == sizeof(buffer_)) {
      flush();
    }
    buffer_[used_++] = c;
  }
  int fd_;
  std::size_t used_ = 0;
  char buffer_[4096] = {};
};

// Writes "quollex-run: " and the parts as one line on standard error, and
// exits with STATUS (a wrong command line also gets a pointer to --help).
[[noreturn]] void die(int status, const char *a, const char *b = "", const char *c = "",
                      const char *d = "", const char *e = "", const char *f = "") {
  {
    Out err(STDERR_FILENO);
    err << prog << ": " << a << b << c << d << e << f << '\n';
    if (status == exit_usage) {
      err << "Try '" << prog << " --help'.\n";
    }
  }
  _exit(status);
}

[[noreturn]] void usage_error(const char *a, const char *b = "", const char *c = "",
                              const char *d = "", const char *e = "") {
  die(exit_usage, a, b, c, d, e);
}

// --- Where the libraries are -------------------------------------------------------
// Each library's path, built once: the launcher's directory joined with the
// installed relative path, ".." taken off the resolved directory.
char library_path[library_count > 0 ? library_count : 1][PATH_MAX];

// Appends the relative path REL to the absolute, resolved directory DIR (of
// length LEN, no trailing slash) in place; false if it does not fit.
bool join(char *dir, std::size_t &len, const char *rel) {
  while (*rel != '\0') {
    const char *end = std::strchr(rel, '/');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - rel) : std::strlen(rel);
    if (n == 0 || (n == 1 && rel[0] == '.')) {
      // nothing: an empty component or "."
    } else if (n == 2 && rel[0] == '.' && rel[1] == '.') {
      while (len > 0 && dir[len - 1] != '/') {
        --len;
      }
      if (len > 0) {
        --len;  // the slash itself; the root stays ""
      }
    } else {
      if (len + 1 + n >= PATH_MAX) {
        return false;
      }
      dir[len++] = '/';
      std::memcpy(dir + len, rel, n);
      len += n;
    }
    rel += n;
    if (*rel == '/') {
      ++rel;
    }
  }
  dir[len] = '\0';
  return true;
}

void find_libraries() {
  char dir[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", dir, sizeof(dir) - 1);
  if (n <= 0) {
    die(exit_library, "cannot tell where the launcher is (/proc/self/exe): ",
        std::strerror(n < 0 ? errno : ENOENT));
  }
  auto len = static_cast<std::size_t>(n);
  while (len > 0 && dir[len - 1] != '/') {
    --len;
  }
  if (len > 0) {
    --len;
  }
  dir[len] = '\0';
  if (!join(dir, len, QUOLLEX_RUN_LIBRARY_RELDIR)) {
    die(exit_library, "the libraries' directory is too long a path");
  }
  for (int i = 0; i < library_count; ++i) {
    const std::size_t file_len = std::strlen(libraries[i].file);
    if (len + 1 + file_len >= PATH_MAX) {
      die(exit_library, "the path of the quollex library ", libraries[i].name, " is too long");
    }
    std::memcpy(library_path[i], dir, len);
    library_path[i][len] = '/';
    std::memcpy(library_path[i] + len + 1, libraries[i].file, file_len + 1);
  }
}

// What became of looking at one library: 0 when it is there and readable
// (IDENTITY filled in), else the errno of the failing step (EISDIR and the
// like for a file that is not a regular one).
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};
Identity identity[library_count > 0 ? library_count : 1];

// Opens the library as the dynamic linker will: for reading.
int examine(int i) {
  const int fd = open(library_path[i], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  struct stat st {};
  int result = 0;
  if (fstat(fd, &st) != 0) {
    result = errno;
  } else if (S_ISDIR(st.st_mode)) {
    result = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    result = EINVAL;
  } else {
    identity[i].dev = st.st_dev;
    identity[i].ino = st.st_ino;
    identity[i].known = true;
  }
  close(fd);
  return result;
}

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// --- Command line -------------------------------------------------------------------
void usage() {
  Out out(STDOUT_FILENO);
  out << "Usage: " << prog
      << " [--only NAME[,NAME...]] [--without NAME[,NAME...]] [--] COMMAND [ARG]...\n"
         "       "
      << prog
      << " --help | --version\n"
         "\n"
         "Runs COMMAND with the quollex libraries prepended to LD_PRELOAD. Inside a snap\n"
         "(SNAP_INSTANCE_NAME or SNAP_NAME set) every POSIX named semaphore, every POSIX\n"
         "shared-memory object and every file the command makes in /dev/shm is kept\n"
         "under \"snap.<sandbox>.<name>\", a name the snap's confinement allows. An\n"
         "existing LD_PRELOAD is kept after the libraries; the rest of the environment\n"
         "reaches COMMAND unchanged.\n"
         "\n"
         "Options:\n"
         "  --only NAMES     preload only these libraries\n"
         "  --without NAMES  preload all libraries but these\n"
         "  -h, --help       show this help and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "Libraries (NAMES is a comma-separated list of these), in LD_PRELOAD order:\n";
  for (int i = 0; i < library_count; ++i) {
    const int error = examine(i);
    out << "  ";
    out.padded(libraries[i].name, 15);
    out.padded(error == 0 ? "present" : missing(error) ? "missing" : "unreadable", 11);
    out << library_path[i];
    if (error != 0 && !missing(error)) {
      out << " (" << std::strerror(error) << ')';
    }
    out << '\n';
  }
  out << "\n"
         "Environment:\n"
         "  QUOLLEX_DEBUG     when set (to anything), the libraries report each call on\n"
         "                    standard error\n"
         "  QUOLLEX_SHM_KEEP  colon-separated patterns of /dev/shm names that are shared\n"
         "                    on purpose (the snap's shared-memory interface) and are\n"
         "                    not mapped\n"
         "\n"
         "Exit status: COMMAND's own; 1 when a library is missing or unreadable, 2 for a\n"
         "wrong command line, 126 when COMMAND cannot be run, 127 when it is not found.\n";
}

void known_names(char *buffer, std::size_t size) {
  std::size_t len = 0;
  for (int i = 0; i < library_count; ++i) {
    const char *sep = i == 0 ? "" : ", ";
    for (const char *p = sep; *p != '\0' && len + 1 < size; ++p) {
      buffer[len++] = *p;
    }
    for (const char *p = libraries[i].name; *p != '\0' && len + 1 < size; ++p) {
      buffer[len++] = *p;
    }
  }
  buffer[len] = '\0';
}

// The libraries named in LIST (comma-separated), as a mask; OPTION names the
// option in messages.
std::uint32_t parse_names(const char *list, const char *option) {
  std::uint32_t mask = 0;
  const char *p = list;
  for (;;) {
    const char *end = std::strchr(p, ',');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n == 0) {
      if (*list == '\0') {
        usage_error(option, " needs a list of libraries");
      }
      usage_error(option, ": an empty library name in '", list, "'");
    }
    int found = -1;
    for (int i = 0; i < library_count; ++i) {
      if (std::strlen(libraries[i].name) == n && std::memcmp(libraries[i].name, p, n) == 0) {
        found = i;
      }
    }
    if (found < 0) {
      char name[256];
      const std::size_t keep = n < sizeof(name) - 1 ? n : sizeof(name) - 1;
      std::memcpy(name, p, keep);
      name[keep] = '\0';
      char known[256];
      known_names(known, sizeof(known));
      usage_error("unknown library: ", name, " (known: ", known, ")");
    }
    mask |= std::uint32_t{1} << found;
    if (end == nullptr) {
      return mask;
    }
    p = end + 1;
  }
}

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Whether A is OPTION, or OPTION=VALUE (VALUE then points past the '=').
bool is_option(const char *a, const char *option, const char *&value) {
  const std::size_t n = std::strlen(option);
  if (std::strncmp(a, option, n) != 0 || (a[n] != '\0' && a[n] != '=')) {
    return false;
  }
  value = a[n] == '=' ? a + n + 1 : nullptr;
  return true;
}

// --- LD_PRELOAD -----------------------------------------------------------------------
constexpr char preload_prefix[] = "LD_PRELOAD=";
constexpr std::size_t preload_prefix_len = sizeof(preload_prefix) - 1;

// Whether ENTRY (of length N, a path with a slash) is one of the quollex
// libraries, by the file it names: any spelling of the same file counts.
bool is_ours(const char *entry, std::size_t n) {
  char path[PATH_MAX];
  if (n >= sizeof(path)) {
    return false;
  }
  std::memcpy(path, entry, n);
  path[n] = '\0';
  struct stat st {};
  if (stat(path, &st) != 0) {
    return false;
  }
  for (int i = 0; i < library_count; ++i) {
    if (!identity[i].known) {
      struct stat lib {};
      if (stat(library_path[i], &lib) != 0) {
        continue;
      }
      identity[i].dev = lib.st_dev;
      identity[i].ino = lib.st_ino;
      identity[i].known = true;
    }
    if (identity[i].dev == st.st_dev && identity[i].ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// The new "LD_PRELOAD=..." entry, or null when the list is empty. INHERITED
// is the value the dynamic linker used for the launcher itself (the last
// definition), or null.
char *build_preload(std::uint32_t selected, const char *inherited) {
  std::size_t size = preload_prefix_len + 1 + (inherited != nullptr ? std::strlen(inherited) : 0);
  for (const char *path : library_path) {
    size += std::strlen(path) + 1;
  }
  char *result = static_cast<char *>(std::malloc(size));
  if (result == nullptr) {
    die(exit_cannot_run, "out of memory");
  }
  std::memcpy(result, preload_prefix, preload_prefix_len);
  std::size_t len = preload_prefix_len;
  auto add = [&](const char *entry, std::size_t n) {
    if (len > preload_prefix_len) {
      result[len++] = ':';
    }
    std::memcpy(result + len, entry, n);
    len += n;
  };
  for (int i = 0; i < library_count; ++i) {
    if ((selected & (std::uint32_t{1} << i)) != 0) {
      add(library_path[i], std::strlen(library_path[i]));
    }
  }
  // The dynamic linker splits the list at colons and spaces alike and skips
  // empty entries; a name without a slash is looked up in the library path
  // and is never one of ours.
  const char *p = inherited != nullptr ? inherited : "";
  while (*p != '\0') {
    const std::size_t n = std::strcspn(p, ": ");
    if (n > 0 && !(std::memchr(p, '/', n) != nullptr && is_ours(p, n))) {
      add(p, n);
    }
    p += n;
    if (*p != '\0') {
      ++p;
    }
  }
  result[len] = '\0';
  if (len == preload_prefix_len) {
    std::free(result);
    return nullptr;
  }
  return result;
}

// The command's environment: the launcher's own, entry for entry, with the
// first LD_PRELOAD definition replaced by PRELOAD (or by nothing) and any
// further ones left out; PRELOAD goes last when there was none.
char **build_environment(char *preload) {
  std::size_t count = 0;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    ++count;
  }
  char **result = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
  if (result == nullptr) {
    die(exit_cannot_run, "out of memory");
  }
  std::size_t n = 0;
  bool placed = false;
  for (std::size_t i = 0; i < count; ++i) {
    char *entry = environ[i];
    if (starts_with(entry, preload_prefix)) {
      if (!placed && preload != nullptr) {
        result[n++] = preload;
      }
      placed = true;
      continue;
    }
    result[n++] = entry;
  }
  if (!placed && preload != nullptr) {
    result[n++] = preload;
  }
  result[n] = nullptr;
  return result;
}

const char *last_preload() {
  const char *value = nullptr;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    if (starts_with(*e, preload_prefix)) {
      value = *e + preload_prefix_len;
    }
  }
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  std::uint32_t only = 0;
  std::uint32_t without = 0;
  int arg = 1;
  for (; arg < argc; ++arg) {
    const char *a = argv[arg];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      find_libraries();
      usage();
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      Out out(STDOUT_FILENO);
      out << prog << ' ' << QUOLLEX_RUN_VERSION << '\n';
      return 0;
    }
    const char *list = nullptr;
    const bool is_only = is_option(a, "--only", list);
    if (is_only || is_option(a, "--without", list)) {
      const char *option = is_only ? "--only" : "--without";
      if (list == nullptr) {
        if (arg + 1 == argc) {
          usage_error(option, " needs a list of libraries");
        }
        list = argv[++arg];
      }
      (is_only ? only : without) |= parse_names(list, option);
      continue;
    }
    if (std::strcmp(a, "--") == 0) {
      ++arg;
      break;
    }
    if (a[0] == '-' && a[1] != '\0') {
      usage_error("unknown option: ", a);
    }
    break;
  }
  if (arg >= argc) {
    usage_error("no command given");
  }
  const std::uint32_t selected = (only != 0 ? only : all_libraries) & ~without;
  if (selected == 0) {
    usage_error(library_count == 0 ? "this build has no library to preload"
                                   : "--only and --without leave no library to preload");
  }

  find_libraries();
  for (int i = 0; i < library_count; ++i) {
    if ((selected & (std::uint32_t{1} << i)) == 0) {
      continue;
    }
    const char *path = library_path[i];
    if (std::strpbrk(path, ": ") != nullptr) {
      die(exit_library, "the library path ", path,
          " contains a space or a colon, which LD_PRELOAD cannot carry; install it elsewhere");
    }
    const int error = examine(i);
    if (missing(error)) {
      die(exit_library, "cannot find the quollex library ", libraries[i].name, " at ", path,
          " (the launcher and the libraries must be installed together)");
    }
    if (error != 0) {
      die(exit_library, "cannot read the quollex library ", libraries[i].name, " at ", path, ": ",
          std::strerror(error));
    }
  }

  char **env = build_environment(build_preload(selected, last_preload()));
  const char *command = argv[arg];
  execvpe(command, argv + arg, env);
  const int error = errno;
  if (error == ENOENT) {
    die(exit_not_found, "command not found: ", command);
  }
  int shown = error;
  struct stat st {};
  if (error == EACCES && std::strchr(command, '/') != nullptr && stat(command, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    shown = EISDIR;
  }
  die(exit_cannot_run, "cannot run ", command, ": ", std::strerror(shown));
}
