// quollex-check: which /dev/shm names would a snap refuse a command?
//
//   quollex-check [--instance NAME] [--links allowed|denied]
//                 [--only NAMES | --without NAMES] [--enforce] [--report FILE]
//                 [--calls] [--format text|json] [--] COMMAND [ARG]...
//
// Runs COMMAND with the quollex libraries preloaded as quollex-run preloads
// them (every registered library; --only and --without choose among
// them), under the /dev/shm rules of the snap instance the environment names
// (SNAP_INSTANCE_NAME, else SNAP_NAME) or --instance names, judged by the
// supervisor testbox --snap-rules uses, on the command and on every process
// and thread it starts. When the last of them has ended it reports every name
// in /dev/shm they tried: the call, allowed or refused, and for a refused one
// what would keep it in the snap's names; then a summary: the refused names
// grouped by what makes them, what keeps each group, and the lines a
// snapcraft.yaml needs.
//
// Reporting only (the default), every call goes on as it would unsupervised,
// in the real /dev/shm; the supervisor looks (resolves the names, as the
// kernel does) and never changes a file. --enforce gives the command a
// private, empty /dev/shm (as root, or in an unprivileged user namespace) and
// fails the refused calls as the snap would.
//
// Exit status: the command's; 99 when any call was refused (a refusal the
// libraries answer by design aside); 2 for a usage error; 125 when the
// command cannot be supervised or a library cannot be preloaded; 126 when the
// command is found but cannot be run; 127 when it is not found.

#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libraries.h"
#include "quollex-check-build.h"
#include "supervisor.h"

namespace {

namespace launch = quollex::launch;

const char prog[] = "quollex-check";
constexpr int exit_refused = 99;
constexpr int exit_usage = 2;
constexpr int exit_unavailable = 125;
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;

using strings = std::vector<std::string>;

[[noreturn]] void usage_error(const std::string &why) {
  fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, why.c_str(), prog);
  exit(exit_usage);
}

[[noreturn]] void die(int status, const std::string &why) {
  fprintf(stderr, "%s: %s\n", prog, why.c_str());
  exit(status);
}

std::string real_path(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string dirname_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string basename_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

strings split(const std::string &text, char sep) {
  strings out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      return out;
    }
    start = end + 1;
  }
}

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- The libraries, found and checked as the launcher finds and checks them

// Run from the build tree, the libraries are where the build made them.
const char *const build_paths[] = {QUOLLEX_CHECK_BUILD_LIBRARIES};

bool from_build_tree() {
  const std::string self = real_path("/proc/self/exe");
  return !self.empty() && dirname_of(self) == real_path(QUOLLEX_CHECK_BUILD_DIR);
}

launch::selection library_option(const std::string &option, const char *list) {
  launch::selection chosen = 0;
  launch::line bad;
  switch (launch::parse_names(list, &chosen, &bad)) {
    case 0:
      return chosen;
    case 1:
      usage_error(option + " needs a list of libraries");
    case 2:
      usage_error(option + ": an empty library name in '" + bad.c_str() + "'");
    default: {
      launch::line known;
      launch::known_names(&known);
      usage_error(std::string("unknown library: ") + bad.c_str() + " (known: " + known.c_str() +
                  ")");
    }
  }
}

// ---- The snap instance, as snapd allows it: a snap name (2 to 40
// characters: lowercase letters, digits and hyphens, at least one letter, no
// hyphen first, last or next to another), then optionally '_' and an
// instance key of 1 to 10 lowercase letters and digits.

bool valid_snap_name(const std::string &name) {
  if (name.size() < 2 || name.size() > 40 || name.front() == '-' || name.back() == '-' ||
      name.find("--") != std::string::npos) {
    return false;
  }
  bool letter = false;
  for (const char c : name) {
    if (c >= 'a' && c <= 'z') {
      letter = true;
    } else if ((c < '0' || c > '9') && c != '-') {
      return false;
    }
  }
  return letter;
}

bool valid_instance_name(const std::string &name) {
  const size_t underscore = name.find('_');
  if (underscore == std::string::npos) {
    return valid_snap_name(name);
  }
  const std::string key = name.substr(underscore + 1);
  return valid_snap_name(name.substr(0, underscore)) && !key.empty() && key.size() <= 10 &&
         std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// ---- The command, found as execvp finds it

// 0 when COMMAND can be run; else the exit status the launcher would give
// (126 found but not runnable, 127 not found), and why.
int find_command(const std::string &command, std::string *why) {
  auto runnable = [](const std::string &path, int *error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      *error = errno;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *error = EISDIR;
      return false;
    }
    if (access(path.c_str(), X_OK) != 0) {
      *error = errno;
      return false;
    }
    return true;
  };
  int error = 0;
  if (command.find('/') != std::string::npos) {
    if (runnable(command, &error)) {
      return 0;
    }
    if (error != ENOENT && error != ENOTDIR) {
      *why = "cannot run " + command + ": " + strerror(error);
      return exit_cannot_run;
    }
  } else if (!command.empty()) {
    // A file found but not runnable is remembered and the search goes on.
    const char *path = getenv("PATH");
    bool unrunnable = false;
    for (const auto &dir : split(path != nullptr ? path : "/bin:/usr/bin", ':')) {
      if (runnable((dir.empty() ? "." : dir) + "/" + command, &error)) {
        return 0;
      }
      unrunnable = unrunnable || error == EACCES || error == EISDIR;
    }
    if (unrunnable) {
      *why = "cannot run " + command + ": " + strerror(EACCES);
      return exit_cannot_run;
    }
  }
  *why = "command not found: " + command;
  return exit_not_found;
}

// Whether FILE is an ELF program without an interpreter: statically linked,
// so that no library can be preloaded into it.
template <typename Ehdr, typename Phdr>
bool without_interpreter(int fd) {
  Ehdr eh{};
  if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) || eh.e_phentsize != sizeof(Phdr)) {
    return false;
  }
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph{};
    const auto at = static_cast<off_t>(eh.e_phoff + i * sizeof(Phdr));
    if (pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) {
      return false;
    }
    if (ph.p_type == PT_INTERP) {
      return false;
    }
  }
  return true;
}

bool statically_linked(const std::string &file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  unsigned char ident[EI_NIDENT] = {};
  bool result = false;
  if (pread(fd, ident, sizeof ident, 0) == static_cast<ssize_t>(sizeof ident) &&
      memcmp(ident, ELFMAG, SELFMAG) == 0) {
    result = ident[EI_CLASS] == ELFCLASS64 ? without_interpreter<Elf64_Ehdr, Elf64_Phdr>(fd)
                                           : without_interpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
  }
  close(fd);
  return result;
}

// ---- What was tried

enum class verdict {
  allowed,
  refused,    // by the confinement: the snap's AppArmor profile denies it
  by_design,  // refused, and answered by the libraries as they are made to
  // On a name outside the rules, but failing before the confinement is asked,
  // with the error the kernel gives unconfined too (ENOENT for a missing
  // file, EEXIST, ...): the snap logs no denial for it.
  failed,
};

struct entry {
  verdict what = verdict::allowed;
  std::string call;
  std::string path;
  std::string path2;
  std::string text;  // the path as the program gave it
  bool path_refused = false;
  bool path2_refused = false;
  int error = 0;
  uint64_t flags = 0;
  unsigned long count = 0;
  std::string program;  // the name of the first thread that made it
  bool static_program = false;
};

struct settings {
  std::string shm;  // /dev/shm as the supervisor resolves it
  std::string instance;
  bool links_allowed = true;
  strings loaded;  // the libraries the command ran with
  strings keep;    // QUOLLEX_SHM_KEEP's patterns
};

bool listed(const strings &names, const std::string &name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string &n) { return n == name; });
}

// The name directly in /dev/shm that a path lies in.
std::string top_name(const settings &ctx, const std::string &path) {
  if (path.compare(0, ctx.shm.size() + 1, ctx.shm + "/") != 0) {
    return "";
  }
  const std::string rest = path.substr(ctx.shm.size() + 1);
  return rest.substr(0, rest.find('/'));
}

bool is_link(const std::string &call) { return call == "link" || call == "linkat"; }

class recorder {
 public:
  explicit recorder(const settings &ctx) : ctx_(ctx) {}

  void note(const supervisor::judged_call &c) {
    // The confinement's own answer is EACCES; any other error the call gets
    // in the snap is the kernel's, found before the profile is consulted.
    verdict what = !c.refused          ? verdict::allowed
                   : c.error == EACCES ? verdict::refused
                                       : verdict::failed;
    if (what == verdict::failed && c.path == ctx_.shm && c.path2.empty()) {
      return;  // /dev/shm itself, which exists (mkdir -p): no name is tried
    }
    // Older snapd refuses the hard link that puts a new semaphore in place;
    // the semaphores library then renames its file there instead.
    if (what == verdict::refused && !ctx_.links_allowed && is_link(c.call) && !c.path_refused &&
        c.path2_refused &&
        starts_with(top_name(ctx_, c.path2), "sem.snap." + ctx_.instance + ".")) {
      what = verdict::by_design;
    }
    const std::string key = std::to_string(static_cast<int>(what)) + " " + c.call + " " + c.path +
                            " " + c.path2 + " " + c.text;
    auto found = index_.find(key);
    if (found == index_.end()) {
      entry e;
      e.what = what;
      e.call = c.call;
      e.path = c.path;
      e.path2 = c.path2;
      e.text = c.text;
      e.path_refused = c.path_refused;
      e.path2_refused = c.path2_refused;
      e.error = c.error;
      e.flags = c.flags;
      e.program = c.program;
      // Looked at once per refused call, while the process most likely runs.
      e.static_program =
          what == verdict::refused && statically_linked("/proc/" + std::to_string(c.pid) + "/exe");
      found = index_.emplace(key, entries_.size()).first;
      entries_.push_back(std::move(e));
    }
    ++entries_[found->second].count;
  }
  const std::vector<entry> &entries() const { return entries_; }

 private:
  const settings &ctx_;
  std::map<std::string, size_t> index_;
  std::vector<entry> entries_;
};

// ---- What would have kept a refused name in the snap's names

std::string advice(const settings &ctx, const entry &e, const std::string &path, bool second) {
  const std::string top = top_name(ctx, path);
  for (const auto &pattern : ctx.keep) {
    if (!pattern.empty() && fnmatch(pattern.c_str(), top.c_str(), 0) == 0) {
      return "the snap's shared-memory interface: the name matches QUOLLEX_SHM_KEEP "
             "(shared on purpose, never mapped)";
    }
  }
  if (top.empty()) {
    return "no library: /dev/shm itself is outside every snap's names";
  }
  std::string past;
  if (e.static_program) {
    past =
        "the snap's shared-memory interface: no library maps this call (made by a statically "
        "linked program, which no library can be preloaded into)";
  } else if (!second && !e.text.empty() && e.text[0] != '/') {
    past = "the snap's shared-memory interface: no library maps this call (the relative path " +
           e.text +
           " from a working directory or a descriptor other than /dev/shm itself, which the "
           "files library does not map)";
  } else {
    past =
        "the snap's shared-memory interface: no library maps this call "
        "(made past the C library's functions)";
  }
  if (top.compare(0, 4, "sem.") == 0) {
    return listed(ctx.loaded, "semaphores") ? past : "the semaphores library";
  }
  // The C library's shm_open and shm_unlink open with O_NOFOLLOW|O_CLOEXEC,
  // and unlink; a program's own calls may look the same.
  const bool open_call = e.call.compare(0, 4, "open") == 0;
  const bool shm_shaped =
      !second && (e.call == "unlink" ||
                  (open_call && (e.flags & O_NOFOLLOW) != 0 && (e.flags & O_CLOEXEC) != 0 &&
                   path.find('/', ctx.shm.size() + 1) == std::string::npos));
  const bool shm_missing = shm_shaped && !listed(ctx.loaded, "shared-memory");
  const bool files_missing = !listed(ctx.loaded, "files");
  if (shm_missing && files_missing) {
    return "the shared-memory library (for shm_open) or the files library";
  }
  if (shm_missing) {
    return "the shared-memory library";
  }
  if (files_missing) {
    return "the files library";
  }
  return past;
}

// ---- The summary: refused names grouped by what makes them

struct group {
  std::string pattern;
  std::string maker;
  std::string keeper;
  std::set<std::string> names;
  std::set<std::string> programs;
  bool fixed = false;  // a pattern of a known maker's, not one made of a name
};

bool all_of_class(const std::string &s, size_t from, size_t n, bool (*ok)(char)) {
  return s.size() >= from + n && std::all_of(s.begin() + static_cast<long>(from),
                                             s.begin() + static_cast<long>(from + n), ok);
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A name with its random parts (runs of 8 or more hexadecimal digits, of 2
// or more decimal digits, a temporary file's 6-character suffix) as '*'.
std::string generic_pattern(const std::string &name) {
  std::string out;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string body = name;
  std::string tail;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.size() - dot == 7 && all_of_class(name, dot + 1, 6, alnum)) {
    body = name.substr(0, dot);
    tail = ".??????";
  }
  for (size_t i = 0; i < body.size();) {
    size_t j = i;
    while (j < body.size() && hex(body[j])) {
      ++j;
    }
    size_t k = i;
    while (k < body.size() && digit(body[k])) {
      ++k;
    }
    if (j - i >= 8 || k - i >= 2) {
      out += '*';
      i = std::max(j - i >= 8 ? j : i, k - i >= 2 ? k : i);
    } else {
      out += body[i++];
    }
  }
  return out + tail;
}

// The pattern of a refused name and what makes such names.
// True for a known maker's pattern.
bool classify(const settings &ctx, const entry &e, const std::string &path, std::string *pattern,
              std::string *maker) {
  const std::string top = top_name(ctx, path);
  bool fixed = true;
  if (top.empty()) {
    *pattern = ctx.shm;
    *maker = "/dev/shm itself";
  } else if (top.size() == 10 && starts_with(top, "sem.") && all_of_class(top, 4, 6, alnum)) {
    *pattern = "sem.??????";
    *maker =
        "the C library's temporary semaphore files (sem_open builds each new semaphore in one)";
  } else if (starts_with(top, "sem.mp-")) {
    *pattern = "sem.mp-*";
    *maker = "Python's multiprocessing semaphores (Lock, Queue, Pool, ...)";
  } else if (starts_with(top, "psm_")) {
    *pattern = "psm_*";
    *maker = "Python's multiprocessing.shared_memory blocks";
  } else if (starts_with(top, "pym-")) {
    *pattern = "pym-*";
    *maker = "Python's multiprocessing heap arenas (Value, Array)";
  } else if (starts_with(top, "sem.")) {
    *pattern = generic_pattern(top);
    *maker = "semaphores (sem_open)";
    fixed = false;
  } else {
    *pattern = generic_pattern(top);
    fixed = false;
    const bool shm_shaped = e.call.compare(0, 4, "open") == 0 && (e.flags & O_NOFOLLOW) != 0 &&
                            (e.flags & O_CLOEXEC) != 0 &&
                            path.find('/', ctx.shm.size() + 1) == std::string::npos;
    *maker = shm_shaped ? "shared-memory objects (shm_open) or files opened as it opens them"
                        : "files of the program's own";
  }
  return fixed;
}

struct summary {
  std::vector<group> groups;
  bool needs_launcher = false;  // a library keeps some of them
  strings keep;                 // QUOLLEX_SHM_KEEP's patterns that matched
  bool past = false;            // some no library keeps
  std::string app;
};

summary summarise(const settings &ctx, const std::vector<entry> &entries,
                  const std::string &command) {
  summary sum;
  sum.app = basename_of(command);
  std::map<std::string, size_t> index;
  for (const auto &e : entries) {
    if (e.what != verdict::refused) {
      continue;
    }
    for (const bool second : {false, true}) {
      const std::string &path = second ? e.path2 : e.path;
      if (!(second ? e.path2_refused : e.path_refused) || path.empty()) {
        continue;
      }
      group g;
      g.fixed = classify(ctx, e, path, &g.pattern, &g.maker);
      g.keeper = advice(ctx, e, path, second);
      // What makes a group's names and what keeps them are told by the
      // first call on them, the one that makes them as a rule.
      auto found = index.find(g.pattern);
      if (found == index.end()) {
        found = index.emplace(g.pattern, sum.groups.size()).first;
        sum.groups.push_back(g);
      }
      sum.groups[found->second].names.insert(top_name(ctx, path).empty() ? path
                                                                         : top_name(ctx, path));
      sum.groups[found->second].programs.insert(e.program);
      if (g.keeper.compare(0, 4, "the ") == 0 && g.keeper.find(" library") != std::string::npos &&
          g.keeper.compare(0, 11, "the snap's ") != 0) {
        sum.needs_launcher = true;
      } else if (g.keeper.find("QUOLLEX_SHM_KEEP") != std::string::npos) {
        const std::string top = top_name(ctx, path);
        for (const auto &pattern : ctx.keep) {
          if (!pattern.empty() && fnmatch(pattern.c_str(), top.c_str(), 0) == 0 &&
              !listed(sum.keep, pattern)) {
            sum.keep.push_back(pattern);
          }
        }
      } else {
        sum.past = true;
      }
    }
  }
  // A pattern of a name stands for several; one name is given as it is.
  for (auto &g : sum.groups) {
    if (!g.fixed && g.names.size() == 1) {
      g.pattern = *g.names.begin();
    }
  }
  return sum;
}

// The lines of snapcraft.yaml that keep the groups.
strings snapcraft_lines(const settings &ctx, const summary &sum) {
  strings lines;
  if (sum.needs_launcher || !sum.keep.empty()) {
    lines.emplace_back("apps:");
    lines.push_back("  " + sum.app + ":");
    lines.emplace_back("    command-chain: [usr/bin/quollex-run]");
    if (!sum.keep.empty()) {
      std::string value;
      for (const auto &k : ctx.keep) {
        value += (value.empty() ? "" : ":") + k;
      }
      lines.emplace_back("    environment:");
      lines.push_back("      QUOLLEX_SHM_KEEP: '" + value + "'");
      std::string names;
      for (const auto &k : sum.keep) {
        names += (names.empty() ? "" : ", ") + k;
      }
      lines.emplace_back("slots:");
      lines.emplace_back("  shared-names:");
      lines.emplace_back("    interface: shared-memory");
      lines.push_back("    write: [" + names + "]");
    }
  }
  return lines;
}

// ---- The report, as text

const char *verdict_word(verdict v) {
  switch (v) {
    case verdict::allowed:
      return "allowed";
    case verdict::refused:
      return "refused";
    case verdict::by_design:
      return "by design";
    case verdict::failed:
      return "failed";
  }
  return "";
}

struct outcome {
  unsigned long tried = 0;
  unsigned long refused = 0;
  unsigned long by_design = 0;
};

outcome count_names(const settings &ctx, const std::vector<entry> &entries) {
  std::map<std::string, bool> names;  // every name tried, and whether any call on it was refused
  outcome out;
  for (const auto &e : entries) {
    out.by_design += e.what == verdict::by_design ? e.count : 0;
    for (const auto *p : {&e.path, &e.path2}) {
      if (p->empty() || (top_name(ctx, *p).empty() && *p != ctx.shm)) {
        continue;  // the other name of a rename from outside /dev/shm
      }
      const bool refused_here =
          e.what == verdict::refused && (p == &e.path ? e.path_refused : e.path2_refused);
      names[*p] = names[*p] || refused_here;
    }
  }
  out.tried = names.size();
  for (const auto &n : names) {
    out.refused += n.second ? 1 : 0;
  }
  return out;
}

void print_text(FILE *out, const settings &ctx, const std::vector<entry> &entries,
                const summary &sum, const outcome &counts, bool enforce, bool calls,
                int command_status) {
  fprintf(out,
          "%s: /dev/shm under the rules of snap instance \"%s\" (hard links to sem.snap.%s.* %s), "
          "%s; libraries:",
          prog, ctx.instance.c_str(), ctx.instance.c_str(),
          ctx.links_allowed ? "allowed" : "refused",
          enforce ? "enforced in a private /dev/shm" : "reported only");
  for (const auto &l : ctx.loaded) {
    fprintf(out, " %s", l.c_str());
  }
  fprintf(out, "%s\n", ctx.loaded.empty() ? " none" : "");
  for (const auto &e : entries) {
    if (!calls) {
      break;
    }
    std::string line = std::string("  ") + verdict_word(e.what) + " " + e.call + " " + e.path;
    if (!e.path2.empty()) {
      line += " -> " + e.path2;
    }
    line += " (" + e.program;
    if (e.count > 1) {
      line += ", " + std::to_string(e.count) + " calls";
    }
    if (e.what != verdict::allowed) {
      line += std::string(", ") + strerrorname_np(e.error);
    }
    line += ")";
    if (e.what == verdict::failed) {
      for (const auto *p : {&e.path, &e.path2}) {
        if (p == &e.path ? e.path_refused : e.path2_refused) {
          line += "\n      " + *p +
                  " is outside the snap's names; the call fails as it would unconfined";
        }
      }
    }
    if (e.what == verdict::by_design) {
      line +=
          "\n      older snapd refuses this hard link; the semaphores library answers with a "
          "rename into place, as it is made to";
    }
    if (e.what == verdict::refused) {
      if (e.path_refused) {
        line += "\n      " + e.path + " would be kept by " + advice(ctx, e, e.path, false);
      }
      if (e.path2_refused) {
        line += "\n      " + e.path2 + " would be kept by " + advice(ctx, e, e.path2, true);
      }
    }
    fprintf(out, "%s\n", line.c_str());
  }
  if (!sum.groups.empty()) {
    fprintf(out, "%s: the refused names, by what makes them:\n", prog);
    for (const auto &g : sum.groups) {
      std::string programs;
      for (const auto &p : g.programs) {
        programs += (programs.empty() ? "" : ", ") + p;
      }
      fprintf(out, "  %s (%zu name%s, by %s): %s\n      would be kept by %s\n", g.pattern.c_str(),
              g.names.size(), g.names.size() == 1 ? "" : "s", programs.c_str(), g.maker.c_str(),
              g.keeper.c_str());
    }
    const strings lines = snapcraft_lines(ctx, sum);
    if (!lines.empty()) {
      fprintf(out, "%s: to keep them, in snapcraft.yaml (the app that runs %s):\n", prog,
              sum.app.c_str());
      for (const auto &l : lines) {
        fprintf(out, "  %s\n", l.c_str());
      }
    }
    if (sum.past) {
      fprintf(out,
              "%s: no line of snapcraft.yaml maps the names no library keeps: share them "
              "through the shared-memory interface, or change how the program reaches them\n",
              prog);
    }
  }
  if (counts.by_design > 0) {
    fprintf(out,
            "%s: %lu hard link%s refused by design (older snapd), answered by the semaphores "
            "library's rename: not a failure\n",
            prog, counts.by_design, counts.by_design == 1 ? "" : "s");
  }
  fprintf(out, "%s: %lu names tried, %lu refused; the command exited with status %d\n", prog,
          counts.tried, counts.refused, command_status);
}

// ---- The report, as JSON (quollex-check(1) gives its fields)

std::string json(const std::string &text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string json_list(const strings &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : ", ") + json(items[i]);
  }
  return out + "]";
}

void print_json(FILE *out, const settings &ctx, const std::vector<entry> &entries,
                const summary &sum, const outcome &counts, bool enforce, int command_status,
                int status) {
  fprintf(out, "{\n  \"format\": 1,\n  \"instance\": %s,\n  \"links\": \"%s\",\n",
          json(ctx.instance).c_str(), ctx.links_allowed ? "allowed" : "denied");
  fprintf(out, "  \"mode\": \"%s\",\n  \"libraries\": %s,\n", enforce ? "enforced" : "reported",
          json_list(ctx.loaded).c_str());
  fprintf(out, "  \"calls\": [");
  for (size_t i = 0; i < entries.size(); ++i) {
    const entry &e = entries[i];
    std::string kept;
    if (e.what == verdict::refused) {
      kept = e.path_refused ? advice(ctx, e, e.path, false) : advice(ctx, e, e.path2, true);
    }
    fprintf(out,
            "%s\n    {\"verdict\": \"%s\", \"call\": %s, \"path\": %s, \"path2\": %s, "
            "\"program\": %s, \"count\": %lu, \"errno\": %s, \"kept_by\": %s}",
            i == 0 ? "" : ",", e.what == verdict::by_design ? "by-design" : verdict_word(e.what),
            json(e.call).c_str(), json(e.path).c_str(),
            e.path2.empty() ? "null" : json(e.path2).c_str(), json(e.program).c_str(), e.count,
            e.what == verdict::allowed ? "null" : json(strerrorname_np(e.error)).c_str(),
            kept.empty() ? "null" : json(kept).c_str());
  }
  fprintf(out, "%s],\n  \"groups\": [", entries.empty() ? "" : "\n  ");
  for (size_t i = 0; i < sum.groups.size(); ++i) {
    const group &g = sum.groups[i];
    fprintf(out,
            "%s\n    {\"pattern\": %s, \"names\": %s, \"programs\": %s, \"made_by\": %s, "
            "\"kept_by\": %s}",
            i == 0 ? "" : ",", json(g.pattern).c_str(),
            json_list(strings(g.names.begin(), g.names.end())).c_str(),
            json_list(strings(g.programs.begin(), g.programs.end())).c_str(), json(g.maker).c_str(),
            json(g.keeper).c_str());
  }
  fprintf(out, "%s],\n  \"snapcraft\": %s,\n", sum.groups.empty() ? "" : "\n  ",
          json_list(snapcraft_lines(ctx, sum)).c_str());
  fprintf(out,
          "  \"names_tried\": %lu,\n  \"names_refused\": %lu,\n  \"refused_by_design\": %lu,\n"
          "  \"command_status\": %d,\n  \"status\": %d\n}\n",
          counts.tried, counts.refused, counts.by_design, command_status, status);
}

[[noreturn]] void help() {
  launch::line known;
  launch::known_names(&known);
  printf(
      "Usage: %s [--instance NAME] [--links allowed|denied] [--only NAMES | --without NAMES]\n"
      "                     [--enforce] [--report FILE] [--calls] [--format text|json]\n"
      "                     [--] COMMAND [ARG]...\n"
      "       %s --help | --version\n"
      "\n"
      "Runs COMMAND with the quollex libraries preloaded (as quollex-run does) under a\n"
      "snap's /dev/shm rules, and reports, when the command and every process it\n"
      "started have ended, the /dev/shm names the snap would refuse them, grouped by\n"
      "what makes them, what would keep each group in the snap's names, and the\n"
      "lines to add to snapcraft.yaml. Without --enforce every call goes on as it\n"
      "would unsupervised.\n"
      "\n"
      "Options:\n"
      "  --instance NAME  the snap instance whose rules apply (default:\n"
      "                   SNAP_INSTANCE_NAME, else SNAP_NAME); given, the command\n"
      "                   runs with SNAP_INSTANCE_NAME and SNAP_NAME set from it\n"
      "  --links denied   refuse hard links to sem.snap.NAME.*, as older snapd does\n"
      "  --only NAMES     preload only these libraries (comma-separated; repeated,\n"
      "                   the lists add up)\n"
      "  --without NAMES  preload all libraries but these (comma-separated)\n"
      "  --enforce        run in a private, empty /dev/shm and fail refused calls\n"
      "  --report FILE    write the report to FILE instead of standard error, with a\n"
      "                   line for every call\n"
      "  --calls          a line for every call on standard error too\n"
      "  --format json    the report as JSON (see quollex-check(1))\n"
      "  -h, --help       show this help and exit\n"
      "  --version        show the version and exit\n"
      "\n"
      "Libraries: %s.\n"
      "Exit status: the command's; %d when any call was refused (a refused hard link\n"
      "the semaphores library answers by design aside); %d for a usage error; %d when\n"
      "the command cannot be supervised or a library cannot be preloaded; %d when\n"
      "the command cannot be run; %d when it is not found.\n",
      prog, prog, known.c_str(), exit_refused, exit_usage, exit_unavailable, exit_cannot_run,
      exit_not_found);
  exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  std::string instance;
  bool instance_given = false;
  bool links_allowed = true;
  bool enforce = false;
  bool calls = false;
  bool as_json = false;
  launch::selection only = 0;
  launch::selection without = 0;
  std::string report_path;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      help();
    } else if (arg == "--version") {
      printf("%s %s\n", prog, QUOLLEX_CHECK_VERSION);
      return 0;
    } else if (arg == "--instance" && has_value) {
      instance = argv[++i];
      instance_given = true;
      if (!valid_instance_name(instance)) {
        usage_error("not a snap instance name: '" + instance +
                    "' (snapd's are 2 to 40 lowercase letters, digits and single hyphens "
                    "inside, with a letter, then optionally _ and 1 to 10 lowercase letters "
                    "or digits)");
      }
    } else if (arg == "--links" && has_value) {
      const std::string mode = argv[++i];
      if (mode != "allowed" && mode != "denied") {
        usage_error("--links takes allowed or denied");
      }
      links_allowed = mode == "allowed";
    } else if ((arg == "--only" || arg == "--without") && has_value) {
      (arg == "--only" ? only : without) |= library_option(arg, argv[++i]);
    } else if (arg == "--enforce") {
      enforce = true;
    } else if (arg == "--calls") {
      calls = true;
    } else if (arg == "--format" && has_value) {
      const std::string format = argv[++i];
      if (format != "text" && format != "json") {
        usage_error("--format takes text or json");
      }
      as_json = format == "json";
    } else if (arg == "--report" && has_value) {
      report_path = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.compare(0, 1, "-") == 0) {
      usage_error("unknown option or missing value: " + arg);
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage_error("no command given");
  }

  // The sandbox: given, it is the command's too, as snapd sets it. Else it
  // is read as the libraries read it: SNAP_INSTANCE_NAME when it is set,
  // even to "", else SNAP_NAME.
  if (instance_given) {
    setenv("SNAP_INSTANCE_NAME", instance.c_str(), 1);
    setenv("SNAP_NAME", instance.substr(0, instance.find('_')).c_str(), 1);
  } else {
    const char *name = getenv("SNAP_INSTANCE_NAME");
    if (name == nullptr) {
      name = getenv("SNAP_NAME");
    }
    if (name == nullptr) {
      usage_error("no snap named: set SNAP_INSTANCE_NAME or SNAP_NAME, or give --instance");
    }
    instance = name;
  }

  // The libraries, found and checked as the launcher finds and checks them,
  // in its order, ahead of what LD_PRELOAD held less every copy of ours.
  settings ctx;
  ctx.instance = instance;
  ctx.links_allowed = links_allowed;
  launch::line why;
  if (!launch::find_libraries(QUOLLEX_CHECK_LIBRARY_RELDIR, "the check", &why)) {
    die(exit_unavailable, why.c_str());
  }
  if (from_build_tree()) {
    for (int k = 0; k < launch::library_count; ++k) {
      launch::place_library(k, build_paths[k]);
    }
  }
  const launch::selection selected = (only != 0 ? only : launch::all_libraries()) & ~without;
  for (int k = 0; k < launch::library_count; ++k) {
    if ((selected & (launch::selection{1} << k)) == 0) {
      continue;
    }
    if (launch::refusal(k, launch::examine(k), "the check", &why)) {
      die(exit_unavailable, why.c_str());
    }
    ctx.loaded.emplace_back(launch::libraries[k].name);
  }
  // The dynamic linker reads the last definition of LD_PRELOAD.
  const char *inherited = nullptr;
  for (char **e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) == 0) {
      inherited = *e + 11;
    }
  }
  bool failed = false;
  char *preload = launch::preload_entry(selected, inherited, &failed);
  if (failed) {
    die(exit_unavailable, "out of memory");
  }
  unsetenv("LD_PRELOAD");
  if (preload != nullptr) {
    putenv(preload);
  }
  if (const char *keep = getenv("QUOLLEX_SHM_KEEP")) {
    ctx.keep = split(keep, ':');
  }

  std::string not_run;
  const int run_status = find_command(argv[i], &not_run);
  if (run_status != 0) {
    die(run_status, not_run);
  }

  FILE *report = stderr;
  if (!report_path.empty()) {
    report = fopen(report_path.c_str(), "we");
    if (report == nullptr) {
      die(exit_usage, "cannot write " + report_path + ": " + strerror(errno));
    }
    calls = true;
  }

  if (enforce) {
    const char *hint = "";
    const char *problem = supervisor::enter_private_shm(true, &hint);
    if (problem != nullptr) {
      const int error = errno;
      die(exit_unavailable, std::string("--enforce needs a private /dev/shm: ") + problem + " (" +
                                strerror(error) + ")" + hint +
                                "; without --enforce the check reports only");
    }
  }
  ctx.shm = real_path("/dev/shm");

  recorder rec(ctx);
  supervisor::snap_rules rules;
  rules.instance = instance;
  rules.links_allowed = links_allowed;
  rules.report_only = !enforce;
  rules.observe = [&rec](const supervisor::judged_call &c) { rec.note(c); };
  rules.linger_ms = -1;
  rules.tool = prog;
  // No command's status is this large: the supervisor could not start.
  constexpr int not_supervised = 1000;
  rules.unavailable_status = not_supervised;
  const int command_status = supervisor::run_under_snap_rules(
      rules, [] {}, argv + i);
  if (command_status == not_supervised) {
    return exit_unavailable;
  }
  const summary sum = summarise(ctx, rec.entries(), argv[i]);
  const outcome counts = count_names(ctx, rec.entries());
  const bool refused = std::any_of(rec.entries().begin(), rec.entries().end(),
                                   [](const entry &e) { return e.what == verdict::refused; });
  const int status = refused ? exit_refused : command_status;
  if (as_json) {
    print_json(report, ctx, rec.entries(), sum, counts, enforce, command_status, status);
  } else {
    print_text(report, ctx, rec.entries(), sum, counts, enforce, calls, command_status);
  }
  if (report != stderr) {
    fclose(report);
  }
  return status;
}
