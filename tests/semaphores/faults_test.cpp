// Failures while a semaphore is being created, made the way they happen to a
// confined process: by the kernel (seccomp denials, a full or read-only
// /dev/shm, a file size limit, a directory the caller may not write), or,
// for the C library's own calls, by the recorder standing in as the next
// definition. Whatever fails, the caller sees that step's error, and nothing
// is left behind.
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

const strings link_denied = {"link=EPERM", "linkat=EPERM"};

strings plus(strings a, const strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string road_name(const testing::TestParamInfo<road> &info) { return info.param.name; }

#define SKIP_UNLESS_ROOT()                                                               \
  do {                                                                                   \
    if (!running_as_root()) {                                                            \
      GTEST_SKIP() << "needs root to mount a tmpfs on /dev/shm; the run as root has it"; \
    }                                                                                    \
  } while (false)

struct fault_case {
  const char *name;
  strings deny;
  std::string fault;
  long fsize;
  bool existing;        // a semaphore of the name exists beforehand
  const char *flags;    // semclient letters
  const char *outcome;  // what the caller sees
  strings files;        // /dev/shm afterwards
  std::string stderr_text;
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class FailingStep : public testing::TestWithParam<fault_case> {};

TEST_P(FailingStep, ReportsItsErrorAndLeavesNothing) {
  const fault_case &c = GetParam();
  if (c.existing) {
    make_plain("snap.app.q", "600", "5");
  }
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.deny = c.deny;
  inv.fault = c.fault;
  inv.fsize = c.fsize;
  inv.args = {"fds", "open", "/q", c.flags, "600", "1", "fds"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({c.outcome}));
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  EXPECT_EQ(res.err, c.stderr_text);
  strings files = shm_entries();
  if (c.files == strings({"*tmp"})) {
    // Removal was denied too: the temporary file is all that may remain.
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].rfind("snap.app.q.", 0), 0U) << files[0];
  } else {
    EXPECT_EQ(files, c.files);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStep,
    testing::Values(fault_case{"FchmodDenied",
                               {"fchmod=EPERM", "fchmodat=EPERM"},
                               "",
                               -1,
                               false,
                               "c",
                               "open failed EPERM",
                               {},
                               ""},
                    // Half a sem_t: 16 of 32 bytes, 8 of 16 on a 32-bit machine.
                    fault_case{"FileSizeLimitStopsTheImageHalfway",
                               {},
                               "",
                               static_cast<long>(sizeof(sem_t) / 2),
                               false,
                               "c",
                               "open failed EFBIG",
                               {},
                               ""},
                    fault_case{
                        "MoveFailsAfterTheLinkWasDenied",
                        plus(link_denied, {"rename=EACCES", "renameat=EACCES", "renameat2=EACCES"}),
                        "",
                        -1,
                        false,
                        "c",
                        "open failed EACCES",
                        {},
                        fallback_message},
                    fault_case{"LinkFailsForAnotherReason",
                               {"link=EMLINK", "linkat=EMLINK"},
                               "",
                               -1,
                               false,
                               "c",
                               "open failed EMLINK",
                               {},
                               ""},
                    // The first sem_open looks for an existing semaphore; the second
                    // opens the one this call placed.
                    fault_case{"FinalOpenFailsAfterTheLink",
                               {},
                               "sem_open=EACCES@2",
                               -1,
                               false,
                               "c",
                               "open failed EACCES",
                               {},
                               ""},
                    fault_case{"FinalOpenFailsAfterTheMove",
                               link_denied,
                               "sem_open=EACCES@2",
                               -1,
                               false,
                               "c",
                               "open failed EACCES",
                               {},
                               fallback_message},
                    fault_case{"OpenOfTheExistingSemaphoreFails",
                               {},
                               "sem_open=EACCES",
                               -1,
                               true,
                               "c",
                               "open failed EACCES",
                               {"sem.snap.app.q"},
                               ""},
                    fault_case{"ExclusiveOpenOfTheExistingSemaphore",
                               {},
                               "",
                               -1,
                               true,
                               "cx",
                               "open failed EEXIST",
                               {"sem.snap.app.q"},
                               ""},
                    fault_case{"KernelWithoutRenameNoreplaceMovesAFreshName",
                               plus(link_denied, {"renameat2/4=EINVAL"}),
                               "",
                               -1,
                               false,
                               "c",
                               "open ok",
                               {"sem.snap.app.q"},
                               fallback_message},
                    fault_case{"CleanUpThatFailsKeepsTheFirstError",
                               {"fchmod=EPERM", "fchmodat=EPERM", "unlink=EBUSY", "unlinkat=EBUSY"},
                               "",
                               -1,
                               false,
                               "c",
                               "open failed EPERM",
                               {"*tmp"},
                               ""}),
    [](const testing::TestParamInfo<fault_case> &info) { return info.param.name; });

// After placing its file, a call whose final open fails removes the final
// name when it still names that file, and never when somebody else's file
// has taken the name meanwhile (the recorder swaps one in just before the
// open). The C library never hands a placed file to a second open, so it
// has no such road to compare with.
class FailedFinalOpen : public testing::TestWithParam<std::tuple<road, bool>> {};

TEST_P(FailedFinalOpen, RemovesTheNameOnlyWhileItIsThisCallsFile) {
  const road &r = std::get<0>(GetParam());
  const bool swapped = std::get<1>(GetParam());
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  r.apply(inv);
  // O_EXCL: the final open is the call's first sem_open.
  inv.fault = swapped ? "sem_open=EACCES@1,swap-before-sem_open=1" : "sem_open=EACCES@1";
  inv.args = {"fds", "open", "/q", "cx", "600", "1", "fds"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed EACCES"}));
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  EXPECT_EQ(refusals_outside_rules(res, r), strings());
  if (swapped) {
    EXPECT_EQ(shm_entries(), strings({"sem.snap.app.q"}));
    EXPECT_EQ(shm_contents("sem.snap.app.q"), std::string(32, '\0'));  // the other file
  } else {
    EXPECT_EQ(shm_entries(), strings());
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, FailedFinalOpen,
                         testing::Combine(testing::ValuesIn(roads()), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<road, bool>> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_NameTakenMeanwhile" : "_NameOurs");
                         });

// A read-only or a full /dev/shm, as a sandbox's own tmpfs may be.
TEST(Faults, AReadOnlyShmFailsCleanly) {
  SKIP_UNLESS_ROOT();
  shm_mount read_only("size=64k", true);
  ASSERT_TRUE(read_only.ok());
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.args = {"fds", "open", "/q", "c", "600", "1", "fds"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed EROFS"}));
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  EXPECT_EQ(shm_entries(), strings());
}

// Fills the one page a tmpfs of that size has.
void fill_shm() {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string page_bytes(static_cast<size_t>(page), 'x');
  ASSERT_EQ(write(fd, page_bytes.data(), page_bytes.size()), static_cast<ssize_t>(page));
  close(fd);
}

TEST(Faults, AFullShmFailsCleanly) {
  SKIP_UNLESS_ROOT();
  shm_mount tiny("size=" + std::to_string(sysconf(_SC_PAGESIZE)));
  ASSERT_TRUE(tiny.ok());
  fill_shm();
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.args = {"fds", "open", "/q", "c", "600", "1", "fds"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed ENOSPC"}));
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  EXPECT_EQ(shm_entries(), strings({"filler"}));
}

// O_CREAT on an existing semaphore needs no room for a new one: like the C
// library, the library opens the existing one first and builds nothing.
enum class no_room { full, no_file_size, no_write_permission };

struct room_case {
  const char *name;
  no_room how;
};

void PrintTo(const room_case &c, std::ostream *os) { *os << c.name; }

class ExistingWithoutRoom : public testing::TestWithParam<std::tuple<road, room_case>> {};

TEST_P(ExistingWithoutRoom, IsOpenedAsTheCLibraryOpensIt) {
  const road &r = std::get<0>(GetParam());
  const room_case &c = std::get<1>(GetParam());
  if (c.how != no_room::no_file_size) {
    SKIP_UNLESS_ROOT();
  }
  std::unique_ptr<shm_mount> mount;
  if (c.how == no_room::full) {
    // Room for the two semaphores and the filler's page.
    mount = std::make_unique<shm_mount>("size=" + std::to_string(3 * sysconf(_SC_PAGESIZE)));
  } else if (c.how == no_room::no_write_permission) {
    // As a real /dev/shm that only root may create in.
    mount = std::make_unique<shm_mount>("mode=0755");
  }
  ASSERT_TRUE(mount == nullptr || mount->ok());
  make_plain("/x", "666", "5");
  make_plain("snap.app.x", "666", "5");
  if (c.how == no_room::full) {
    fill_shm();
  }
  const strings ops = {"open", "/x", "c", "600", "1", "value", "post"};
  const strings outcome = {"open ok", "value 5", "post ok"};

  invocation reference;
  reference.preload = preload::none;
  reference.as_ordinary_user = c.how == no_room::no_write_permission;
  reference.fsize = c.how == no_room::no_file_size ? 0 : -1;
  reference.args = ops;
  ASSERT_EQ(run(reference).lines(), outcome);

  invocation inv = reference;
  inv.preload = preload::recorded;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  r.apply(inv);
  const result res = run(inv);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.lines(), outcome);
  if (c.how != no_room::no_file_size) {  // the recorder's own notes need file size too
    EXPECT_EQ(calls(res), strings({"sem_open name=snap.app.x oflag=0"}));
  }
  // No file built: no "tmp name" line, no fallback message.
  EXPECT_EQ(res.err,
            "QUOLLEX: sem_open()\nQUOLLEX: requested name: /x\n"
            "QUOLLEX: rewritten name: snap.app.x\n");
  EXPECT_EQ(plain_value("snap.app.x"), "value 6");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ExistingWithoutRoom,
    testing::Combine(testing::ValuesIn(roads()),
                     testing::Values(room_case{"FullShm", no_room::full},
                                     room_case{"ZeroFileSizeLimit", no_room::no_file_size},
                                     room_case{"ShmTheCallerMayNotWrite",
                                               no_room::no_write_permission})),
    [](const testing::TestParamInfo<std::tuple<road, room_case>> &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Where renameat2 knows no RENAME_NOREPLACE, a name that is there already
// counts as taken: a second O_EXCL create fails as on the other roads, and
// the live semaphore is kept. The C library, with links allowed, is the
// reference. Under the snap's older rules the kernel's own EEXIST for a
// link to a taken name comes before the refusal, so there the move is only
// ever tried onto a free name; where seccomp refuses every link, the look
// before the plain rename is all that keeps the semaphore.
struct noreplace_case {
  const char *name;
  const char *error;
};

void PrintTo(const noreplace_case &c, std::ostream *os) { *os << c.name; }

class RenameWithoutNoreplace : public testing::TestWithParam<std::tuple<road, noreplace_case>> {};

TEST_P(RenameWithoutNoreplace, NeverReplacesALiveSemaphore) {
  const road &r = std::get<0>(GetParam());
  const noreplace_case &c = std::get<1>(GetParam());
  const std::string deny = std::string("renameat2/4=") + c.error;
  const strings ops = {"open", "/n", "cx",   "600", "3", "open", "/n", "cx",
                       "600",  "1",  "open", "/n",  "c", "600",  "1",  "value"};
  const strings outcome = {"open ok", "open failed EEXIST", "open ok", "value 3"};

  invocation reference;
  reference.preload = preload::none;
  reference.deny = {deny};
  reference.args = ops;
  ASSERT_EQ(run(reference).lines(), outcome);
  clear_shm();

  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  r.apply(inv);
  inv.deny.push_back(deny);
  inv.args = ops;
  const result res = run(inv);
  EXPECT_EQ(res.lines(), outcome) << res.err;
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.n"}));
  EXPECT_EQ(plain_value("snap.app.n"), "value 3");
}

INSTANTIATE_TEST_SUITE_P(Roads, RenameWithoutNoreplace,
                         testing::Combine(testing::ValuesIn(roads()),
                                          testing::Values(noreplace_case{"EINVAL", "EINVAL"},
                                                          noreplace_case{"ENOSYS", "ENOSYS"})),
                         [](const testing::TestParamInfo<std::tuple<road, noreplace_case>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class FaultsOnRoad : public testing::TestWithParam<road> {};

// The name vanished between the link (or the move) and the final open: the
// caller asked for a semaphore to exist, so the library starts again, and it
// never removes a name it found missing.
TEST_P(FaultsOnRoad, ANameRemovedDuringCreationIsCreatedAgain) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  // The first call finds no semaphore; the second, the final open, meets
  // ENOENT; the third finds the file placed.
  inv.fault = "sem_open=ENOENT*2";
  inv.args = {"open", "/q", "c", "600", "7", "value"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "value 7"}));
  EXPECT_EQ(calls(res),
            strings({"sem_open name=snap.app.q oflag=0", "sem_open name=snap.app.q oflag=0",
                     "sem_open name=snap.app.q oflag=0"}));
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.q"}));
}

TEST_P(FaultsOnRoad, ANameThatKeepsVanishingEndsInENOENT) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.fault = "sem_open=ENOENT";
  inv.args = {"fds", "open", "/q", "c", "600", "1", "fds"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed ENOENT"}));
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  EXPECT_GT(calls(res).size(), 3U);
  EXPECT_LT(calls(res).size(), 1000U);
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.q"}));
}

// Processes that each create, use and remove one shared name, over and over,
// as cooperating programs do: a creator never sees ENOENT, however its
// placing and opening interleave with the others' removals, and no temporary
// file outlives the run.
TEST_P(FaultsOnRoad, CreatorsRacingRemoversNeverSeeENOENT) {
  invocation worker;
  worker.env = {"SNAP_NAME=app"};
  worker.preload = preload::library;
  GetParam().apply(worker);
  worker.args = {"repeat", "1000", "open",  "/hot",   "c",   "600",
                 "1",      "post", "close", "unlink", "/hot"};

  for (const auto &res : run_together(std::vector<invocation>(6, worker))) {
    EXPECT_EQ(res.status, 0);
    const size_t failure = res.out.find("open failed");
    EXPECT_EQ(failure, std::string::npos)
        << res.out.substr(failure, res.out.find('\n', failure) - failure);
    EXPECT_EQ(refusals_outside_rules(res, GetParam()), strings());
  }
  EXPECT_EQ(shm_entries(), strings());
}

// The library's own lines on standard error, to a pipe whose reader has
// gone: the write fails with EPIPE, and the process neither dies of SIGPIPE
// nor loses its semaphore or leaves a temporary file. The C library writes
// nothing, so it has no such road.
TEST_P(FaultsOnRoad, ABrokenStandardErrorDoesNotEndTheProcess) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug switch on" : "debug switch off");
    clear_shm();
    invocation inv;
    inv.env = {"SNAP_NAME=app"};
    if (debug) {
      inv.env.emplace_back("QUOLLEX_DEBUG=");
    }
    GetParam().apply(inv);
    inv.err_stream = error_stream::broken_pipe;
    inv.args = {"open", "/p", "c", "600", "2", "value", "sigpipe", "pending", "sigpipe", "blocked"};
    const result res = run(inv);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.lines(),
              strings({"open ok", "value 2", "sigpipe pending no", "sigpipe blocked no"}));
    EXPECT_EQ(shm_entries(), strings({"sem.snap.app.p"}));
  }
}

// Only a SIGPIPE that its own write raised is taken back: one the program
// had pending before stays pending, and a program that blocks SIGPIPE
// keeps it blocked.
TEST_P(FaultsOnRoad, ASigpipeOfTheProgramsOwnStaysPending) {
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  GetParam().apply(inv);
  inv.err_stream = error_stream::broken_pipe;
  inv.args = {"sigpipe", "block",   "open",    "/a",      "c",       "600",    "1",
              "sigpipe", "pending", "sigpipe", "raise",   "open",    "/b",     "c",
              "600",     "1",       "sigpipe", "pending", "sigpipe", "blocked"};
  const result res = run(inv);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.lines(), strings({"open ok", "sigpipe pending no", "open ok", "sigpipe pending yes",
                                  "sigpipe blocked yes"}));
}

// With standard error closed, the temporary file would get descriptor 2 and
// the debug line that names it would land in the semaphore itself.
TEST_P(FaultsOnRoad, AClosedStandardStreamNeverReceivesTheSemaphoreFile) {
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  GetParam().apply(inv);
  inv.err_stream = error_stream::closed;
  inv.args = {"open", "/c", "c", "600", "3", "value"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "value 3"}));
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.c"}));
  EXPECT_EQ(plain_value("snap.app.c"), "value 3");
  make_plain("/reference", "600", "3");
  EXPECT_EQ(shm_contents("sem.snap.app.c"), shm_contents("sem.reference"));
}

// A write of the semaphore image that a signal interrupts is made again.
TEST_P(FaultsOnRoad, AnInterruptedWriteIsRetried) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.fault = "write-eintr=2";
  inv.args = {"open", "/w", "c", "600", "4", "value"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "value 4"}));
  const strings seen = calls(res);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "write EINTR"), 2);
  EXPECT_EQ(plain_value("snap.app.w"), "value 4");
}

// Runs semclient's `op`, a create on a small stack with the debug switch
// on: first with the C library alone, unconfined, then with the library
// inside the sandbox; both must fit where the C library's own call fits.
void expect_create_fits(const road &r, const char *op) {
  invocation reference;
  reference.preload = preload::none;
  reference.args = {op, "/s", "600", "1"};
  const result expected = run(reference);
  ASSERT_EQ(expected.lines(), strings({std::string(op) + " ok"})) << expected.err;
  clear_shm();

  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  inv.preload = preload::library;
  r.apply(inv);
  inv.args = {op, "/s", "600", "1"};
  const result res = run(inv);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.lines(), expected.lines()) << res.err;
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.s"}));
}

// A thread whose stack is 16 KiB creates a semaphore.
TEST_P(FaultsOnRoad, ACreateFitsASmallThreadStack) {
  expect_create_fits(GetParam(), "small-stack-create");
}

// A signal handler on an 8 KiB signal stack creates a semaphore.
TEST_P(FaultsOnRoad, ACreateFitsASmallSignalStack) {
  expect_create_fits(GetParam(), "altstack-create");
}

// While one thread builds a semaphore file (its write slowed down), another
// forks and execs: the program it runs inherits no descriptor of /dev/shm.
TEST_P(FaultsOnRoad, AProgramStartedDuringACreateInheritsNoShmDescriptor) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.fault = "write-delay=600";
  inv.args = {"fork-exec-during-create", "/e", "200"};
  const result res = run(inv);
  EXPECT_NE(res.out.find("fork-exec-during-create created, ls exited 0"), std::string::npos)
      << res.out << res.err;
  EXPECT_NE(res.out.find(" -> "), std::string::npos) << res.out;  // ls did list them
  EXPECT_EQ(res.out.find("/dev/shm/"), std::string::npos) << res.out;
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultsOnRoad, testing::ValuesIn(roads()), road_name);

// A thread cancelled while its sem_open builds the file: the protocol runs
// to its end first, so no temporary file is left.
TEST(Faults, CancellationDuringCreationLeavesNoTemporaryFile) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.fault = "write-delay=400";
  inv.args = {"cancel-create", "/c", "600", "1", "100"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"cancel-create cancelled after-sem_open"}));
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.c"}));
}

}  // namespace
}  // namespace quollex::test
