// The semaphore library's create road at its edges: a standard stream closed
// while another thread forks and execs, and a kernel that answers renameat2
// with flags by ENOSYS where hard links are refused.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_harness.h"
#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

const strings links_refused = {"--deny", "link=EPERM", "--deny", "linkat=EPERM"};

// A closed standard stream and the road the create takes.
struct closed_case {
  const char *name;
  const char *fd;
  strings box;  // testbox options
};

void PrintTo(const closed_case &c, std::ostream *os) { *os << c.name; }

class ClosedStream : public testing::TestWithParam<closed_case> {
 protected:
  void SetUp() override { clear_shm(); }
  void TearDown() override { clear_shm(); }
};

// With descriptor 0 or 2 closed, mkostemp hands the semaphore's temporary
// file that number, and the library moves it above 2. While the file is
// being written (slowed down) the main thread forks and execs ls: the
// program inherits no descriptor of /dev/shm, so the moved descriptor kept
// close-on-exec. The C library's own sem_open opens its file close-on-exec
// too.
TEST_P(ClosedStream, AProgramStartedDuringACreateInheritsNoShmDescriptor) {
  const closed_case &c = GetParam();
  files::options o;
  o.env = {"SNAP_NAME=app", "QUOLLEX_FAULT=write-delay=600"};
  o.preload = {files::semaphores_library(), recorder_path()};
  o.testbox = c.box;
  // The program must start while the temporary file exists; on a machine
  // slow enough (an emulator under load) that can take more than one try.
  files::outcome res;
  for (int attempt = 0; attempt < 5; ++attempt) {
    clear_shm();
    res = files::run({QUOLLEX_PROBE, "close", c.fd, "fork-exec-during-create", "/e"}, o);
    if (res.out.find("(no temporary file seen)") == std::string::npos) {
      break;
    }
  }
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.out.find("fork-exec-during-create created, ls exited 0"), std::string::npos)
      << res.out << res.err;
  EXPECT_NE(res.out.find(" -> "), std::string::npos) << res.out;  // ls did list them
  EXPECT_EQ(res.out.find("/dev/shm/"), std::string::npos) << res.out;
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.e"}));
}

const closed_case closed_cases[] = {
    {"StdinLinksAllowed", "0", {}},
    {"StderrLinksAllowed", "2", {}},
    {"StdinLinksRefused", "0", links_refused},
    {"StderrLinksRefused", "2", links_refused},
};

INSTANTIATE_TEST_SUITE_P(Table, ClosedStream, testing::ValuesIn(closed_cases),
                         [](const testing::TestParamInfo<closed_case> &info) {
                           return std::string(info.param.name);
                         });

// The same through semclient, whose standard error the harness closes
// before it starts.
TEST(ClosedStandardError, AProgramStartedDuringACreateInheritsNoShmDescriptor) {
  clear_shm();
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.fault = "write-delay=600";
  inv.err_stream = error_stream::closed;
  inv.args = {"fork-exec-during-create", "/e", "200"};
  const result res = run(inv);
  EXPECT_NE(res.out.find("fork-exec-during-create created, ls exited 0"), std::string::npos)
      << res.out << res.err;
  EXPECT_NE(res.out.find(" -> "), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("/dev/shm/"), std::string::npos) << res.out;
  clear_shm();
}

// Where hard links are refused the file is moved into place with
// renameat2(RENAME_NOREPLACE); a kernel without it answers EINVAL or ENOSYS
// (the C library turns ENOSYS into EINVAL on some machines and passes it on
// on others: native arm64). With either, a name already there counts as
// taken, and the plain rename fallback makes the semaphore. The fixture ahead
// of the library answers ENOSYS; the C library alone, unconfined (it links,
// and never renames), is the reference.
class RenameAnsweredENOSYS : public testing::TestWithParam<road> {
 protected:
  void SetUp() override { clear_shm(); }
  void TearDown() override { clear_shm(); }
};

TEST_P(RenameAnsweredENOSYS, FallsBackToThePlainRename) {
  const strings ops = {"open", "/n", "cx",   "600", "3", "open", "/n", "cx",
                       "600",  "1",  "open", "/n",  "c", "600",  "1",  "value"};
  const strings expected = {"open ok", "open failed EEXIST", "open ok", "value 3"};

  invocation reference;
  reference.preload = preload::none;
  reference.args = ops;
  ASSERT_EQ(run(reference).lines(), expected);
  clear_shm();

  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.preload_ahead = {QUOLLEX_RENAMEAT2_ENOSYS};
  inv.args = ops;
  const result res = run(inv);
  EXPECT_EQ(res.lines(), expected) << res.err;
  // One fallback message for each file moved into place (under the snap's
  // rules the second exclusive create meets the kernel's EEXIST first).
  std::string rest = res.err;
  int messages = 0;
  for (size_t at; (at = rest.find(fallback_message)) != std::string::npos; ++messages) {
    rest.erase(at, strlen(fallback_message));
  }
  EXPECT_EQ(rest, "");
  EXPECT_GE(messages, 1);
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.n"}));
  EXPECT_EQ(plain_value("snap.app.n"), "value 3");
  EXPECT_EQ(refusals_outside_rules(res, GetParam()), strings{});
}

std::vector<road> refusing_roads() {
  std::vector<road> out;
  for (const road &r : roads(true)) {
    if (r.links_denied) {
      out.push_back(r);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Roads, RenameAnsweredENOSYS, testing::ValuesIn(refusing_roads()),
                         [](const testing::TestParamInfo<road> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quollex::test
