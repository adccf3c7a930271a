// quollex-check: which /dev/shm names would a snap refuse a command?
//
//   quollex-check [--instance NAME] [--links allowed|denied]
//                 [--only NAMES | --without NAMES] [--enforce] [--report FILE]
//                 [--] COMMAND [ARG]...
//
// Runs COMMAND with the quollex libraries preloaded as quollex-run preloads
// them (semaphores, shared-memory, files; --only and --without choose among
// them), under the /dev/shm rules of the snap instance the environment names
// (SNAP_INSTANCE_NAME, else SNAP_NAME) or --instance names, judged by the
// supervisor testbox --snap-rules uses, on the command and on every process
// and thread it starts. When the last of them has ended it reports every name
// in /dev/shm they tried: the call, allowed or refused, and for a refused one
// what would keep it in the snap's names.
//
// Reporting only (the default), every call goes on as it would unsupervised,
// in the real /dev/shm; the supervisor looks (resolves the names, as the
// kernel does) and never changes a file. --enforce gives the command a
// private, empty /dev/shm (as root, or in an unprivileged user namespace) and
// fails the refused calls as the snap would.
//
// Exit status: the command's; 99 when any call was refused; 2 for a usage
// error; 125 when the command cannot be supervised; 127 when it cannot be
// run.

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "supervisor.h"

namespace {

const char prog[] = "quollex-check";
constexpr int exit_refused = 99;
constexpr int exit_usage = 2;
constexpr int exit_unavailable = 125;

using strings = std::vector<std::string>;

// ---- The libraries, found as the launcher finds them

struct library {
  const char *name;
  const char *file;        // its file name in the installed libraries' directory
  const char *build_path;  // where this build made it
};

const library libraries[] = {
    {"semaphores", QUOLLEX_CHECK_SEMAPHORES, QUOLLEX_CHECK_BUILD_SEMAPHORES},
    {"shared-memory", QUOLLEX_CHECK_SHARED_MEMORY, QUOLLEX_CHECK_BUILD_SHARED_MEMORY},
    {"files", QUOLLEX_CHECK_FILES, QUOLLEX_CHECK_BUILD_FILES},
};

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

// The directory the libraries lie in: next to this program as installed
// (<bindir>/<relative path>), or, run from the build tree, where the build made them.
bool from_build_tree() {
  const std::string self = real_path("/proc/self/exe");
  return !self.empty() && dirname_of(self) == real_path(QUOLLEX_CHECK_BUILD_DIR);
}

std::string library_path(const library &lib, bool build_tree) {
  if (build_tree) {
    return lib.build_path;
  }
  const std::string self = real_path("/proc/self/exe");
  const std::string dir = real_path(dirname_of(self) + "/" + QUOLLEX_CHECK_LIBRARY_RELDIR);
  return (dir.empty() ? dirname_of(self) + "/" + QUOLLEX_CHECK_LIBRARY_RELDIR : dir) + "/" +
         lib.file;
}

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

void add_library_names(const std::string &option, const std::string &list, strings *names) {
  for (const auto &name : split(list, ',')) {
    bool known = false;
    for (const auto &lib : libraries) {
      known = known || name == lib.name;
    }
    if (!known) {
      std::string why = "unknown library after ";
      why += option;
      why += ": '";
      why += name;
      why += "' (known: semaphores, shared-memory, files)";
      usage_error(why);
    }
    names->push_back(name);
  }
}

bool listed(const strings &names, const std::string &name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string &n) { return n == name; });
}

// ---- What was tried

struct entry {
  std::string call;
  std::string path;
  std::string path2;
  bool refused = false;  // by the confinement: the snap's AppArmor profile denies it
  // On a name outside the rules, but failing before the confinement is asked,
  // with the error the kernel gives unconfined too (ENOENT for a missing
  // file, EEXIST, ...): the snap logs no denial for it.
  bool failed = false;
  bool path_refused = false;
  bool path2_refused = false;
  int error = 0;
  uint64_t flags = 0;
  unsigned long count = 0;
  std::string program;  // the name of the first thread that made it
};

class recorder {
 public:
  void note(const supervisor::judged_call &c) {
    // The confinement's own answer is EACCES; any other error the call gets
    // in the snap is the kernel's, found before the profile is consulted.
    const bool refused = c.refused && c.error == EACCES;
    const bool failed = c.refused && !refused;
    const std::string key = std::string(refused  ? "r "
                                        : failed ? "f "
                                                 : "a ") +
                            c.call + " " + c.path + " " + c.path2;
    auto found = index_.find(key);
    if (found == index_.end()) {
      entry e;
      e.call = c.call;
      e.path = c.path;
      e.path2 = c.path2;
      e.refused = refused;
      e.failed = failed;
      e.path_refused = c.path_refused;
      e.path2_refused = c.path2_refused;
      e.error = c.error;
      e.flags = c.flags;
      e.program = c.program;
      found = index_.emplace(key, entries_.size()).first;
      entries_.push_back(std::move(e));
    }
    ++entries_[found->second].count;
  }
  const std::vector<entry> &entries() const { return entries_; }

 private:
  std::map<std::string, size_t> index_;
  std::vector<entry> entries_;
};

// ---- What would have kept a refused name in the snap's names

struct advice_context {
  std::string shm;  // /dev/shm as the supervisor resolves it
  std::string instance;
  bool links_allowed = true;
  strings loaded;  // the libraries the command ran with
  strings keep;    // QUOLLEX_SHM_KEEP's patterns
};

// The name directly in /dev/shm that a path lies in.
std::string top_name(const advice_context &ctx, const std::string &path) {
  if (path.compare(0, ctx.shm.size() + 1, ctx.shm + "/") != 0) {
    return "";
  }
  const std::string rest = path.substr(ctx.shm.size() + 1);
  return rest.substr(0, rest.find('/'));
}

std::string advice(const advice_context &ctx, const entry &e, const std::string &path,
                   bool second) {
  const std::string top = top_name(ctx, path);
  const bool is_link = e.call == "link" || e.call == "linkat";
  const std::string own_sem = "sem.snap." + ctx.instance + ".";
  if (second && is_link && !ctx.links_allowed && top.compare(0, own_sem.size(), own_sem) == 0) {
    return "nothing needed: older snapd refuses this hard link, and the semaphores library "
           "then renames its file into place";
  }
  for (const auto &pattern : ctx.keep) {
    if (!pattern.empty() && fnmatch(pattern.c_str(), top.c_str(), 0) == 0) {
      return "the snap's shared-memory interface: the name matches QUOLLEX_SHM_KEEP "
             "(shared on purpose, never mapped)";
    }
  }
  const char *past =
      "the snap's shared-memory interface: no library maps this call "
      "(made past the C library's functions)";
  if (top.empty()) {
    return "no library: /dev/shm itself is outside every snap's names";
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

void print_report(FILE *out, const advice_context &ctx, const recorder &rec, bool enforce,
                  int command_status, unsigned long *refused_names) {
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
  std::map<std::string, bool> names;  // every name tried, and whether any call on it was refused
  for (const auto &e : rec.entries()) {
    std::string line = e.refused ? "  refused " : e.failed ? "  failed " : "  allowed ";
    line += e.call + " " + e.path;
    if (!e.path2.empty()) {
      line += " -> " + e.path2;
    }
    line += " (" + e.program;
    if (e.count > 1) {
      line += ", " + std::to_string(e.count) + " calls";
    }
    if (e.refused || e.failed) {
      line += std::string(", ") + strerrorname_np(e.error);
    }
    line += ")";
    if (e.failed) {
      for (const auto *p : {&e.path, &e.path2}) {
        if (p == &e.path ? e.path_refused : e.path2_refused) {
          line += "\n      " + *p +
                  " is outside the snap's names; the call fails as it would unconfined";
        }
      }
    }
    if (e.refused) {
      if (e.path_refused) {
        line += "\n      " + e.path + " would be kept by " + advice(ctx, e, e.path, false);
      }
      if (e.path2_refused) {
        line += "\n      " + e.path2 + " would be kept by " + advice(ctx, e, e.path2, true);
      }
    }
    fprintf(out, "%s\n", line.c_str());
    for (const auto *p : {&e.path, &e.path2}) {
      if (p->empty() || (top_name(ctx, *p).empty() && *p != ctx.shm)) {
        continue;  // the other name of a rename from outside /dev/shm
      }
      const bool refused_here = e.refused && (p == &e.path ? e.path_refused : e.path2_refused);
      names[*p] = names[*p] || refused_here;
    }
  }
  *refused_names = 0;
  for (const auto &n : names) {
    *refused_names += n.second ? 1 : 0;
  }
  fprintf(out, "%s: %zu names tried, %lu refused; the command exited with status %d\n", prog,
          names.size(), *refused_names, command_status);
}

[[noreturn]] void help() {
  printf(
      "Usage: %s [--instance NAME] [--links allowed|denied] [--only NAMES | --without NAMES]\n"
      "                     [--enforce] [--report FILE] [--] COMMAND [ARG]...\n"
      "       %s --help | --version\n"
      "\n"
      "Runs COMMAND with the quollex libraries preloaded (as quollex-run does) under a\n"
      "snap's /dev/shm rules, and reports, when the command and every process it\n"
      "started have ended, every /dev/shm name they tried: the call, allowed or\n"
      "refused, and for a refused name what would keep it in the snap's names.\n"
      "Without --enforce every call goes on as it would unsupervised.\n"
      "\n"
      "Options:\n"
      "  --instance NAME  the snap instance whose rules apply (default:\n"
      "                   SNAP_INSTANCE_NAME, else SNAP_NAME); given, the command\n"
      "                   runs with SNAP_INSTANCE_NAME (and SNAP_NAME) set to it\n"
      "  --links denied   refuse hard links to sem.snap.NAME.*, as older snapd does\n"
      "  --only NAMES     preload only these libraries (comma-separated)\n"
      "  --without NAMES  preload all libraries but these (comma-separated)\n"
      "  --enforce        run in a private, empty /dev/shm and fail refused calls\n"
      "  --report FILE    write the report to FILE instead of standard error\n"
      "  -h, --help       show this help and exit\n"
      "  --version        show the version and exit\n"
      "\n"
      "Libraries: semaphores, shared-memory, files.\n"
      "Exit status: the command's; %d when any call was refused; %d for a usage\n"
      "error; %d when the command cannot be supervised; 127 when it cannot be run.\n",
      prog, prog, exit_refused, exit_usage, exit_unavailable);
  exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  std::string instance;
  bool links_allowed = true;
  bool enforce = false;
  bool only_given = false;
  strings only;
  strings without;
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
      if (instance.empty() || instance.find('/') != std::string::npos) {
        usage_error("not a snap instance name: '" + instance + "'");
      }
    } else if (arg == "--links" && has_value) {
      const std::string mode = argv[++i];
      if (mode != "allowed" && mode != "denied") {
        usage_error("--links takes allowed or denied");
      }
      links_allowed = mode == "allowed";
    } else if ((arg == "--only" || arg == "--without") && has_value) {
      add_library_names(arg, argv[++i], arg == "--only" ? &only : &without);
      only_given = only_given || arg == "--only";
    } else if (arg == "--enforce") {
      enforce = true;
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

  // The sandbox: given, it is the command's too, as snapd would set it.
  if (!instance.empty()) {
    setenv("SNAP_INSTANCE_NAME", instance.c_str(), 1);
    if (getenv("SNAP_NAME") == nullptr) {
      setenv("SNAP_NAME", instance.substr(0, instance.find('_')).c_str(), 1);
    }
  } else {
    const char *name = getenv("SNAP_INSTANCE_NAME");
    if (name == nullptr || name[0] == '\0') {
      name = getenv("SNAP_NAME");
    }
    if (name == nullptr || name[0] == '\0') {
      usage_error("no snap named: set SNAP_INSTANCE_NAME or SNAP_NAME, or give --instance");
    }
    instance = name;
  }

  // The libraries, in the launcher's order, ahead of what LD_PRELOAD held.
  const bool build_tree = from_build_tree();
  advice_context ctx;
  ctx.instance = instance;
  ctx.links_allowed = links_allowed;
  std::string preload;
  strings all_paths;
  for (const auto &lib : libraries) {
    const std::string path = library_path(lib, build_tree);
    all_paths.push_back(path);
    if ((only_given && !listed(only, lib.name)) || listed(without, lib.name)) {
      continue;
    }
    if (access(path.c_str(), R_OK) != 0) {
      die(exit_unavailable, std::string("cannot find the quollex library ") + lib.name + " at " +
                                path + " (the check and the libraries must be installed together)");
    }
    if (path.find_first_of(": ") != std::string::npos) {
      die(exit_unavailable, "the library path " + path +
                                " contains a space or a colon, which LD_PRELOAD cannot carry");
    }
    preload += (preload.empty() ? "" : ":") + path;
    ctx.loaded.emplace_back(lib.name);
  }
  if (const char *old = getenv("LD_PRELOAD")) {
    std::string list = old;
    for (char &c : list) {
      c = c == ' ' ? ':' : c;
    }
    for (const auto &item : split(list, ':')) {
      if (!item.empty() && !listed(all_paths, item)) {
        preload += (preload.empty() ? "" : ":") + item;
      }
    }
  }
  if (preload.empty()) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", preload.c_str(), 1);
  }
  if (const char *keep = getenv("QUOLLEX_SHM_KEEP")) {
    ctx.keep = split(keep, ':');
  }

  FILE *report = stderr;
  if (!report_path.empty()) {
    report = fopen(report_path.c_str(), "we");
    if (report == nullptr) {
      die(exit_usage, "cannot write " + report_path + ": " + strerror(errno));
    }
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

  recorder rec;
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
  const int status = supervisor::run_under_snap_rules(
      rules, [] {}, argv + i);
  if (status == not_supervised) {
    return exit_unavailable;
  }
  unsigned long refused_names = 0;
  print_report(report, ctx, rec, enforce, status, &refused_names);
  if (report != stderr) {
    fclose(report);
  }
  bool refused = false;
  for (const auto &e : rec.entries()) {
    refused = refused || e.refused;
  }
  return refused ? exit_refused : status;
}
