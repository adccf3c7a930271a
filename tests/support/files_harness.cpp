/*
 * Runs a program with chosen libraries preloaded and collects its exit status, output, error text
 * and the record written while it ran. run() settles the preload list first, then the environment,
 * then the command line, because the last two depend on how the preload value must be delivered.
 * client() is the same run with the file client as the program. The remaining helpers look at and
 * empty /dev/shm, state that outlives a single run.
 */
#include "files_harness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace quollex::test::files {
namespace {

// Works depth first, since rmdir() takes only an empty directory. lstat() keeps a symbolic link
// from being followed: the link goes, its target stays. A path that is already gone is no error,
// and failed removals are not reported.
void remove_tree(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (DIR *dir = opendir(path.c_str())) {
      while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        // Descending into "." would recurse on the same directory, and ".." would lead out of the
        // tree.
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

}  // namespace

const char *files_library() { return setting("QUOLLEX_TEST_FILES_LIBRARY", QUOLLEX_FILES_LIBRARY); }
const char *semaphores_library() { return QUOLLEX_SEMAPHORES_LIBRARY; }
const char *shared_memory_library() { return QUOLLEX_SHARED_MEMORY_LIBRARY; }
const char *recorder() { return QUOLLEX_FILES_RECORDER; }
const char *fileclient() { return QUOLLEX_FILECLIENT; }

// Gives the symbol a call in the client is bound to: with the 64-bit time build "stat" becomes
// "__stat64_time64". A name not in the table, or any name in another build, comes back unchanged.
std::string bound(const std::string &call) {
#ifdef QUOLLEX_FILECLIENT_TIME64
  // As readelf --dyn-syms shows them in the client built that way.
  static const char *const forms[][2] = {
      {"open", "open64"},
      {"openat", "openat64"},
      {"creat", "creat64"},
      {"fopen", "fopen64"},
      {"freopen", "freopen64"},
      {"stat", "__stat64_time64"},
      {"stat64", "__stat64_time64"},
      {"lstat", "__lstat64_time64"},
      {"lstat64", "__lstat64_time64"},
      {"fstatat", "__fstatat64_time64"},
      {"fstatat64", "__fstatat64_time64"},
      {"truncate", "truncate64"},
      {"mkstemp", "mkstemp64"},
      {"mkostemp", "mkostemp64"},
      {"mkstemps", "mkstemps64"},
      {"mkostemps", "mkostemps64"},
  };
  for (const auto &form : forms) {
    if (call == form[0]) {
      return form[1];
    }
  }
#endif
  return call;
}
const char *testbox() { return setting("QUOLLEX_TEST_TESTBOX", QUOLLEX_FILES_TESTBOX); }

std::vector<std::string> outcome::lines() const { return split_lines(out); }

outcome run(const std::vector<std::string> &argv, const options &opts) {
  // The sanitizers' runtime, when there is one, must come first.
  std::vector<std::string> preload = words(setting("QUOLLEX_TEST_PRELOAD_FIRST", ""));
  // With no library and no recorder asked for, the program runs with nothing preloaded at all.
  if (opts.preload.empty() && !opts.record) {
    preload.clear();
  }
  preload.insert(preload.end(), opts.preload.begin(), opts.preload.end());
  // The recorder goes last, so a library's lookup of the next definition finds the recorder's
  // before the C library's.
  if (opts.record) {
    preload.emplace_back(recorder());
  }
  std::string preload_value;
  for (const auto &p : preload) {
    preload_value += (preload_value.empty() ? "" : ":") + p;
  }

  // A directory an ordinary user may write its record to.
  char dir[] = "/tmp/quollex-files.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    return {};
  }
  // mkdtemp() makes the directory 0700, which would shut out a program run as another user.
  chmod(dir, 0777);
  const std::string record_path = std::string(dir) + "/record";

  std::vector<std::string> env = opts.env;
  env.push_back("QUOLLEX_RECORD=" + record_path);
  // The emulator's and the sanitizers' settings, unless the caller gave its own.
  const auto given = [&opts](const char *entry) {
    // The comparison includes the "=": for "ASAN_OPTIONS=a" it covers 13 characters, so a caller's
    // "ASAN_OPTIONS_X=1" does not count as the same variable.
    const size_t name_len = strchrnul(entry, '=') - entry;
    return std::any_of(opts.env.begin(), opts.env.end(), [&](const std::string &e) {
      return e.compare(0, name_len + 1, entry, name_len + 1) == 0;
    });
  };
  for (char **e = environ; *e != nullptr; ++e) {
    if ((strncmp(*e, "QEMU_", 5) == 0 || strncmp(*e, "ASAN_", 5) == 0 ||
         strncmp(*e, "UBSAN_", 6) == 0 || strncmp(*e, "LSAN_", 5) == 0) &&
        !given(*e)) {
      env.emplace_back(*e);
    }
  }

  std::vector<std::string> command;
  // The wrapper's options end at "--", so what follows is taken as the command to run.
  if (opts.ordinary_user || !opts.testbox.empty()) {
    command.emplace_back(testbox());
    command.insert(command.end(), opts.testbox.begin(), opts.testbox.end());
    if (opts.ordinary_user) {
      command.emplace_back("--unprivileged");
    }
    command.emplace_back("--");
  }
  const std::vector<std::string> emulator =
      words(setting("QUOLLEX_TEST_EMULATOR", QUOLLEX_FILES_EMULATOR));
  if (!emulator.empty()) {
    // The emulator hands LD_PRELOAD to the emulated program alone.
    command.insert(command.end(), emulator.begin(), emulator.end());
    if (!preload_value.empty()) {
      command.emplace_back("-E");
      command.push_back("LD_PRELOAD=" + preload_value);
    }
  } else if (!preload_value.empty() && command.empty()) {
    env.push_back("LD_PRELOAD=" + preload_value);
  } else if (!preload_value.empty()) {
    // Past testbox: preloaded into it, the libraries would map its own files.
    command.insert(command.end(), {"/usr/bin/env", "LD_PRELOAD=" + preload_value});
  }
  command.insert(command.end(), argv.begin(), argv.end());

  const result res = run_command(command, env);
  outcome out;
  out.status = res.status;
  out.out = res.out;
  out.err = res.err;
  // The record lies inside the scratch directory, so it has to be read before the tree is removed.
  out.records = split_lines(read_file(record_path));
  remove_tree(dir);
  return out;
}

outcome client(const std::vector<std::string> &args, const options &opts) {
  std::vector<std::string> argv = {fileclient()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, opts);
}

std::vector<std::string> entries() { return shm_entries(); }

// True for a dangling symbolic link too, as lstat() looks at the link itself.
bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Removes directories with their contents as well as plain objects. It does not check whose
// /dev/shm this is; in_private_shm() answers that.
void clear() {
  for (const auto &name : shm_entries()) {
    remove_tree("/dev/shm/" + name);
  }
}

// Compares the device number of /dev/shm, in decimal, with the variable's text: device 57 matches
// only "57". An unset variable or a failed stat() means false.
bool in_private_shm() {
  const char *device = getenv("QUOLLEX_PRIVATE_SHM");
  struct stat st {};
  return device != nullptr && stat("/dev/shm", &st) == 0 &&
         std::to_string(static_cast<unsigned long long>(st.st_dev)) == device;
}

}  // namespace quollex::test::files
