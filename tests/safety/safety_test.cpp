// Every call of the three libraries where a program may make it: on an 8 KiB
// alternate signal stack, on a thread with a 16 KiB stack, in a signal
// handler that interrupted malloc, in the fork child of a parent whose other
// threads hold the C library's locks, beside a thread that calls setenv, and
// plainly with errno looked at after each call. Each scenario runs in a
// sandbox (with a keep pattern and a UTF-8 locale, so the kept-name matching
// runs in a multibyte locale) and outside one, with the C library alone (the
// reference: it passes every case, or the case is wrong), each library alone,
// and all three through the launcher. The fixture, callall, makes the calls;
// its verdicts are checked here, its stack figures printed.
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_harness.h"
#include "harness.h"

namespace quollex::test::files {
namespace {

using strings = std::vector<std::string>;

// Every interposed call, from the libraries' own tables.
#define QUOLLEX_CALL(symbol, ...) #symbol,
const char *const table_calls[] = {
#include "quollex-every-call.def"
};
#undef QUOLLEX_CALL

struct scenario {
  const char *test_name;
  const char *fixture_name;  // callall's name for it
  // Why the scenario's cases are disabled (nullptr: they run). It goes into
  // the printed parameter, and so into the name under which CTest lists
  // each case as not run.
  const char *disabled_because = nullptr;
};

const scenario scenarios[] = {
    {"Plain", "plain"},
    {"AltStack8K", "altstack"},
    {"Thread16K", "thread"},
    {"SignalInMalloc", "malloc-signal"},
    {"ForkWithLocksHeld", "fork-locked"},
    {"BesideSetenv", "setenv"},
};

enum class libraries { c_library, one, launcher };

struct library_set {
  const char *test_name;
  libraries which;
  library one = {};  // for libraries::one
};

// The C library alone, each registered library alone, all through the launcher.
const library_set library_sets[] = {
    {"CLibrary", libraries::c_library},
#define QUOLLEX_LIBRARY_SET(id, name, key, camel, ...) {camel, libraries::one, library::id},
    QUOLLEX_TEST_LIBRARIES(QUOLLEX_LIBRARY_SET)
#undef QUOLLEX_LIBRARY_SET
        {"Launcher", libraries::launcher},
};

struct safety_case {
  scenario what;
  library_set with;
  bool sandbox;
};

void PrintTo(const safety_case &c, std::ostream *os) {
  *os << c.what.test_name << " with " << c.with.test_name << (c.sandbox ? " in" : " outside")
      << " a sandbox";
  if (c.what.disabled_because != nullptr) {
    *os << ", disabled: " << c.what.disabled_because;
  }
}

std::string case_name(const testing::TestParamInfo<safety_case> &info) {
  return std::string(info.param.what.test_name) + "_" + info.param.with.test_name +
         (info.param.sandbox ? "_InSandbox" : "_Outside");
}

std::vector<safety_case> every_case(const std::vector<scenario> &which) {
  std::vector<safety_case> out;
  for (const scenario &s : which) {
    for (const library_set &l : library_sets) {
      for (const bool sandbox : {true, false}) {
        out.push_back({s, l, sandbox});
      }
    }
  }
  return out;
}

// The launcher staged with the libraries the way they are installed,
// or empty where it cannot run the fixture (under an emulator).
const char *launcher() { return setting("QUOLLEX_TEST_LAUNCHER_STAGED", QUOLLEX_SAFETY_LAUNCHER); }

bool emulated() {
  return !words(setting("QUOLLEX_TEST_EMULATOR", QUOLLEX_SAFETY_EMULATOR)).empty();
}

// Seconds after which a call counts as hung.
int call_timeout() { return emulated() ? 10 : 5; }

// A directory outside /dev/shm for the fixture's files, removed afterwards.
class scratch_dir {
 public:
  scratch_dir() {
    char tmpl[] = "/tmp/quollex-safety.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      path_ = tmpl;
    }
  }
  ~scratch_dir() {
    if (!path_.empty()) {
      remove_tree(path_);
    }
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

outcome run_fixture(const safety_case &c, const std::string &scratch) {
  options opts;
  opts.env = {"LC_ALL=C.UTF-8",         "QUOLLEX_SHM_KEEP=keep*:other*", "PATH=/usr/bin:/bin",
              "QUOLLEX_SAFETY_PAD_0=a", "QUOLLEX_SAFETY_PAD_1=b",        "QUOLLEX_SAFETY_PAD_2=c",
              "QUOLLEX_SAFETY_PAD_3=d"};
  if (c.sandbox) {
    opts.env.emplace_back("SNAP_NAME=app");
    opts.env.emplace_back("SNAP_INSTANCE_NAME=app");
  }
  // The fixture writes its verdicts when every operation has ended, and
  // bounds each of them itself; the whole run may take minutes under the
  // sanitizers (ctest's own limit for a test is 300 s).
  opts.silence_limit_s = 280;
  strings argv = {QUOLLEX_CALLALL, c.what.fixture_name, std::to_string(call_timeout()), scratch};
  switch (c.with.which) {
    case libraries::c_library:
      break;
    case libraries::one:
      opts.preload = {library_path(c.with.one)};
      break;
    case libraries::launcher:
      if (launcher()[0] != '\0') {
        argv.insert(argv.begin(), launcher());
      } else {
        // No launcher for the emulated program: its LD_PRELOAD, in its order.
        std::cout << "note: the launcher cannot run here; every library preloaded in its "
                     "order instead\n";
        opts.preload = every_library();
      }
      break;
  }
  return run(argv, opts);
}

bool small_stack(const scenario &s) {
  return s.fixture_name == std::string("altstack") || s.fixture_name == std::string("thread");
}

// "<symbol> <place>" of a verdict line.
std::string call_and_place(const std::string &line) {
  const strings w = words(line);
  return w.size() < 2 ? line : w[0] + " " + w[1];
}

// The calls and places among `lines` that crashed.
std::set<std::string> crashed(const strings &lines) {
  std::set<std::string> out;
  for (const std::string &line : lines) {
    if (line.find(" FAIL crashed (SIGSEGV)") != std::string::npos) {
      out.insert(call_and_place(line));
    }
  }
  return out;
}

class Calls : public testing::TestWithParam<safety_case> {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

// Every call succeeds, leaves errno as it was, and neither crashes nor hangs
// the process; every call of every table is among them.
TEST_P(Calls, EveryCallSucceedsAndKeepsErrno) {
  const safety_case &c = GetParam();
  if (emulated() && c.what.fixture_name == std::string("thread")) {
    // Under qemu-user the C library alone, making no call at all, overruns
    // a 16 KiB thread stack (seen with qemu-aarch64-static): there the case
    // measures the emulator, not the machine.
    GTEST_SKIP() << "a 16 KiB thread stack does not hold the thread's own start under the emulator";
  }
  if (emulated() && c.what.fixture_name == std::string("fork-locked")) {
    // qemu-user's own locks, held by the other emulated threads at the
    // fork, now and then stop the child inside the emulator, with the C
    // library alone, where no alarm reaches it (seen with qemu-aarch64-static).
    GTEST_SKIP() << "a fork child of a threaded process may hang inside the emulator itself";
  }
  scratch_dir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const outcome out = run_fixture(c, scratch.path());
  ASSERT_EQ(out.status, 0) << out.err;

  strings failures;
  std::set<std::string> seen;
  for (const std::string &line : out.lines()) {
    const strings w = words(line);
    if (w.size() < 3) {
      failures.push_back("unreadable line: " + line);
      continue;
    }
    if (w[0] == "stack") {
      // The stack each call used: a figure for the benchmarks, not asserted
      // beyond the scenario's own limit (a call past it crashed, above).
      std::cout << line << "\n";
      continue;
    }
    seen.insert(w[0]);
    if (w[2] != "ok" && w[2] != "skip") {
      failures.push_back(line);
    }
  }
  for (const char *symbol : table_calls) {
    EXPECT_EQ(seen.count(symbol), 1U) << symbol << " was never called";
  }
  if (small_stack(c.what) && !failures.empty()) {
    // The stack is the scenario's limit for the C library's own part of a
    // call too: where the C library alone overruns it (a machine whose
    // signal frame or thread start is large), the same call with a library
    // crashes as well, and says nothing of the library.
    std::set<std::string> theirs = crashed(failures);
    if (c.with.which != libraries::c_library) {
      safety_case alone = c;
      alone.with = {"CLibrary", libraries::c_library};
      clear();
      scratch_dir again;
      theirs = crashed(run_fixture(alone, again.path()).lines());
    }
    strings ours;
    for (const std::string &line : failures) {
      if (theirs.count(call_and_place(line)) != 0) {
        std::cout << "note: the C library alone overruns this stack as well: " << line << "\n";
      } else {
        ours.push_back(line);
      }
    }
    failures = ours;
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed:\n" << join(failures, "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Safety, Calls, testing::ValuesIn(every_case({std::begin(scenarios), std::end(scenarios)})),
    case_name);

// Beside a thread that also adds and removes names (setenv of a new one,
// unsetenv), the environment array itself is reallocated and freed under
// any reader. The C library's calls read nothing of it; a library that reads
// it on a call races with that. Not among the cases run by default: a
// library that reads the environment once, at its first call, still races
// there, and the semaphore library reads it on every call by design.
class CallsAddingNames : public Calls {};

TEST_P(CallsAddingNames, DISABLED_EveryCallSucceedsAndKeepsErrno) {
  const safety_case &c = GetParam();
  scratch_dir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const outcome out = run_fixture(c, scratch.path());
  ASSERT_EQ(out.status, 0) << out.err;
  strings failures;
  for (const std::string &line : out.lines()) {
    const strings w = words(line);
    if (w.size() >= 3 && w[0] != "stack" && w[2] != "ok" && w[2] != "skip") {
      failures.push_back(line);
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed:\n" << join(failures, "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Safety, CallsAddingNames,
    testing::ValuesIn(
        every_case({{"BesideSetenvAddRemove", "setenv-add-remove",
                     "setenv of a new name frees the environment array under any reader, and the "
                     "libraries read it, the semaphore library on every call, the others at their "
                     "first call"}})),
    case_name);

}  // namespace
}  // namespace quollex::test::files
