// Real programs that share memory by name, under the rules a snap applies to
// /dev/shm (testbox --snap-rules, with hard links allowed as on current snapd
// and denied as on older releases; as root and as an ordinary user):
// Python's multiprocessing.shared_memory (SharedMemory, ShareableList, and
// the resource tracker's clean-up) under the fork, spawn and forkserver start
// methods, and a Boost.Interprocess program (shared_memory_object,
// managed_shared_memory, message_queue, named_condition). Without the
// libraries they fail as a snap user sees them fail; with the semaphore and
// shared-memory libraries they work, every name they use in /dev/shm is the
// sandbox's (the box records every call on any other name: none), and
// nothing is left afterwards. Unconfined, without the libraries, they work:
// that is the reference.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shm_harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

const char python[] = "/usr/bin/python3";  // the distribution's, whatever PATH says
const char instance[] = "app";
const char fallback_message[] =
    "sem_open() wrapper: hard linking tempfile denied. Falling back to rename()";

strings split_lines(const std::string &text) {
  strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// How the box confines the program.
struct confinement {
  const char *name;
  bool rules;         // the snap's rules on /dev/shm
  bool links_denied;  // as older snapd releases
  bool unprivileged;  // run as an ordinary user
};

const confinement snap_modes[] = {
    {"links allowed", true, false, false},
    {"links denied", true, true, false},
    {"links allowed, ordinary user", true, false, true},
    {"links denied, ordinary user", true, true, true},
};
const confinement unconfined = {"unconfined", false, false, false};

enum class libraries { none, semaphores, shared_memory, both };

struct client_run {
  result res;
  strings refusals;  // calls the box refused or would have: names outside the rules
  strings left;      // what /dev/shm holds once every process of the run is gone
};

std::string scratch_file() {
  char path[] = "/tmp/quollex-refusals.XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) {
    fchmod(fd, 0666);  // the box's supervisor may write it as another user
    close(fd);
  }
  return path;
}

client_run run_client(const strings &argv, const confinement &c, libraries libs) {
  clear_shm();
  const std::string refusals = scratch_file();
  strings cmd = {testbox_path()};
  if (c.unprivileged) {
    cmd.emplace_back("--unprivileged");
  }
  if (c.rules) {
    const strings rules = snap_rules(instance, c.links_denied, refusals);
    cmd.insert(cmd.end(), rules.begin(), rules.end());
  }
  // The box's supervisor ends with its command; the reaper keeps the
  // command going until the helpers it leaves behind (Python's resource
  // tracker) are done, so that their calls are judged too.
  cmd.insert(cmd.end(), {"--", QUOLLEX_REAPER});
  cmd.insert(cmd.end(), argv.begin(), argv.end());

  strings env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/tmp",
                 std::string("SNAP_NAME=") + instance,
                 std::string("SNAP_INSTANCE_NAME=") + instance};
  strings preload;
  if (libs == libraries::semaphores || libs == libraries::both) {
    preload.emplace_back(library_path());
  }
  if (libs == libraries::shared_memory || libs == libraries::both) {
    preload.emplace_back(shm_library_path());
  }
  if (!preload.empty()) {
    std::string value = "LD_PRELOAD=";
    for (size_t i = 0; i < preload.size(); ++i) {
      value += (i == 0 ? "" : ":") + preload[i];
    }
    env.push_back(value);
  }

  client_run out;
  // run_command returns once every process holding the output is gone:
  // Python's resource tracker, which outlives the program, included.
  out.res = run_command(cmd, env);
  std::ifstream in(refusals);
  for (std::string line; std::getline(in, line);) {
    out.refusals.push_back(line);
  }
  unlink(refusals.c_str());
  out.left = shm_entries();
  clear_shm();
  return out;
}

std::string described(const client_run &run) {
  std::string text = "status " + std::to_string(run.res.status) + "\nstdout:\n" + run.res.out +
                     "stderr:\n" + run.res.err + "refusals:\n";
  for (const auto &r : run.refusals) {
    text += "  " + r + "\n";
  }
  return text;
}

// Works, keeps to the sandbox's names, leaves nothing. The one refusal a
// box with links denied may record is the semaphore library's first try at
// a link to the sandbox's own semaphore name, after which it moves the file.
void expect_sandboxed(const client_run &run, const confinement &c, const strings &answers) {
  EXPECT_EQ(run.res.status, 0) << described(run);
  EXPECT_EQ(split_lines(run.res.out), answers) << described(run);
  strings strays;
  const std::string refused_link = std::string(" /dev/shm/sem.snap.") + instance + ".";
  for (const auto &r : run.refusals) {
    const bool link = r.rfind("link ", 0) == 0 || r.rfind("linkat ", 0) == 0;
    if (!(c.links_denied && link && r.find(refused_link) == r.find(' '))) {
      strays.push_back(r);
    }
  }
  EXPECT_EQ(strays, strings()) << described(run);
  EXPECT_EQ(run.left, strings());
}

// ---- Python's multiprocessing.shared_memory

const strings python_answers = {"block [254, 253, 252, 251]", "list [42, 'QUOLLEX']",
                                "forgotten True"};
const char tracker_warning[] = "resource_tracker: There appear to be 1 leaked shared_memory";

strings python_client(const char *start_method, const char *part = nullptr) {
  strings argv = {python, "-I", QUOLLEX_CLIENTS_DIR "/shared_memory_client.py", start_method};
  if (part != nullptr) {
    argv.emplace_back(part);
  }
  return argv;
}

class PythonSharedMemory : public ::testing::TestWithParam<const char *> {};

TEST_P(PythonSharedMemory, WorksUnconfinedWithoutTheLibraries) {
  REQUIRE_PROGRAM(python);
  const client_run run = run_client(python_client(GetParam()), unconfined, libraries::none);
  EXPECT_EQ(run.res.status, 0) << described(run);
  EXPECT_EQ(split_lines(run.res.out), python_answers);
  EXPECT_TRUE(contains(run.res.err, tracker_warning)) << run.res.err;
  EXPECT_EQ(run.left, strings());
}

TEST_P(PythonSharedMemory, FailsUnderTheSnapRulesWithoutTheLibraries) {
  REQUIRE_PROGRAM(python);
  REQUIRE_SNAP_RULES();
  for (const auto &mode : snap_modes) {
    SCOPED_TRACE(mode.name);
    const client_run run = run_client(python_client(GetParam()), mode, libraries::semaphores);
    EXPECT_NE(run.res.status, 0);
    EXPECT_TRUE(contains(run.res.err, "PermissionError: [Errno 13] Permission denied: '/psm_"))
        << described(run);
    EXPECT_FALSE(run.refusals.empty());
    EXPECT_EQ(run.left, strings());
  }
}

// The child attaches by name; the resource tracker removes the forgotten
// object at shutdown, through the library, under the sandbox's name.
TEST_P(PythonSharedMemory, WorksUnderTheSnapRulesWithTheLibraries) {
  REQUIRE_PROGRAM(python);
  REQUIRE_SNAP_RULES();
  for (const auto &mode : snap_modes) {
    SCOPED_TRACE(mode.name);
    const client_run run = run_client(python_client(GetParam()), mode, libraries::both);
    expect_sandboxed(run, mode, python_answers);
    EXPECT_TRUE(contains(run.res.err, tracker_warning)) << run.res.err;
  }
}

// Known limitation: multiprocessing.Value and Array take their memory from
// the multiprocessing heap, whose arenas Python makes itself with mkstemp in
// /dev/shm ("pym-<pid>-..."), a name no snap allows; neither library stands
// in front of that. Until a library does, this test shows the failure as
// skipped with the reason; once the program works it fails, so that it is
// turned into a real test.
// multiprocessing.Value and Array keep their data in arena files that Python
// makes itself in /dev/shm (pym-*): neither semaphores nor shared memory, so
// these two libraries leave them refused. The files library is what covers
// them (its own client tests run the same program with all three).
TEST_P(PythonSharedMemory, TheMultiprocessingHeapNeedsTheFilesLibrary) {
  REQUIRE_PROGRAM(python);
  REQUIRE_SNAP_RULES();
  const client_run reference =
      run_client(python_client(GetParam(), "heap"), unconfined, libraries::none);
  ASSERT_EQ(reference.res.status, 0) << described(reference);
  ASSERT_EQ(split_lines(reference.res.out), strings({"heap [42, [3, 6, 9]]"}));

  const client_run run =
      run_client(python_client(GetParam(), "heap"), snap_modes[0], libraries::both);
  EXPECT_NE(run.res.status, 0) << described(run);
  EXPECT_TRUE(
      contains(run.res.err, "PermissionError: [Errno 13] Permission denied: '/dev/shm/pym-"))
      << described(run);
  EXPECT_EQ(run.left, strings());
}

INSTANTIATE_TEST_SUITE_P(StartMethods, PythonSharedMemory,
                         ::testing::Values("fork", "spawn", "forkserver"),
                         [](const auto &info) { return std::string(info.param); });

// ---- Boost.Interprocess

#ifdef QUOLLEX_BOOST_SHM
const strings boost_answers = {"shared_memory_object pong", "managed_shared_memory 42",
                               "message_queue 40", "named_condition notified"};

TEST(BoostInterprocess, WorksUnconfinedWithoutTheLibraries) {
  const client_run run = run_client({QUOLLEX_BOOST_SHM}, unconfined, libraries::none);
  EXPECT_EQ(run.res.status, 0) << described(run);
  EXPECT_EQ(split_lines(run.res.out), boost_answers);
  EXPECT_EQ(run.left, strings());
}

// Shared memory and semaphores both: the segments and queues are shared
// memory, the named_condition's mutex is a named semaphore.
TEST(BoostInterprocess, FailsUnderTheSnapRulesWithoutBothLibraries) {
  REQUIRE_SNAP_RULES();
  for (const libraries libs : {libraries::none, libraries::semaphores, libraries::shared_memory}) {
    for (const auto &mode : snap_modes) {
      SCOPED_TRACE(std::string(mode.name) + ", libraries " +
                   std::to_string(static_cast<int>(libs)));
      const client_run run = run_client({QUOLLEX_BOOST_SHM}, mode, libs);
      EXPECT_NE(run.res.status, 0);
      EXPECT_TRUE(contains(run.res.err, "error: Permission denied")) << described(run);
      EXPECT_FALSE(run.refusals.empty());
    }
  }
}

TEST(BoostInterprocess, WorksUnderTheSnapRulesWithBothLibraries) {
  REQUIRE_SNAP_RULES();
  for (const auto &mode : snap_modes) {
    SCOPED_TRACE(mode.name);
    const client_run run = run_client({QUOLLEX_BOOST_SHM}, mode, libraries::both);
    expect_sandboxed(run, mode, boost_answers);
    // The named semaphore under the mutex is placed by link where links are
    // allowed, moved where they are not.
    EXPECT_EQ(contains(run.res.err, fallback_message), mode.links_denied) << run.res.err;
  }
}
#else
TEST(BoostInterprocess, Client) {
  if (under_ci()) {
    FAIL() << "the Boost.Interprocess client was not built (Debian: libboost-dev)";
  }
  GTEST_SKIP() << "the Boost.Interprocess client was not built (Debian: libboost-dev)";
}
#endif

}  // namespace
}  // namespace quollex::test
