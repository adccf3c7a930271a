// sem_open with O_CREAT inside a sandbox: the file the library builds, on the
// hard-link road and on the rename road a confining sandbox forces.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

const char *const fallback_message =
    "sem_open() wrapper: hard linking tempfile denied. Falling back to rename()\n";

// The ways a sandbox lets (or does not let) a process make a hard link.
struct road {
  const char *what;
  strings deny;
  const char *message;  // what the library writes about it
};
const road roads[] = {
    {"link allowed", {}, ""},
    {"link denied with EPERM", {"link=EPERM", "linkat=EPERM"}, fallback_message},
    {"link denied with EACCES", {"link=EACCES", "linkat=EACCES"}, fallback_message},
};

// The value of a semaphore as a process without the library sees it.
std::string plain_value(const std::string &name) {
  invocation inv;
  inv.preload = preload::none;
  inv.args = {"open", name, "-", "value"};
  const strings lines = run(inv).lines();
  return lines.size() == 2 ? lines[1] : "missing";
}

void make_plain(const std::string &name, const std::string &mode, const std::string &value) {
  invocation make;
  make.preload = preload::none;
  make.args = {"umask", "0", "open", name, "c", mode, value};
  ASSERT_EQ(run(make).lines(), strings({"open ok"}));
}

unsigned mode_of(const std::string &file) {
  unsigned mode = 0;
  long size = 0;
  return file_mode("/dev/shm/" + file, &mode, &size) ? mode : 07777;
}

// A semaphore's whole life in each way a process can meet the library: the
// caller sees the same results, and only the file's name differs.
TEST(Create, LivesTheSameLifeInEachMode) {
  struct mode_case {
    const char *what;
    enum preload how;
    strings env;
    const char *file;
  };
  const mode_case cases[] = {
      {"not preloaded", preload::none, {}, "sem.life"},
      {"preloaded, outside a sandbox", preload::library, {}, "sem.life"},
      {"preloaded, inside a sandbox", preload::library, {"SNAP_NAME=app"}, "sem.snap.app.life"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear_shm();
    invocation first;
    first.preload = c.how;
    first.env = c.env;
    first.args = {"umask", "0",     "open", "/life", "cx", "600", "2",
                  "wait",  "value", "open", "/life", "cx", "600", "2"};
    EXPECT_EQ(run(first).lines(), strings({"open ok", "wait ok", "value 1", "open failed EEXIST"}));
    EXPECT_EQ(shm_entries(), strings({c.file}));
    EXPECT_EQ(mode_of(c.file), 0600U);

    invocation second = first;
    second.args = {"open", "/life", "-", "value", "close", "unlink", "/life", "unlink", "/life"};
    EXPECT_EQ(run(second).lines(),
              strings({"open ok", "value 1", "close ok", "unlink ok", "unlink failed ENOENT"}));
    EXPECT_EQ(shm_entries(), strings());
  }
}

TEST(Create, BuildsTheSemaphoreFileOnEachRoad) {
  for (const auto &r : roads) {
    SCOPED_TRACE(r.what);
    clear_shm();
    invocation inv;
    inv.env = {"SNAP_INSTANCE_NAME=myapp", "QUOLLEX_DEBUG="};
    inv.deny = r.deny;
    inv.args = {"umask", "077", "fds", "open",  "/jobs", "c",
                "640",   "3",   "fds", "value", "post",  "value"};
    const result res = run(inv);
    ASSERT_EQ(res.lines(), strings({"open ok", "value 3", "post ok", "value 4"}));
    EXPECT_TRUE(res.fds_balanced()) << res.out;
    EXPECT_EQ(res.records,
              strings({"dlerror", "dlerror", "sem_open name=snap.myapp.jobs oflag=0"}));

    // Exactly the final file, with exactly the caller's mode, one sem_t big.
    EXPECT_EQ(shm_entries(), strings({"sem.snap.myapp.jobs"}));
    unsigned mode = 0;
    long size = 0;
    ASSERT_TRUE(file_mode("/dev/shm/sem.snap.myapp.jobs", &mode, &size));
    EXPECT_EQ(mode, 0640U);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(plain_value("snap.myapp.jobs"), "value 4");

    // mkstemp's six characters vary; everything else is exact.
    const std::string seen = std::regex_replace(
        res.err, std::regex("(tmp name: /dev/shm/snap\\.myapp\\.jobs\\.)[A-Za-z0-9]{6}\n"),
        "$1XXXXXX\n");
    EXPECT_EQ(seen, std::string("QUOLLEX: sem_open()\n"
                                "QUOLLEX: requested name: /jobs\n"
                                "QUOLLEX: rewritten name: snap.myapp.jobs\n"
                                "QUOLLEX: tmp name: /dev/shm/snap.myapp.jobs.XXXXXX\n") +
                        r.message);
  }
}

TEST(Create, WritesOnlyTheFallbackMessageWithoutTheSwitch) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.deny = roads[1].deny;
  inv.args = {"open", "/q", "c", "600", "0"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok"}));
  EXPECT_EQ(res.err, fallback_message);
}

TEST(Create, SetsTheModeExactlyWhateverTheUmask) {
  struct mode_case {
    const char *umask;
    const char *mode;
    unsigned expected;
  };
  const mode_case cases[] = {
      {"077", "640", 0640}, {"022", "666", 0666}, {"0", "600", 0600}, {"777", "604", 0604}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask + ", mode " + c.mode);
    clear_shm();
    invocation inv;
    inv.env = {"SNAP_NAME=app"};
    inv.args = {"umask", c.umask, "open", "/m", "c", c.mode, "1"};
    ASSERT_EQ(run(inv).lines(), strings({"open ok"}));
    EXPECT_EQ(mode_of("sem.snap.app.m"), c.expected);
  }
}

// An existing semaphore keeps its count and mode on either road: without
// O_EXCL it is opened, with O_EXCL the call fails with EEXIST.
TEST(Create, KeepsAnExistingSemaphoreOnEachRoad) {
  for (const auto &r : roads) {
    for (const bool exclusive : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (exclusive ? ", O_EXCL" : ", no O_EXCL"));
      clear_shm();
      make_plain("snap.app.q", "604", "5");
      invocation inv;
      inv.env = {"SNAP_NAME=app"};
      inv.deny = r.deny;
      inv.args = {"fds", "open", "/q", exclusive ? "cx" : "c", "600", "1", "value", "fds"};
      const result res = run(inv);
      if (exclusive) {
        EXPECT_EQ(res.lines(), strings({"open failed EEXIST", "value failed"}));
        EXPECT_EQ(res.records, strings({"dlerror", "dlerror"}));
      } else {
        EXPECT_EQ(res.lines(), strings({"open ok", "value 5"}));
      }
      EXPECT_TRUE(res.fds_balanced()) << res.out;
      EXPECT_EQ(shm_entries(), strings({"sem.snap.app.q"}));
      EXPECT_EQ(mode_of("sem.snap.app.q"), 0604U);
      EXPECT_EQ(plain_value("snap.app.q"), "value 5");
    }
  }
}

TEST(Create, SharesASemaphoreBetweenProcessesOfTheSandbox) {
  for (const auto &r : roads) {
    SCOPED_TRACE(r.what);
    clear_shm();
    invocation maker;
    maker.env = {"SNAP_NAME=app"};
    maker.deny = r.deny;
    maker.args = {"open", "/shared", "cx", "600", "0", "post", "post", "close"};
    ASSERT_EQ(run(maker).lines(), strings({"open ok", "post ok", "post ok", "close ok"}));

    invocation user;
    user.env = {"SNAP_INSTANCE_NAME=app"};
    user.deny = r.deny;
    user.args = {"open", "/shared", "-", "wait", "value", "close", "unlink", "/shared"};
    EXPECT_EQ(run(user).lines(),
              strings({"open ok", "wait ok", "value 1", "close ok", "unlink ok"}));
    EXPECT_EQ(shm_entries(), strings());
  }
}

// Processes that create one name at the same moment: under O_EXCL exactly one
// wins; without it all of them end up with the one same semaphore.
TEST(Create, RacingCreatorsAgreeOnOneSemaphore) {
  constexpr int racers = 8;
  for (const auto &r : roads) {
    for (const bool exclusive : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (exclusive ? ", O_EXCL" : ", no O_EXCL"));
      clear_shm();
      invocation racer;
      racer.env = {"SNAP_NAME=app"};
      racer.deny = r.deny;
      racer.preload = preload::library;
      racer.args = {"open", "/race", exclusive ? "cx" : "c", "600", "0", "post"};
      const std::vector<result> results = run_together(std::vector<invocation>(racers, racer));
      int winners = 0;
      for (const auto &res : results) {
        const strings lines = res.lines();
        ASSERT_FALSE(lines.empty()) << res.err;
        if (lines[0] == "open ok") {
          ++winners;
          EXPECT_EQ(lines, strings({"open ok", "post ok"}));
        } else {
          EXPECT_TRUE(exclusive) << lines[0];
          EXPECT_EQ(lines[0], "open failed EEXIST");
        }
      }
      EXPECT_EQ(winners, exclusive ? 1 : racers);
      EXPECT_EQ(shm_entries(), strings({"sem.snap.app.race"}));
      // Every winner posted to the one semaphore that carries the name.
      EXPECT_EQ(plain_value("snap.app.race"), "value " + std::to_string(winners));
    }
  }
}

}  // namespace
}  // namespace quollex::test
