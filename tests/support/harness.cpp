/*
 * Starts programs with chosen libraries preloaded and gathers what they print, how they end and
 * what the recorder and the launcher note down. run() turns an invocation into an argument list
 * and an environment, run_command() forks, executes and collects the output, and run() then reads
 * the note files from a directory made for that run. A road adds its link denials or snap rules to
 * an invocation through road::apply(), and the tests repeat their cases over roads(). The
 * remaining helpers inspect, fill and empty /dev/shm, which is state shared by everything a test
 * starts.
 */
#include "harness.h"
#include "files_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quollex::test {

// Overridable from the environment, for builds that move things around.
const char *setting(const char *name, const char *fallback) {
  // A variable that is set but empty counts as unset. The pointer belongs to the environment or to
  // the caller's fallback, so nobody frees it.
  const char *value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

// Splits at white space and knows no quoting, so an argument with a space in it cannot be passed
// through a setting.
std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    out.push_back(w);
  }
  return out;
}

// Empty parts are skipped together with their separator: "a", "" and "b" joined with ":" give
// "a:b", not "a::b".
std::string join(const std::vector<std::string> &parts, const char *sep) {
  std::string out;
  for (const auto &p : parts) {
    if (p.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += sep;
    }
    out += p;
  }
  return out;
}

// A file that cannot be opened reads as empty. run() counts on this when a program left no notes.
std::string read_file(const std::string &path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return out;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

namespace {

struct built_library {
  const char *library[2];  // the setting that overrides it, and the default
  const char *recorder[2];
  const char *client[2];
};

// built() indexes this table by the enumerator's value, so the rows must stand in the order of
// `library`. The key is pasted between string literals and must be a literal itself.
const built_library built_libraries[] = {
#define QUOLLEX_LIBRARY_PATHS(id, name, key, camel, library, recorder, client) \
  {{"QUOLLEX_TEST_" key "_LIBRARY", library},                                  \
   {"QUOLLEX_TEST_" key "_RECORDER", recorder},                                \
   {"QUOLLEX_TEST_" key "_CLIENT", client}},
    QUOLLEX_TEST_LIBRARIES(QUOLLEX_LIBRARY_PATHS)
#undef QUOLLEX_LIBRARY_PATHS
};

const built_library &built(library which) {
  return built_libraries[static_cast<std::size_t>(which)];
}

}  // namespace

const char *library_path(library which) {
  return setting(built(which).library[0], built(which).library[1]);
}

const char *recorder_path(library which) {
  return setting(built(which).recorder[0], built(which).recorder[1]);
}

const char *client_path(library which) {
  return setting(built(which).client[0], built(which).client[1]);
}

std::vector<std::string> every_library() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::size(built_libraries); ++i) {
    out.emplace_back(library_path(static_cast<library>(i)));
  }
  return out;
}

const char *nolookup_path() { return setting("QUOLLEX_TEST_NOLOOKUP", QUOLLEX_NOLOOKUP_PATH); }
const char *testbox_path() { return setting("QUOLLEX_TEST_TESTBOX", QUOLLEX_TESTBOX_PATH); }

// Leaves out the "fds " lines, which fds_balanced() evaluates, so that tests compare only the
// program's results.
std::vector<std::string> result::lines() const {
  std::vector<std::string> kept;
  for (auto &line : split_lines(out)) {
    if (line.rfind("fds ", 0) != 0) {
      kept.push_back(std::move(line));
    }
  }
  return kept;
}

// Each "fds " line must equal the first one; output with none or a single one counts as balanced.
bool result::fds_balanced() const {
  std::string first;
  for (const auto &line : split_lines(out)) {
    if (line.rfind("fds ", 0) == 0) {
      if (first.empty()) {
        first = line;
      } else if (line != first) {
        return false;
      }
    }
  }
  return true;
}

// argv[0] must be a path, as execve() searches no PATH, and `env` is the whole environment the
// program gets. Failures before the program starts show up in the result's err, not as an
// exception.
result run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   error_stream err_stream, bool as_nobody, int silence_limit_s) {
  result res;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
  // copy of a write end would hold back the end of file awaited below.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.err = "pipe failed";
    return res;
  }
  // Both arrays are built before fork(): run_together() calls this from several threads, and the
  // child of a threaded process should not allocate. They borrow the strings of `argv` and `env`.
  std::vector<char *> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto &a : argv) {
    cargv.push_back(const_cast<char *>(a.c_str()));
  }
  cargv.push_back(nullptr);
  std::vector<char *> cenv;
  cenv.reserve(env.size() + 1);
  for (const auto &e : env) {
    cenv.push_back(const_cast<char *>(e.c_str()));
  }
  cenv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2() do not inherit close-on-exec, so they survive the execve().
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close_range(3, ~0U, 0);  // nothing of the test's own reaches the fixture
    // The groups go first, because after setuid() the process would no longer be allowed to change
    // them. A caller that is not root keeps its own user.
    if (as_nobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      dprintf(STDERR_FILENO, "cannot become nobody: %s\n", strerror(errno));
      _exit(127);
    }
    if (err_stream == error_stream::broken_pipe) {
      int gone[2];
      // With both original ends closed below, standard error is a pipe without a reader, and
      // writing to it raises SIGPIPE or fails with EPIPE.
      if (pipe(gone) != 0 || dup2(gone[1], STDERR_FILENO) < 0) {
        _exit(127);
      }
      close(gone[0]);
      close(gone[1]);
    } else if (err_stream == error_stream::closed) {
      close(STDERR_FILENO);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    dprintf(STDERR_FILENO, "cannot run %s: %s\n", cargv[0], strerror(errno));
    _exit(127);
  }
  // While the parent held the write ends, its reads would never see the end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  // A hung child fails its test instead of hanging the suite.
  const int limit_ms = silence_limit_s * 1000;
  // Both pipes are watched together; draining one first could block for good if the child filled
  // the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&res.out, &res.err};
  int open_count = 2;
  while (open_count > 0) {
    // The limit applies to silence, not to the whole run: output on either pipe starts it afresh.
    const int ready = poll(fds, 2, limit_ms);
    if (ready == 0) {
      kill(pid, SIGKILL);
      res.err += "\n[harness: killed after " + std::to_string(limit_ms / 1000) + " s]\n";
      // Leaves without waiting for the end of file, since a process the child started may still
      // hold the pipes.
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      // A hang-up also sets revents, and then read() returns 0, which closes this side.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll() ignores an entry with a negative descriptor, so the other pipe is watched alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto &f : fds) {
    if (f.fd >= 0) {
      close(f.fd);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as shells do it: SIGKILL, 9, becomes 137.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

namespace {

// Whether `env` sets the variable of the NAME=VALUE entry `entry`.
bool sets(const std::vector<std::string> &env, const char *entry) {
  // The comparison takes in the "=", so ASAN_OPTIONS=... is not taken for a longer name that
  // starts the same way.
  const size_t name_len = strchrnul(entry, '=') - entry;
  return std::any_of(env.begin(), env.end(), [&](const std::string &e) {
    return e.compare(0, name_len + 1, entry, name_len + 1) == 0;
  });
}

}  // namespace

// The final command line is testbox with its options and "--", then the emulator or env, then the
// program; the first two parts appear only when needed. The preload order is the sanitizers'
// runtime, preload_ahead, the library and last the recorder.
result run(const invocation &inv) {
  std::vector<std::string> preload_list = inv.preload_ahead;
  if (inv.preload == preload::library || inv.preload == preload::recorded) {
    preload_list.emplace_back(library_path(inv.library));
  }
  if (inv.preload == preload::recorded || inv.preload == preload::recorder) {
    preload_list.emplace_back(recorder_path(inv.library));
  }
  if (!preload_list.empty()) {
    // The sanitizers' runtime, when there is one, must come first.
    const std::vector<std::string> first = words(setting("QUOLLEX_TEST_PRELOAD_FIRST", ""));
    preload_list.insert(preload_list.begin(), first.begin(), first.end());
  }

  // The recorder's and the launcher's notes, in a directory that the
  // fixture may write to whoever it runs as.
  char dir_template[] = "/tmp/quollex-run.XXXXXX";
  // A directory of its own lets runs go on side by side without mixing their notes. mkdtemp()
  // makes it for the owner alone, hence the chmod() after it.
  const std::string dir = mkdtemp(dir_template) != nullptr ? dir_template : "/tmp";
  chmod(dir.c_str(), 0777);
  const std::string record_path = dir + "/record";
  const std::string refusals_path = dir + "/refusals";

  std::vector<std::string> env = inv.env;
  env.push_back("QUOLLEX_RECORD=" + record_path);
  if (!inv.fault.empty()) {
    env.push_back("QUOLLEX_FAULT=" + inv.fault);
  }
  // The emulator's and the sanitizers' settings, unless the caller gave its
  // own; everything else is the fixture's.
  for (char **e = environ; *e != nullptr; ++e) {
    if ((strncmp(*e, "QEMU_", 5) == 0 || strncmp(*e, "ASAN_", 5) == 0 ||
         strncmp(*e, "UBSAN_", 6) == 0 || strncmp(*e, "LSAN_", 5) == 0) &&
        !sets(inv.env, *e)) {
      env.emplace_back(*e);
    }
  }

  std::vector<std::string> argv;
  // testbox comes in only when something needs it. A denial of link=EPERM, for example, gives
  // testbox, "--deny", "link=EPERM", "--" and then the rest.
  if (!inv.deny.empty() || inv.fsize >= 0 || !inv.snap_rules.empty() || !inv.box.empty() ||
      inv.unprivileged) {
    argv.emplace_back(testbox_path());
    if (!inv.snap_rules.empty()) {
      // Inside the test's own private /dev/shm: no second one.
      const std::vector<std::string> rules =
          snap_rules(inv.snap_rules, inv.links_denied, refusals_path);
      argv.insert(argv.end(), rules.begin(), rules.end());
    }
    for (const auto &d : inv.deny) {
      argv.emplace_back("--deny");
      argv.push_back(d);
    }
    if (inv.fsize >= 0) {
      argv.emplace_back("--fsize");
      argv.push_back(std::to_string(inv.fsize));
    }
    argv.insert(argv.end(), inv.box.begin(), inv.box.end());
    if (inv.unprivileged) {
      argv.emplace_back("--unprivileged");
    }
    argv.emplace_back("--");
  }
  const std::vector<std::string> emulator =
      words(setting("QUOLLEX_TEST_EMULATOR", QUOLLEX_EMULATOR));
  const std::string preload_value = join(preload_list, ":");
  if (!emulator.empty()) {
    // The emulator hands LD_PRELOAD to the emulated program alone; in the
    // environment it would also reach the native programs on the way.
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    if (!preload_value.empty()) {
      argv.emplace_back("-E");
      argv.push_back("LD_PRELOAD=" + preload_value);
    }
  } else if (!preload_value.empty() && argv.empty()) {
    // With neither testbox nor an emulator in front, the program is the first thing executed, so
    // the plain environment reaches just it.
    env.push_back("LD_PRELOAD=" + preload_value);
  } else if (!preload_value.empty()) {
    // Past testbox: preloaded into it, the libraries would map its own files.
    argv.insert(argv.end(), {"/usr/bin/env", "LD_PRELOAD=" + preload_value});
  }
  // A given command replaces the client, and `args` is then not used.
  if (inv.command.empty()) {
    argv.emplace_back(client_path(inv.library));
    argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  } else {
    argv.insert(argv.end(), inv.command.begin(), inv.command.end());
  }

  // as_ordinary_user changes the user before anything is executed, testbox included, whereas
  // `unprivileged` is left to testbox.
  result res = run_command(argv, env, inv.err_stream, inv.as_ordinary_user, inv.silence_limit_s);
  // The notes are read once the started process has been waited for, and before their directory is
  // removed.
  res.records = split_lines(read_file(record_path));
  res.refusals = split_lines(read_file(refusals_path));
  // When mkdtemp() failed, the notes went to /tmp itself, which must not be deleted.
  if (dir != "/tmp") {
    remove_tree(dir);
  }
  return res;
}

std::vector<std::string> snap_rules(const std::string &instance, bool links_denied,
                                    const std::string &refusals) {
  std::vector<std::string> options = {"--snap-rules", instance};
  if (links_denied) {
    options.insert(options.end(), {"--links", "denied"});
  }
  if (!refusals.empty()) {
    options.insert(options.end(), {"--refusals", refusals});
  }
  return options;
}

// The probe runs once and its answer is kept for later calls. `why` is always written and must not
// be null; it is empty when the rules work.
bool snap_rules_available(std::string *why) {
  static int known = -1;
  static std::string reason;
  if (known < 0) {
    // A name outside the instance's must be refused inside the box.
    const result res = run_command(
        {testbox_path(), "--snap-rules", "probe", "--", "/bin/sh", "-c",
         "if (: > /dev/shm/outside) 2>/dev/null; then echo made; else echo refused; fi"},
        {"PATH=/usr/bin:/bin"});
    // The shell's echo succeeds either way, so the status alone proves nothing: the printed word
    // has to be "refused" too.
    known = res.status == 0 && res.out == "refused\n" ? 1 : 0;
    if (known == 0) {
      reason =
          "testbox --snap-rules: exit " + std::to_string(res.status) + ", " + res.out + res.err;
    }
  }
  *why = reason;
  return known == 1;
}

std::vector<result> run_together(const std::vector<invocation> &invs) {
  // Sized in advance, so each thread fills its own slot and nothing moves. The results keep the
  // order of `invs`.
  std::vector<result> results(invs.size());
  std::vector<std::thread> threads;
  threads.reserve(invs.size());
  for (size_t i = 0; i < invs.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = run(invs[i]); });
  }
  for (auto &t : threads) {
    t.join();
  }
  return results;
}

// A directory that cannot be opened looks the same as an empty one.
std::vector<std::string> shm_entries() {
  std::vector<std::string> out;
  DIR *dir = opendir("/dev/shm");
  if (dir == nullptr) {
    return out;
  }
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      out.push_back(name);
    }
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> leaks_unreported(std::vector<std::string> env) {
  const char *asan = getenv("ASAN_OPTIONS");
  if (asan != nullptr) {
    // The sanitizer lets the later option win, so this overrides an earlier detect_leaks. As the
    // variable is now in the caller's list, run() does not add the outer one again.
    env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
  }
  return env;
}

// lstat() makes a symbolic link count as itself, so the link goes and its target stays. Children
// are removed first because rmdir() wants an empty directory; errors are ignored.
void remove_tree(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (DIR *dir = opendir(path.c_str())) {
      while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
          std::string child = path;
          child += '/';
          child += name;
          remove_tree(child);
        }
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// unlink() does not remove directories, so they stay here, unlike with files::clear().
void clear_shm() {
  for (const auto &name : shm_entries()) {
    unlink(("/dev/shm/" + name).c_str());
  }
}

bool running_as_root() { return geteuid() == 0; }

// Drops the refusals that a road denying links is bound to cause. With the instance "app", "link
// /dev/shm/sem.snap.app.x" is dropped on such a road but kept on one that allows links.
std::vector<std::string> refusals_outside_rules(const result &res, const road &r) {
  const std::string own = "/dev/shm/sem.snap." + r.snap_rules + ".";
  std::vector<std::string> out;
  for (const auto &line : res.refusals) {
    const bool link_rule = r.links_denied && (line.rfind("link " + own, 0) == 0 ||
                                              line.rfind("linkat " + own, 0) == 0);
    if (!link_rule) {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> calls(const result &res) {
  std::vector<std::string> out;
  for (const auto &r : res.records) {
    if (r != "dlerror") {
      out.push_back(r);
    }
  }
  return out;
}

const char fallback_message[] =
    "sem_open() wrapper: hard linking tempfile denied. Falling back to rename()\n";

// Denials are added to those already there. links_denied is copied only along with snap rules,
// where run() reads it; on the other roads the denial is in `deny` itself.
void road::apply(invocation &inv) const {
  inv.deny.insert(inv.deny.end(), deny.begin(), deny.end());
  if (!snap_rules.empty()) {
    inv.snap_rules = snap_rules;
    inv.links_denied = links_denied;
  }
}

void PrintTo(const road &r, std::ostream *os) { *os << r.name; }

std::string fallback_for(const road &r) { return r.links_denied ? fallback_message : ""; }

// Gives four roads, or five with `every`, which adds EACCES as a second errno for denied links.
// links_denied must agree with the denials, since fallback_for() goes by it.
std::vector<road> roads(bool every) {
  std::vector<road> all = {
      {"LinksAllowed", {}, "", false},
      {"LinksDeniedWithEPERM", {"link=EPERM", "linkat=EPERM"}, "", true},
  };
  if (every) {
    all.push_back({"LinksDeniedWithEACCES", {"link=EACCES", "linkat=EACCES"}, "", true});
  }
  // A snap's own rules for /dev/shm, with links (current snapd) and
  // without (older releases).
  all.push_back({"SnapRules", {}, "app", false});
  all.push_back({"SnapRulesLinksDenied", {}, "app", true});
  return all;
}

// The client's umask is set to 0 so that the file gets exactly `mode`. A failed ASSERT_EQ leaves
// only this function, and the caller carries on.
void make_plain(const std::string &name, const std::string &mode, const std::string &value) {
  invocation make;
  make.preload = preload::none;
  make.args = {"umask", "0", "open", name, "c", mode, value};
  ASSERT_EQ(run(make).lines(), std::vector<std::string>({"open ok"})) << name;
}

// Expects two lines, the open's result and the value; any other count is reported as "missing".
std::string plain_value(const std::string &name) {
  invocation inv;
  inv.preload = preload::none;
  inv.args = {"open", name, "-", "value"};
  const std::vector<std::string> lines = run(inv).lines();
  return lines.size() == 2 ? lines[1] : "missing";
}

// 07777 stands for a file that cannot be examined, so a comparison with an ordinary mode such as
// 0600 fails.
unsigned mode_of(const std::string &file) {
  unsigned mode = 0;
  long size = 0;
  return file_mode("/dev/shm/" + file, &mode, &size) ? mode : 07777;
}

std::string shm_contents(const std::string &file) { return read_file("/dev/shm/" + file); }

shm_mount::shm_mount(const std::string &options, bool read_only) {
  const unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  // Covers the present /dev/shm instead of emptying it; the old entries show again after the
  // unmount. On failure ok_ is false and the destructor unmounts nothing.
  ok_ = mount("tmpfs", "/dev/shm", "tmpfs", flags, ("mode=1777," + options).c_str()) == 0;
}

shm_mount::~shm_mount() {
  if (ok_) {
    // MNT_DETACH takes the mount away even while something in it is still open.
    umount2("/dev/shm", MNT_DETACH);
  }
}

// Follows symbolic links, and leaves both outputs untouched on failure. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
bool file_mode(const std::string &path, unsigned *mode, long *size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return false;
  }
  *mode = st.st_mode & 07777;
  *size = static_cast<long>(st.st_size);
  return true;
}

namespace files {

// A symbolic link whose target is gone still exists by this test.
bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void clear() {
  // The names are collected before the first removal, so deleting does not disturb the directory
  // read.
  for (const auto &name : shm_entries()) {
    remove_tree("/dev/shm/" + name);
  }
}

}  // namespace files
}  // namespace quollex::test
