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
// exceptions, no RTTI; it needs the C library alone, and is linked with it
// statically by default, so that no dynamic linker runs for it (and an
// inherited LD_PRELOAD never reaches it). Finding and checking the libraries
// and building their LD_PRELOAD is libraries.cpp's, shared with quollex-check.
#include "libraries.h"
#include "quollex-run-config.h"

#include <fcntl.h>
#include <link.h>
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

namespace launch = quollex::launch;
using launch::libraries;
using launch::library_count;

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
void find_libraries() {
  launch::line why;
  if (!launch::find_libraries(QUOLLEX_RUN_LIBRARY_RELDIR, "the launcher", &why)) {
    die(exit_library, why.c_str());
  }
}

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
    const int error = launch::examine(i);
    out << "  ";
    out.padded(libraries[i].name, 15);
    out.padded(error == 0 ? "present" : launch::missing(error) ? "missing" : "unreadable", 11);
    out << launch::library_path(i);
    if (error != 0 && !launch::missing(error)) {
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

// The libraries named in LIST (comma-separated), as a mask; OPTION names the
// option in messages.
launch::selection parse_names(const char *list, const char *option) {
  launch::selection mask = 0;
  launch::line bad;
  switch (launch::parse_names(list, &mask, &bad)) {
    case 0:
      return mask;
    case 1:
      usage_error(option, " needs a list of libraries");
    case 2:
      usage_error(option, ": an empty library name in '", bad.c_str(), "'");
    default: {
      launch::line known;
      launch::known_names(&known);
      usage_error("unknown library: ", bad.c_str(), " (known: ", known.c_str(), ")");
    }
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

// --- Statically linked programs -------------------------------------------------------
// A program without a dynamic loader ignores LD_PRELOAD: it takes the
// supervised road, quollex-load in front of it, where this build has one.

// The command's file, found as execvpe finds it (PATH searched for a name
// without a slash), in OUT; false when there is none to look at.
bool find_command(const char *command, char *out) {
  const std::size_t n = std::strlen(command);
  if (std::strchr(command, '/') != nullptr) {
    if (n >= PATH_MAX) {
      return false;
    }
    std::memcpy(out, command, n + 1);
    return true;
  }
  const char *path = std::getenv("PATH");
  if (path == nullptr) {
    path = "/bin:/usr/bin";
  }
  while (true) {
    const char *end = std::strchr(path, ':');
    const std::size_t dir_len =
        end != nullptr ? static_cast<std::size_t>(end - path) : std::strlen(path);
    if (dir_len + 1 + n < PATH_MAX) {
      std::size_t at = 0;
      if (dir_len == 0) {
        out[at++] = '.';
      } else {
        std::memcpy(out, path, dir_len);
        at = dir_len;
      }
      out[at++] = '/';
      std::memcpy(out + at, command, n + 1);
      if (access(out, X_OK) == 0) {
        return true;
      }
    }
    if (end == nullptr) {
      return false;
    }
    path = end + 1;
  }
}

// Whether PATH is an ELF executable of this machine without a dynamic loader.
bool static_program(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ElfW(Ehdr) header{};
  bool found = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
               std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
               header.e_ident[EI_CLASS] == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) &&
               (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
               header.e_phentsize == sizeof(ElfW(Phdr)) && header.e_phnum > 0;
  bool loadable = false;
  for (unsigned i = 0; found && i < header.e_phnum; ++i) {
    ElfW(Phdr) h{};
    found = pread(fd, &h, sizeof h, static_cast<off_t>(header.e_phoff + i * sizeof h)) ==
                static_cast<ssize_t>(sizeof h) &&
            h.p_type != PT_INTERP;
    loadable = loadable || h.p_type == PT_LOAD;
  }
  close(fd);
  return found && loadable;
}

// Runs the static program at PATH (the command ARGV[0]) through the loader,
// or says that this build cannot supervise it and runs it as it is.
void take_supervised_road(const char *path, char **argv, char **env) {
  const bool debug = std::getenv("QUOLLEX_DEBUG") != nullptr;
  if (QUOLLEX_RUN_LOADER[0] == '\0' || library_count == 0) {
    Out err(STDERR_FILENO);
    err << prog << ": " << argv[0]
        << " is statically linked: on this machine it is not supervised (quollex-load is built "
           "for x86_64 only), and its files in /dev/shm keep their own names\n";
    return;
  }
  char loader[PATH_MAX];
  const char *library = launch::library_path(0);
  const char *slash = std::strrchr(library, '/');
  const std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - library) : 0;
  const std::size_t name_len = std::strlen(QUOLLEX_RUN_LOADER);
  if (dir_len + 1 + name_len >= PATH_MAX) {
    die(exit_cannot_run, "the supervisor's path is too long");
  }
  std::memcpy(loader, library, dir_len);
  loader[dir_len] = '/';
  std::memcpy(loader + dir_len + 1, QUOLLEX_RUN_LOADER, name_len + 1);
  if (debug) {
    Out err(STDERR_FILENO);
    err << prog << ": " << path << " has no dynamic loader: supervised road, through " << loader
        << '\n';
  }
  std::size_t argc = 0;
  while (argv[argc] != nullptr) {
    ++argc;
  }
  char **args = static_cast<char **>(std::malloc((argc + 4) * sizeof(char *)));
  if (args == nullptr) {
    die(exit_cannot_run, "out of memory");
  }
  std::size_t n = 0;
  args[n++] = loader;
  args[n++] = const_cast<char *>("--argv0");
  args[n++] = argv[0];
  args[n++] = const_cast<char *>(path);
  for (std::size_t i = 1; i < argc; ++i) {
    args[n++] = argv[i];
  }
  args[n] = nullptr;
  execve(loader, args, env);
  die(exit_cannot_run, "cannot run the supervisor ", loader, ": ", std::strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
  launch::selection only = 0;
  launch::selection without = 0;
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
  const std::uint32_t selected = (only != 0 ? only : launch::all_libraries()) & ~without;
  if (selected == 0) {
    usage_error(library_count == 0 ? "this build has no library to preload"
                                   : "--only and --without leave no library to preload");
  }

  find_libraries();
  for (int i = 0; i < library_count; ++i) {
    launch::line why;
    if ((selected & (launch::selection{1} << i)) != 0 &&
        launch::refusal(i, launch::examine(i), "the launcher", &why)) {
      die(exit_library, why.c_str());
    }
  }

  bool failed = false;
  char *preload = launch::preload_entry(selected, last_preload(), &failed);
  if (failed) {
    die(exit_cannot_run, "out of memory");
  }
  char **env = build_environment(preload);
  const char *command = argv[arg];
  char found[PATH_MAX];
  if (find_command(command, found) && static_program(found)) {
    take_supervised_road(found, argv + arg, env);
  }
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
