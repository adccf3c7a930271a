// Real programs that make their own files in /dev/shm: Python's
// multiprocessing heap (Value, Array), tempfile.mkstemp there, and lock files
// as a DDS participant makes them. Under a snap's /dev/shm rules, with hard
// links allowed and denied, each fails with the C library alone (the error a
// snap user meets) and works with the three libraries preloaded, leaving
// nothing behind; in a private /dev/shm without rules, every name the
// libraries make is the sandbox's, in every order of preloading.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "files_harness.h"

namespace quollex::test::files {
namespace {

using strings = std::vector<std::string>;

const char python[] = "/usr/bin/python3";  // the distribution's, whatever PATH says
const char script[] = QUOLLEX_FILES_CLIENTS_DIR "/files_client.py";

// Fast DDS, in a sanitized build: besides its leaks at exit, the runtime
// finds a mismatched delete in its own teardown of a participant (with the
// C library alone too) and would end the process there, before it removes
// its files. Both are Fast DDS's; every other check stays on.
strings dds_environment(strings env) {
  const char *asan = getenv("ASAN_OPTIONS");
  if (asan != nullptr) {
    env.push_back(std::string("ASAN_OPTIONS=") + asan +
                  ":detect_leaks=0:new_delete_type_mismatch=0");
  }
  return env;
}

// Whether this testbox enforces a snap's rules.
bool snap_rules_available() {
  options o;
  o.testbox = {"--snap-rules", "app"};
  return run({"/bin/true"}, o).status == 0;
}

struct client_case {
  const char *label;
  strings argv;
  strings works;        // the lines of a run that works
  const char *refusal;  // what the C library alone reports under the rules
};

const strings heap_lines = {"value 42", "array [0.0, 1.5, 3.0, 4.5]", "exit 0"};

const client_case clients[] = {
    {"python_heap_fork",
     {python, "-I", script, "heap", "fork"},
     heap_lines,
     "PermissionError: [Errno 13] Permission denied: '/dev/shm/pym-"},
    {"python_heap_spawn",
     {python, "-I", script, "heap", "spawn"},
     heap_lines,
     "PermissionError: [Errno 13] Permission denied: '/dev/shm/pym-"},
    {"python_mkstemp",
     {python, "-I", script, "mkstemp"},
     {"made /dev/shm 4", "unlinked False"},
     "PermissionError: [Errno 13] Permission denied: '/dev/shm/pym-"},
    {"lock_files",
     {QUOLLEX_LOCKFILES, "fastrtps_0f3a9c_el", "fastrtps_port7411_sl"},
     {"open-create /dev/shm/fastrtps_0f3a9c_el ok", "flock /dev/shm/fastrtps_0f3a9c_el ok",
      "held-elsewhere /dev/shm/fastrtps_0f3a9c_el ok",
      "reopen-elsewhere /dev/shm/fastrtps_0f3a9c_el ok", "remove /dev/shm/fastrtps_0f3a9c_el ok",
      "gone /dev/shm/fastrtps_0f3a9c_el ok", "open-create /dev/shm/fastrtps_port7411_sl ok",
      "flock /dev/shm/fastrtps_port7411_sl ok", "held-elsewhere /dev/shm/fastrtps_port7411_sl ok",
      "reopen-elsewhere /dev/shm/fastrtps_port7411_sl ok",
      "remove /dev/shm/fastrtps_port7411_sl ok", "gone /dev/shm/fastrtps_port7411_sl ok"},
     "open-create /dev/shm/fastrtps_0f3a9c_el failed: EACCES (Permission denied)"},
};

struct rules_case {
  client_case c;
  bool links_denied;
};

void PrintTo(const rules_case &r, std::ostream *os) {
  *os << r.c.label << (r.links_denied ? ", links denied" : ", links allowed");
}

std::string rules_name(const testing::TestParamInfo<rules_case> &info) {
  return std::string(info.param.c.label) +
         (info.param.links_denied ? "_links_denied" : "_links_allowed");
}

class UnderSnapRules : public testing::TestWithParam<rules_case> {
 protected:
  void SetUp() override {
    QUOLLEX_REQUIRE(access(python, X_OK) == 0,
                    std::string(python) + " is missing (Debian: python3)");
    QUOLLEX_REQUIRE(snap_rules_available(), "this testbox has no --snap-rules");
    clear();
  }
  void TearDown() override { clear(); }

  static options rules(bool preloaded) {
    options o;
    o.env = leaks_unreported({"SNAP_NAME=app", "SNAP_INSTANCE_NAME=app", "PATH=/usr/bin:/bin"});
    o.testbox = {"--snap-rules", "app"};
    if (GetParam().links_denied) {
      o.testbox.insert(o.testbox.end(), {"--links", "denied"});
    }
    if (preloaded) {
      o.preload = every_library();
    }
    return o;
  }
};

TEST_P(UnderSnapRules, FailsWithTheCLibraryAlone) {
  const client_case &c = GetParam().c;
  const outcome res = run(c.argv, rules(false));
  EXPECT_NE(res.status, 0) << res.out << res.err;
  EXPECT_NE((res.out + res.err).find(c.refusal), std::string::npos) << res.out << res.err;
}

TEST_P(UnderSnapRules, WorksWithTheLibrariesAndLeavesNothing) {
  const client_case &c = GetParam().c;
  // Every call on a name outside the rules is noted here: none may be.
  char dir[] = "/tmp/quollex-refusals.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string refusals = std::string(dir) + "/refusals";
  options o = rules(true);
  o.testbox.insert(o.testbox.end(), {"--refusals", refusals});
  const outcome res = run(c.argv, o);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.lines(), c.works) << res.err;
  EXPECT_EQ(entries(), strings{});
  // Where links are refused, the semaphore library's links to its own names
  // are, before it moves the file instead; nothing else ever is.
  std::ifstream in(refusals);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(GetParam().links_denied && (line.rfind("link /dev/shm/sem.snap.app.", 0) == 0 ||
                                            line.rfind("linkat /dev/shm/sem.snap.app.", 0) == 0))
        << line;
  }
  unlink(refusals.c_str());
  rmdir(dir);
}

int occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A Fast DDS publisher and subscriber in two processes of one snap, over the
// shared-memory transport alone: its segments (shm_open), their mutexes
// (sem_open) and its lock files (open, flock) all in /dev/shm.
class DdsUnderSnapRules : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUOLLEX_REQUIRE(!std::string(QUOLLEX_DDS_CLIENT).empty(),
                    "the Fast DDS client was not built (Debian: libfastrtps-dev)");
    QUOLLEX_REQUIRE(snap_rules_available(), "this testbox has no --snap-rules");
    clear();
  }
  void TearDown() override { clear(); }

  // Both participants at once; their lines sorted.
  static outcome pair(const options &o) {
    const std::string client = QUOLLEX_DDS_CLIENT;
    outcome res = run({"/bin/sh", "-c", client + " sub & " + client + " pub; wait $!; wait"}, o);
    strings lines = res.lines();
    std::sort(lines.begin(), lines.end());
    res.out.clear();
    for (const auto &l : lines) {
      res.out += l + "\n";
    }
    return res;
  }

  static options rules(bool preloaded) {
    options o;
    o.env = dds_environment({"SNAP_NAME=app", "PATH=/usr/bin:/bin"});
    o.testbox = {"--snap-rules", "app"};
    if (GetParam()) {
      o.testbox.insert(o.testbox.end(), {"--links", "denied"});
    }
    if (preloaded) {
      o.preload = every_library();
    }
    return o;
  }
};

TEST_P(DdsUnderSnapRules, FailsWithTheCLibraryAlone) {
  // Fast DDS logs its own errors on standard output, from a thread of its
  // own, so its pieces of lines and ours may mix: counted as text.
  const outcome res = pair(rules(false));
  EXPECT_EQ(occurrences(res.out, "no participant"), 2) << res.out;
  EXPECT_NE(res.out.find("Failed to create segment"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("Permission denied"), std::string::npos) << res.out;
}

TEST_P(DdsUnderSnapRules, DeliversEverySampleWithTheLibrariesAndLeavesNothing) {
  const outcome res = pair(rules(true));
  EXPECT_EQ(res.lines(), strings({"published", "received 10"})) << res.err;
  EXPECT_EQ(entries(), strings{});
}

// A publisher killed with SIGKILL while it waits for a subscriber leaves its
// segments, their mutexes and its lock files behind; a new pair then runs and
// cleans up what it finds to be a dead participant's. What is left at each
// step under a snap's rules through the libraries is what is left in a
// private /dev/shm with the C library alone, as the program lists it (the
// sandbox's view), and every file is the sandbox's. The participants' random
// identifiers are set aside.
TEST_P(DdsUnderSnapRules, LeavesAfterAKilledPublisherWhatTheCLibraryAloneLeaves) {
  const std::string client = QUOLLEX_DDS_CLIENT;
  const std::string script = client +
                             " pub & p=$!\n"
                             "i=0\n"
                             "until ls /dev/shm | grep -q _port; do\n"
                             "  sleep 0.1; i=$((i + 1)); [ $i -lt 300 ] || break\n"
                             "done\n"
                             "sleep 0.5; kill -9 $p; wait $p\n"
                             "ls /dev/shm | sed 's/^/left /'\n" +
                             client + " sub & " + client +
                             " pub; wait $!; wait\n"
                             "ls /dev/shm | sed 's/^/after /'\n";
  const auto lines_of = [](const outcome &res) {
    strings out;
    for (const std::string &line : res.lines()) {
      static const std::regex random("[0-9a-f]{16}");
      out.push_back(std::regex_replace(line, random, "H"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  options alone;
  alone.env = dds_environment({"PATH=/usr/bin:/bin"});
  const strings reference = lines_of(run({"/bin/sh", "-c", script}, alone));
  ASSERT_NE(std::find(reference.begin(), reference.end(), "received 10"), reference.end())
      << join(reference, "\n");
  clear();
  const strings ours = lines_of(run({"/bin/sh", "-c", script}, rules(true)));
  EXPECT_EQ(ours, reference);
  for (const std::string &name : entries()) {
    EXPECT_EQ(name.rfind("snap.app.", 0) == 0 || name.rfind("sem.snap.app.", 0) == 0, true) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, DdsUnderSnapRules, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "links_denied" : "links_allowed");
                         });

std::vector<rules_case> rules_cases() {
  std::vector<rules_case> out;
  for (const client_case &c : clients) {
    for (const bool denied : {false, true}) {
      out.push_back({c, denied});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Clients, UnderSnapRules, testing::ValuesIn(rules_cases()), rules_name);

// Every library, in one order; the stack client reports /dev/shm while
// a semaphore, a shared-memory segment and a heap arena are alive.
struct order_case {
  strings order;  // the libraries' ids
  const char *start_method;
};

void PrintTo(const order_case &o, std::ostream *os) {
  for (const auto &i : o.order) {
    *os << i << " ";
  }
  *os << o.start_method;
}

std::string order_name(const testing::TestParamInfo<order_case> &info) {
  std::string name;
  for (const auto &i : info.param.order) {
    name += i + "_";
  }
  return name + info.param.start_method;
}

class Stacked : public testing::TestWithParam<order_case> {
 protected:
  void SetUp() override {
    QUOLLEX_REQUIRE(access(python, X_OK) == 0,
                    std::string(python) + " is missing (Debian: python3)");
    clear();
  }
  void TearDown() override { clear(); }
};

std::string library_named(const std::string &which) {
#define QUOLLEX_LIBRARY_NAMED(id, ...) \
  if (which == #id) {                  \
    return library_path(library::id);  \
  }
  QUOLLEX_TEST_LIBRARIES(QUOLLEX_LIBRARY_NAMED)
#undef QUOLLEX_LIBRARY_NAMED
  return {};
}

TEST_P(Stacked, EveryNameIsTheSandboxsInEveryOrder) {
  options o;
  o.env = leaks_unreported({"SNAP_NAME=app", "PATH=/usr/bin:/bin"});
  for (const auto &which : GetParam().order) {
    o.preload.push_back(library_named(which));
  }
  const outcome res = run({python, "-I", script, "stack", GetParam().start_method}, o);
  ASSERT_EQ(res.status, 0) << res.err;
  const strings lines = res.lines();
  ASSERT_EQ(lines.size(), 2U) << res.out;
  EXPECT_EQ(lines[1], "segment 7");
  std::istringstream seen(lines[0].substr(std::string("entries").size()));
  int segments = 0;
  for (std::string name; seen >> name;) {
    const bool ours = name.rfind("snap.app.", 0) == 0 || name.rfind("sem.snap.app.", 0) == 0;
    EXPECT_TRUE(ours) << name;
    segments += name.rfind("snap.app.psm_", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(segments, 1) << lines[0];
  // The lock files the lock-file client makes go through the same stack.
  const outcome locks = run({QUOLLEX_LOCKFILES, "fastrtps_0f3a9c_el"}, o);
  EXPECT_EQ(locks.status, 0) << locks.out << locks.err;
  EXPECT_EQ(entries(), strings{});
}

std::vector<order_case> orders() {
  strings names = {
#define QUOLLEX_LIBRARY_ID(id, ...) #id,
      QUOLLEX_TEST_LIBRARIES(QUOLLEX_LIBRARY_ID)
#undef QUOLLEX_LIBRARY_ID
  };
  std::sort(names.begin(), names.end());
  std::vector<order_case> out;
  do {
    for (const char *method : {"fork", "spawn"}) {
      out.push_back({names, method});
    }
  } while (std::next_permutation(names.begin(), names.end()));
  return out;
}

INSTANTIATE_TEST_SUITE_P(Orders, Stacked, testing::ValuesIn(orders()), order_name);

}  // namespace
}  // namespace quollex::test::files
