// The same names through both libraries: a program's semaphore "/x" and its
// shared memory "/x" belong to the same sandbox, and each library maps every
// name alike ("snap.app.x" for sem_open, "/snap.app.x" for shm_open, the
// C library's own spelling of each). Where the two must differ, the row says
// why.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shm_harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

// What each library handed its next definition for `name` in `sandbox`
// (empty when it called nothing), and what the caller was told.
struct outcome {
  std::string seen;
  std::string line;
};

std::string last_call(const result &res, const std::string &prefix) {
  for (auto it = res.records.rbegin(); it != res.records.rend(); ++it) {
    if (it->rfind(prefix, 0) == 0) {
      return it->substr(prefix.size());
    }
  }
  return "";
}

outcome through_semaphores(const std::string &sandbox, const std::string &name) {
  invocation inv;
  inv.args = {"unlink", name};
  inv.env = {"SNAP_NAME=" + sandbox};
  const result res = run(inv);
  return {last_call(res, "sem_unlink name="), res.lines().empty() ? "" : res.lines()[0]};
}

outcome through_shared_memory(const std::string &sandbox, const std::string &name) {
  shm_invocation inv;
  inv.args = {"unlink", name};
  inv.env = {"SNAP_NAME=" + sandbox};
  const result res = run_shm(inv);
  return {last_call(res, "shm_unlink name="), res.lines().empty() ? "" : res.lines()[0]};
}

enum class kind {
  alike,     // both hand on the same name, shared memory's with its slash
  bad_name,  // no file name once mapped: shared memory refuses it
  too_long,  // longer than a file name once mapped
  scoped,    // already one of the sandbox's names
};

struct name_case {
  const char *what;
  std::string sandbox;
  std::string name;
  kind expect;
  std::string shm_seen;  // for alike rows
};

void PrintTo(const name_case &c, std::ostream *os) { *os << c.what; }

class BothLibraries : public ::testing::TestWithParam<name_case> {};

TEST_P(BothLibraries, MapTheNameAlike) {
  const name_case &c = GetParam();
  const outcome sem = through_semaphores(c.sandbox, c.name);
  const outcome shm = through_shared_memory(c.sandbox, c.name);
  switch (c.expect) {
    case kind::alike:
      EXPECT_EQ(shm.seen, c.shm_seen);
      EXPECT_EQ("/" + sem.seen, shm.seen);
      EXPECT_EQ(sem.line, "unlink failed ENOENT");
      EXPECT_EQ(shm.line, "unlink failed ENOENT");
      break;
    case kind::bad_name:
      // Shared memory refuses such a name itself, as the C library's
      // shm_unlink would (ENOENT). The semaphore library leaves the verdict
      // to the C library's sem_unlink; if it hands the name on, it is the
      // same mapping, and the caller hears the same answer.
      EXPECT_EQ(shm.seen, "");
      EXPECT_EQ(shm.line, "unlink failed ENOENT");
      if (!sem.seen.empty()) {
        const std::string tail = c.name[0] == '/' ? c.name.substr(1) : c.name;
        EXPECT_EQ(sem.seen, "snap." + c.sandbox + "." + tail);
      }
      EXPECT_EQ(sem.line, "unlink failed ENOENT");
      break;
    case kind::scoped:
      // Shared memory leaves a name that already is the sandbox's as it is,
      // as the files library does, so that a program that knows about
      // snaps meets its peers; the semaphore library maps every name.
      EXPECT_EQ(shm.seen, c.shm_seen);
      EXPECT_EQ(sem.seen, "snap." + c.sandbox + "." + c.name.substr(1));
      EXPECT_EQ(sem.line, "unlink failed ENOENT");
      EXPECT_EQ(shm.line, "unlink failed ENOENT");
      break;
    case kind::too_long:
      // A name too long for a file in /dev/shm is too long for both.
      EXPECT_EQ(shm.seen, "");
      EXPECT_EQ(shm.line, "unlink failed ENAMETOOLONG");
      EXPECT_EQ(sem.seen, "");
      EXPECT_EQ(sem.line, "unlink failed ENAMETOOLONG");
      break;
  }
}

const std::string sandbox_10 = "sandbox_10";

std::string slash_and(size_t n) { return "/" + std::string(n, 'n'); }

INSTANTIATE_TEST_SUITE_P(
    Names, BothLibraries,
    ::testing::Values(
        name_case{"plain", "app", "/lock", kind::alike, "/snap.app.lock"},
        name_case{"no slash", "app", "lock", kind::alike, "/snap.app.lock"},
        name_case{"dots and dashes", "app", "/a.b-c_d", kind::alike, "/snap.app.a.b-c_d"},
        name_case{"non-ASCII bytes", "app", "/\xc3\xa9\xff", kind::alike, "/snap.app.\xc3\xa9\xff"},
        name_case{"a name already the sandbox's", "app", "/snap.app.x", kind::scoped,
                  "/snap.app.x"},
        name_case{"a name that only looks mapped", "app", "/snap.apple.x", kind::alike,
                  "/snap.app.snap.apple.x"},
        name_case{"empty sandbox name", "", "/x", kind::alike, "/snap..x"},
        name_case{"instance key", "app_2", "/x", kind::alike, "/snap.app_2.x"},
        // The semaphore library's longest: 245 bytes once mapped.
        name_case{"229 after the slash", sandbox_10, slash_and(229), kind::alike,
                  "/snap.sandbox_10." + std::string(229, 'n')},
        name_case{"empty", "app", "", kind::bad_name, ""},
        name_case{"slash alone", "app", "/", kind::bad_name, ""},
        name_case{"two leading slashes", "app", "//x", kind::bad_name, ""},
        name_case{"inner slash", "app", "/a/b", kind::bad_name, ""},
        name_case{"climbing out", "app", "/x/../../../etc/passwd", kind::bad_name, ""},
        // 256 bytes once mapped: no file may be named so.
        name_case{"past a file name", sandbox_10, slash_and(240), kind::too_long, ""},
        name_case{"far past it", sandbox_10, slash_and(1000), kind::too_long, ""}),
    [](const auto &info) {
      std::string name = info.param.what;
      for (char &ch : name) {
        ch = isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
      }
      return name;
    });

// Between the two bounds the libraries must differ: a semaphore's file is
// "sem." and its name, so its name may be at most four bytes shorter than a
// file name, and the semaphore library keeps a stricter bound still. Shared
// memory takes every name whose file fits.
TEST(BothLibraries, SharedMemoryTakesEveryNameWhoseFileFits) {
  for (size_t n = 230; n <= 239; ++n) {
    SCOPED_TRACE(n);
    const outcome shm = through_shared_memory(sandbox_10, slash_and(n));
    EXPECT_EQ(shm.seen, "/snap.sandbox_10." + std::string(n, 'n'));
    const outcome sem = through_semaphores(sandbox_10, slash_and(n));
    if (!sem.seen.empty()) {
      EXPECT_EQ("/" + sem.seen, shm.seen);
    } else {
      EXPECT_EQ(sem.line, "unlink failed ENAMETOOLONG");
    }
  }
}

// Real objects of both kinds under one name in one sandbox: their files in
// /dev/shm differ by the C library's "sem." alone.
TEST(BothLibraries, MakeTheFilesOfOneSandbox) {
  clear_shm();  // the case may share its /dev/shm when run by hand
  invocation sem;
  sem.args = {"open", "/jobs", "c", "600", "1"};
  sem.env = {"SNAP_NAME=app"};
  sem.preload = preload::library;
  ASSERT_EQ(run(sem).lines(), strings({"open ok"}));
  shm_invocation shm;
  shm.args = {"open", "jobs", "c", "600"};
  shm.env = {"SNAP_NAME=app"};
  shm.preload = preload::library;
  ASSERT_EQ(run_shm(shm).lines(), strings({"open ok"}));
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.jobs", "snap.app.jobs"}));
}

}  // namespace
}  // namespace quollex::test
