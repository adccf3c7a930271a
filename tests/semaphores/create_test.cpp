// sem_open with O_CREAT inside a sandbox: the file the library builds, on the
// hard-link road and on the roads where a sandbox refuses hard links.
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <semaphore.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {
// The size of the C library's semaphore file: one sem_t, which is 32 bytes
// on a 64-bit machine and 16 on a 32-bit one (armhf). The test programs are
// built for the machine under test, so it is that machine's figure.
constexpr long sem_file_size = sizeof(long) == 8 ? 32 : 16;
static_assert(sizeof(sem_t) == sem_file_size, "a sem_t of another size: check its image");
}  // namespace

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

std::string road_name(const testing::TestParamInfo<road> &info) { return info.param.name; }

// Under the snap's rules the library never tries a name they refuse.
void expect_no_refusals(const result &res, const road &r) {
  EXPECT_EQ(refusals_outside_rules(res, r), strings()) << res.err;
}

// A semaphore's whole life in each way a process can meet the library: the
// caller sees the same results, and only the file's name differs.
struct mode_case {
  const char *name;
  enum preload how;
  strings env;
  const char *file;
};

void PrintTo(const mode_case &c, std::ostream *os) { *os << c.name; }

class CreateInEachMode : public testing::TestWithParam<mode_case> {};

TEST_P(CreateInEachMode, LivesTheSameLife) {
  const mode_case &c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(
    Modes, CreateInEachMode,
    testing::Values(mode_case{"NotPreloaded", preload::none, {}, "sem.life"},
                    mode_case{"PreloadedOutsideASandbox", preload::library, {}, "sem.life"},
                    mode_case{"PreloadedInsideASandbox",
                              preload::library,
                              {"SNAP_NAME=app"},
                              "sem.snap.app.life"}),
    [](const testing::TestParamInfo<mode_case> &info) { return info.param.name; });

class CreateOnRoad : public testing::TestWithParam<road> {};

TEST_P(CreateOnRoad, BuildsTheSemaphoreFile) {
  invocation inv;
  inv.env = {"SNAP_INSTANCE_NAME=app", "QUOLLEX_DEBUG="};
  GetParam().apply(inv);
  inv.args = {"umask", "077", "fds", "open",  "/jobs", "c",
              "640",   "3",   "fds", "value", "post",  "value"};
  const result res = run(inv);
  ASSERT_EQ(res.lines(), strings({"open ok", "value 3", "post ok", "value 4"})) << res.err;
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  // First the open of an existing one, which finds none; then the open of
  // the one this call placed, with none of the caller's flags.
  EXPECT_EQ(calls(res), strings({"sem_open name=snap.app.jobs oflag=0",
                                 "sem_open name=snap.app.jobs oflag=0"}));
  expect_no_refusals(res, GetParam());

  // Exactly the final file, with exactly the caller's mode, one sem_t big.
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.jobs"}));
  unsigned mode = 0;
  long size = 0;
  ASSERT_TRUE(file_mode("/dev/shm/sem.snap.app.jobs", &mode, &size));
  EXPECT_EQ(mode, 0640U);
  EXPECT_EQ(size, sem_file_size);
  EXPECT_EQ(plain_value("snap.app.jobs"), "value 4");

  // mkstemp's six characters vary; everything else is exact.
  const std::string seen = std::regex_replace(
      res.err, std::regex("(tmp name: /dev/shm/snap\\.app\\.jobs\\.)[A-Za-z0-9]{6}\n"),
      "$1XXXXXX\n");
  EXPECT_EQ(seen, std::string("QUOLLEX: sem_open()\n"
                              "QUOLLEX: requested name: /jobs\n"
                              "QUOLLEX: rewritten name: snap.app.jobs\n"
                              "QUOLLEX: tmp name: /dev/shm/snap.app.jobs.XXXXXX\n") +
                      fallback_for(GetParam()));
}

// The semaphore file holds exactly what the C library writes into one it
// makes itself: the count and the process-shared flag included.
TEST_P(CreateOnRoad, WritesTheImageTheCLibraryWrites) {
  make_plain("/reference", "600", "3");
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.args = {"open", "/q", "c", "600", "3"};
  ASSERT_EQ(run(inv).lines(), strings({"open ok"}));
  const std::string reference = shm_contents("sem.reference");
  ASSERT_EQ(reference.size(), static_cast<size_t>(sem_file_size));
  EXPECT_EQ(shm_contents("sem.snap.app.q"), reference);
}

TEST_P(CreateOnRoad, WritesOnlyTheFallbackMessageWithoutTheSwitch) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.args = {"open", "/q", "c", "600", "0"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok"}));
  EXPECT_EQ(res.err, fallback_for(GetParam()));
  expect_no_refusals(res, GetParam());
}

TEST_P(CreateOnRoad, SharesASemaphoreBetweenProcessesOfTheSandbox) {
  invocation maker;
  maker.env = {"SNAP_NAME=app"};
  GetParam().apply(maker);
  maker.args = {"open", "/shared", "cx", "600", "0", "post", "post", "close"};
  ASSERT_EQ(run(maker).lines(), strings({"open ok", "post ok", "post ok", "close ok"}));

  invocation user;
  user.env = {"SNAP_INSTANCE_NAME=app"};
  GetParam().apply(user);
  user.args = {"open", "/shared", "-", "wait", "value", "close", "unlink", "/shared"};
  EXPECT_EQ(run(user).lines(), strings({"open ok", "wait ok", "value 1", "close ok", "unlink ok"}));
  EXPECT_EQ(shm_entries(), strings());
}

// The cancellation state is the caller's again after the call, whichever it
// was; the library turns it off only while it builds the file.
TEST_P(CreateOnRoad, RestoresTheCancellationState) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.args = {"open",    "/a",   "c",  "600", "1",   "cancelstate", "cancelstate",
              "disable", "open", "/b", "c",   "600", "1",           "cancelstate"};
  EXPECT_EQ(run(inv).lines(), strings({"open ok", "cancelstate enabled", "cancelstate disabled",
                                       "open ok", "cancelstate disabled"}));
}

// The negative control: the C library alone on the same road. Under a
// snap's rules it fails as in a snap, with EACCES at its first file, the
// temporary sem.XXXXXX; where another sandbox refuses links, at the link.
TEST_P(CreateOnRoad, TheCLibraryAloneFailsWhereTheSandboxRefuses) {
  const road &r = GetParam();
  invocation inv;
  inv.preload = preload::none;
  r.apply(inv);
  inv.args = {"open", "/x", "c", "600", "1"};
  const result res = run(inv);
  if (!r.snap_rules.empty()) {
    EXPECT_EQ(res.lines(), strings({"open failed EACCES"}));
    strings temporary;
    for (const auto &line : res.refusals) {
      if (std::regex_match(line, std::regex("[a-z0-9]+ /dev/shm/sem\\.[A-Za-z0-9]{6}"))) {
        temporary.push_back(line);
      }
    }
    EXPECT_EQ(temporary.size(), 1U) << testing::PrintToString(res.refusals);
    EXPECT_EQ(shm_entries(), strings());
  } else if (r.links_denied) {
    EXPECT_EQ(res.lines(),
              strings({r.deny[0] == "link=EACCES" ? "open failed EACCES" : "open failed EPERM"}));
    EXPECT_EQ(shm_entries(), strings());
  } else {
    EXPECT_EQ(res.lines(), strings({"open ok"}));
    EXPECT_EQ(shm_entries(), strings({"sem.x"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, CreateOnRoad, testing::ValuesIn(roads(true)), road_name);

struct umask_case {
  const char *name;
  const char *umask;
  const char *mode;
  unsigned expected;
};

void PrintTo(const umask_case &c, std::ostream *os) { *os << c.name; }

class CreateUnderUmask : public testing::TestWithParam<umask_case> {};

TEST_P(CreateUnderUmask, SetsTheModeExactly) {
  const umask_case &c = GetParam();
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.args = {"umask", c.umask, "open", "/m", "c", c.mode, "1"};
  ASSERT_EQ(run(inv).lines(), strings({"open ok"}));
  EXPECT_EQ(mode_of("sem.snap.app.m"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Umasks, CreateUnderUmask,
                         testing::Values(umask_case{"Mode640Umask077", "077", "640", 0640},
                                         umask_case{"Mode666Umask022", "022", "666", 0666},
                                         umask_case{"Mode600Umask0", "0", "600", 0600},
                                         umask_case{"Mode604Umask777", "777", "604", 0604}),
                         [](const testing::TestParamInfo<umask_case> &info) {
                           return info.param.name;
                         });

// An existing semaphore keeps its count and mode on every road: without
// O_EXCL it is opened, with O_EXCL the call fails with EEXIST. Either way
// no file is built, so nothing about building one is said.
class CreateOverExisting : public testing::TestWithParam<std::tuple<road, bool>> {};

TEST_P(CreateOverExisting, KeepsTheExistingSemaphore) {
  const road &r = std::get<0>(GetParam());
  const bool exclusive = std::get<1>(GetParam());
  make_plain("snap.app.q", "604", "5");
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  r.apply(inv);
  inv.args = {"fds", "open", "/q", exclusive ? "cx" : "c", "600", "1", "value", "fds"};
  const result res = run(inv);
  if (exclusive) {
    EXPECT_EQ(res.lines(), strings({"open failed EEXIST", "value failed"}));
  } else {
    EXPECT_EQ(res.lines(), strings({"open ok", "value 5"}));
    EXPECT_EQ(calls(res), strings({"sem_open name=snap.app.q oflag=0"}));
  }
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.q"}));
  EXPECT_EQ(mode_of("sem.snap.app.q"), 0604U);
  EXPECT_EQ(plain_value("snap.app.q"), "value 5");
  expect_no_refusals(res, r);
  if (!exclusive) {
    EXPECT_EQ(res.err,
              "QUOLLEX: sem_open()\nQUOLLEX: requested name: /q\n"
              "QUOLLEX: rewritten name: snap.app.q\n");
  }
}

// Processes that create one name at the same moment: under O_EXCL exactly one
// wins; without it all of them end up with the one same semaphore.
TEST_P(CreateOverExisting, RacingCreatorsAgreeOnOneSemaphore) {
  constexpr int racers = 8;
  const road &r = std::get<0>(GetParam());
  const bool exclusive = std::get<1>(GetParam());
  invocation racer;
  racer.env = {"SNAP_NAME=app"};
  r.apply(racer);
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
    expect_no_refusals(res, r);
  }
  EXPECT_EQ(winners, exclusive ? 1 : racers);
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.race"}));
  // Every winner posted to the one semaphore that carries the name.
  EXPECT_EQ(plain_value("snap.app.race"), "value " + std::to_string(winners));
}

INSTANTIATE_TEST_SUITE_P(Roads, CreateOverExisting,
                         testing::Combine(testing::ValuesIn(roads(true)), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<road, bool>> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Exclusive" : "");
                         });

// The caller's other flags. The C library opens a semaphore it has just
// made with none of them, and an existing one with all of them; the library
// does the same, so a flag such as O_TRUNC never empties a new semaphore.
struct flags_case {
  const char *name;
  const char *flags;  // semclient letters
  bool existing;      // a semaphore of the name exists beforehand
};

void PrintTo(const flags_case &c, std::ostream *os) { *os << c.name; }

class CreateWithFlags : public testing::TestWithParam<std::tuple<road, flags_case>> {};

TEST_P(CreateWithFlags, OpensAsTheCLibraryDoes) {
  const road &r = std::get<0>(GetParam());
  const flags_case &c = std::get<1>(GetParam());
  const strings ops = {"open", "/f", c.flags, "600", "3", "value", "post", "value"};

  // The reference: the C library alone, unconfined.
  if (c.existing) {
    make_plain("/f", "600", "5");
  }
  invocation reference;
  reference.preload = preload::none;
  reference.args = ops;
  const result expected = run(reference);
  ASSERT_EQ(expected.status, 0) << expected.err;
  const std::string expected_value = plain_value("/f");
  clear_shm();

  if (c.existing) {
    make_plain("snap.app.f", "600", "5");
  }
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  r.apply(inv);
  inv.args = ops;
  const result res = run(inv);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.lines(), expected.lines());
  // Another process meets the semaphore as a process of the C library's would.
  EXPECT_EQ(plain_value("snap.app.f"), expected_value);
  expect_no_refusals(res, r);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, CreateWithFlags,
    testing::Combine(testing::ValuesIn(roads()),
                     testing::Values(flags_case{"Truncate", "ct", false},
                                     flags_case{"TruncateExclusive", "ctx", false},
                                     flags_case{"Directory", "cd", false},
                                     flags_case{"DirectoryOnAnExistingOne", "cd", true})),
    [](const testing::TestParamInfo<std::tuple<road, flags_case>> &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Modes without the owner's read and write, as an ordinary user (root
// passes every permission check). The C library's creator keeps the
// descriptor it made the file with, so it gets its semaphore whatever the
// mode; the library's creator does too, and the file ends with exactly the
// caller's bits.
struct owner_mode_case {
  const char *name;
  const char *mode;
  unsigned bits;
};

void PrintTo(const owner_mode_case &c, std::ostream *os) { *os << c.name; }

class CreateWithoutOwnerAccess : public testing::TestWithParam<std::tuple<road, owner_mode_case>> {
};

TEST_P(CreateWithoutOwnerAccess, TheCreatorStillGetsItsSemaphore) {
  const road &r = std::get<0>(GetParam());
  const owner_mode_case &c = std::get<1>(GetParam());
  const strings ops = {"umask", "0",     "open", "/m", "c",  c.mode, "2",
                       "post",  "value", "open", "/m", "cx", c.mode, "1"};
  const strings outcome = {"open ok", "post ok", "value 3", "open failed EEXIST"};

  invocation reference;
  reference.preload = preload::none;
  reference.as_ordinary_user = true;
  reference.args = ops;
  ASSERT_EQ(run(reference).lines(), outcome);
  EXPECT_EQ(mode_of("sem.m"), c.bits);
  clear_shm();

  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.as_ordinary_user = true;
  r.apply(inv);
  inv.args = ops;
  const result res = run(inv);
  EXPECT_EQ(res.lines(), outcome) << res.err;
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.m"}));
  EXPECT_EQ(mode_of("sem.snap.app.m"), c.bits);
  expect_no_refusals(res, r);

  invocation remove = inv;
  remove.args = {"unlink", "/m"};
  EXPECT_EQ(run(remove).lines(), strings({"unlink ok"}));
  EXPECT_EQ(shm_entries(), strings());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, CreateWithoutOwnerAccess,
    testing::Combine(testing::ValuesIn(roads()),
                     testing::Values(owner_mode_case{"ReadOnly0400", "400", 0400},
                                     owner_mode_case{"WriteOnly0200", "200", 0200},
                                     owner_mode_case{"None0000", "0", 0},
                                     owner_mode_case{"OthersOnly0044", "44", 044})),
    [](const testing::TestParamInfo<std::tuple<road, owner_mode_case>> &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace quollex::test
