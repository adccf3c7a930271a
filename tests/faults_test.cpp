// Failures while a semaphore is being created, made the way they happen to a
// confined process: by the kernel (seccomp denials, a full or read-only
// /dev/shm, a file size limit), or, for the C library's final open, by the
// recorder standing in as the next definition. Whatever fails, the caller
// sees that step's error, and nothing is left behind.
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

const strings link_denied = {"link=EPERM", "linkat=EPERM"};
const std::string fallback_message =
    "sem_open() wrapper: hard linking tempfile denied. Falling back to rename()\n";

strings plus(strings a, const strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void make_plain(const std::string &name, const std::string &value) {
  invocation make;
  make.preload = preload::none;
  make.args = {"open", name, "c", "600", value};
  ASSERT_EQ(run(make).lines(), strings({"open ok"}));
}

struct fault_case {
  const char *what;
  strings deny;
  std::string fault;
  long fsize;
  bool existing;        // a semaphore of the name exists beforehand
  const char *outcome;  // what the caller sees
  strings files;        // /dev/shm afterwards
  std::string stderr_text;
};

TEST(Faults, EachFailingStepReportsItsErrorAndLeavesNothing) {
  const std::vector<fault_case> cases = {
      {"fchmod denied",
       {"fchmod=EPERM", "fchmodat=EPERM"},
       "",
       -1,
       false,
       "open failed EPERM",
       {},
       ""},
      {"partial write: the file size limit stops the image halfway",
       {},
       "",
       16,
       false,
       "open failed EFBIG",
       {},
       ""},
      {"the move fails after the link was denied",
       plus(link_denied, {"rename=EACCES", "renameat=EACCES", "renameat2=EACCES"}),
       "",
       -1,
       false,
       "open failed EACCES",
       {},
       fallback_message},
      {"link fails for another reason",
       {"link=EMLINK", "linkat=EMLINK"},
       "",
       -1,
       false,
       "open failed EMLINK",
       {},
       ""},
      {"the final open fails after our link",
       {},
       "sem_open=EACCES",
       -1,
       false,
       "open failed EACCES",
       {},
       ""},
      {"the final open fails on an existing semaphore",
       {},
       "sem_open=EACCES",
       -1,
       true,
       "open failed EACCES",
       {"sem.snap.app.q"},
       ""},
      {"the final open fails after the move: the moved file is kept",
       link_denied,
       "sem_open=EACCES",
       -1,
       false,
       "open failed EACCES",
       {"sem.snap.app.q"},
       fallback_message},
      {"the kernel refuses RENAME_NOREPLACE: a plain rename does",
       plus(link_denied, {"renameat2/4=EINVAL"}),
       "",
       -1,
       false,
       "open ok",
       {"sem.snap.app.q"},
       fallback_message},
      {"a clean-up that fails keeps the first error",
       {"fchmod=EPERM", "fchmodat=EPERM", "unlink=EBUSY", "unlinkat=EBUSY"},
       "",
       -1,
       false,
       "open failed EPERM",
       {"*tmp"},
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear_shm();
    if (c.existing) {
      make_plain("snap.app.q", "5");
    }
    invocation inv;
    inv.env = {"SNAP_NAME=app"};
    inv.deny = c.deny;
    inv.fault = c.fault;
    inv.fsize = c.fsize;
    inv.args = {"fds", "open", "/q", "c", "600", "1", "fds"};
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
}

// A read-only or a full /dev/shm, as a sandbox's own tmpfs may be.
TEST(Faults, AReadOnlyOrFullShmFailsCleanly) {
  {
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
  {
    const long page = sysconf(_SC_PAGESIZE);
    shm_mount tiny("size=" + std::to_string(page));
    ASSERT_TRUE(tiny.ok());
    // Fill the one page the file system has.
    const int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page_bytes(static_cast<size_t>(page), 'x');
    ASSERT_EQ(write(fd, page_bytes.data(), page_bytes.size()), static_cast<ssize_t>(page));
    close(fd);

    invocation inv;
    inv.env = {"SNAP_NAME=app"};
    inv.args = {"fds", "open", "/q", "c", "600", "1", "fds"};
    const result res = run(inv);
    EXPECT_EQ(res.lines(), strings({"open failed ENOSPC"}));
    EXPECT_TRUE(res.fds_balanced()) << res.out;
    EXPECT_EQ(shm_entries(), strings({"filler"}));
  }
}

// The name vanished between the link (or the move) and the final open: the
// caller asked for a semaphore to exist, so the library starts again, and it
// never removes a name it found missing.
TEST(Faults, ANameRemovedDuringCreationIsCreatedAgain) {
  for (const strings &deny : {strings(), link_denied}) {
    SCOPED_TRACE(deny.empty() ? "link road" : "rename road");
    clear_shm();
    invocation inv;
    inv.env = {"SNAP_NAME=app"};
    inv.deny = deny;
    inv.fault = "sem_open=ENOENT*2";
    inv.args = {"open", "/q", "c", "600", "7", "value"};
    const result res = run(inv);
    EXPECT_EQ(res.lines(), strings({"open ok", "value 7"}));
    EXPECT_EQ(res.records,
              strings({"dlerror", "dlerror", "sem_open name=snap.app.q oflag=0",
                       "sem_open name=snap.app.q oflag=0", "sem_open name=snap.app.q oflag=0"}));
    EXPECT_EQ(shm_entries(), strings({"sem.snap.app.q"}));
  }

  // A name that keeps vanishing ends in ENOENT after a bounded number of tries.
  clear_shm();
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.fault = "sem_open=ENOENT";
  inv.args = {"open", "/q", "c", "600", "1"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed ENOENT"}));
  EXPECT_GT(res.records.size(), 3U);
  EXPECT_LT(res.records.size(), 1000U);
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.q"}));
}

// Processes that each create, use and remove one shared name, over and over,
// as cooperating programs do: a creator never sees ENOENT, however its
// placing and opening interleave with the others' removals, and no temporary
// file outlives the run.
TEST(Faults, CreatorsRacingRemoversNeverSeeENOENT) {
  for (const strings &deny : {strings(), link_denied}) {
    SCOPED_TRACE(deny.empty() ? "link road" : "rename road");
    clear_shm();
    invocation worker;
    worker.env = {"SNAP_NAME=app"};
    worker.preload = preload::library;
    worker.deny = deny;
    worker.args = {"repeat", "1000", "open",  "/hot",   "c",   "600",
                   "1",      "post", "close", "unlink", "/hot"};

    for (const auto &res : run_together(std::vector<invocation>(6, worker))) {
      EXPECT_EQ(res.status, 0);
      const size_t failure = res.out.find("open failed");
      EXPECT_EQ(failure, std::string::npos)
          << res.out.substr(failure, res.out.find('\n', failure) - failure);
    }
    EXPECT_EQ(shm_entries(), strings());
  }
}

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
