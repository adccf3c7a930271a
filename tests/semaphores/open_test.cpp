// sem_open preloaded: argument vetting, pass-through outside a sandbox and
// opening existing semaphores under their sandbox names.
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

struct value_case {
  const char *name;
  strings env;
  const char *value;
  strings outcome;
  strings calls;  // what reaches the next definition
};

void PrintTo(const value_case &c, std::ostream *os) { *os << c.name; }

class OpenWithValue : public testing::TestWithParam<value_case> {};

TEST_P(OpenWithValue, VetsTheInitialValueInsideAndOutsideASandbox) {
  const value_case &c = GetParam();
  invocation inv;
  inv.env = c.env;
  inv.args = {"open", "/q", "c", "600", c.value, "value"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), c.outcome);
  EXPECT_EQ(calls(res), c.calls);
  if (c.outcome[0] != "open ok") {
    EXPECT_EQ(shm_entries(), strings());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, OpenWithValue,
    testing::Values(
        value_case{"TooLargeOutside", {}, "2147483648", {"open failed EINVAL", "value failed"}, {}},
        value_case{"TooLargeInside",
                   {"SNAP_NAME=app"},
                   "2147483648",
                   {"open failed EINVAL", "value failed"},
                   {}},
        value_case{
            "LargestUnsignedOutside", {}, "4294967295", {"open failed EINVAL", "value failed"}, {}},
        value_case{"LargestOutside",
                   {},
                   "2147483647",
                   {"open ok", "value 2147483647"},
                   {"sem_open name=/q oflag=O_CREAT mode=0600 value=2147483647"}},
        value_case{"LargestInside",
                   {"SNAP_NAME=app"},
                   "2147483647",
                   {"open ok", "value 2147483647"},
                   {"sem_open name=snap.app.q oflag=0", "sem_open name=snap.app.q oflag=0"}}),
    [](const testing::TestParamInfo<value_case> &info) { return info.param.name; });

TEST(Open, PassesCallsThroughOutsideASandbox) {
  invocation inv;
  inv.args = {"open", "/q", "cx", "640", "3", "value", "open", "/q", "-", "value"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "value 3", "open ok", "value 3"}));
  EXPECT_EQ(calls(res), strings({"sem_open name=/q oflag=O_CREAT|O_EXCL mode=0640 value=3",
                                 "sem_open name=/q oflag=0"}));
  EXPECT_EQ(shm_entries(), strings({"sem.q"}));  // the C library's own name for it
}

class OpenOnRoad : public testing::TestWithParam<road> {};

TEST_P(OpenOnRoad, OpensAnExistingSemaphoreUnderItsSandboxName) {
  make_plain("snap.app.q", "600", "5");
  invocation inv;
  inv.env = {"SNAP_INSTANCE_NAME=app", "QUOLLEX_DEBUG="};
  GetParam().apply(inv);
  inv.args = {"open", "/q", "-", "value", "wait", "close"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "value 5", "wait ok", "close ok"}));
  EXPECT_EQ(calls(res), strings({"sem_open name=snap.app.q oflag=0"}));
  EXPECT_EQ(res.err,
            "QUOLLEX: sem_open()\n"
            "QUOLLEX: requested name: /q\n"
            "QUOLLEX: rewritten name: snap.app.q\n");
  EXPECT_EQ(refusals_outside_rules(res, GetParam()), strings());
  // The count it took is the one the C library sees.
  EXPECT_EQ(plain_value("snap.app.q"), "value 4");
}

TEST_P(OpenOnRoad, ReportsTheNextDefinitionsRefusal) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  GetParam().apply(inv);
  inv.args = {"open", "/missing", "-"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed ENOENT"}));
  EXPECT_EQ(refusals_outside_rules(res, GetParam()), strings());
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenOnRoad, testing::ValuesIn(roads()),
                         [](const testing::TestParamInfo<road> &info) { return info.param.name; });

// Names at and past both length bounds, with a 10-character sandbox name:
// the first bound counts the name as passed, its slash included, and is
// silent; the second counts the mapped name and says so.
struct long_case {
  const char *name;
  std::string semaphore;
  const char *stderr_text;
};

void PrintTo(const long_case &c, std::ostream *os) { *os << c.name; }

class OpenLongName : public testing::TestWithParam<long_case> {};

TEST_P(OpenLongName, IsRefusedWithoutTouchingAFile) {
  const long_case &c = GetParam();
  invocation inv;
  inv.env = {"SNAP_NAME=sandbox_10"};
  inv.args = {"open", c.semaphore, "c", "600", "1", "open", c.semaphore, "-"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed ENAMETOOLONG", "open failed ENAMETOOLONG"}));
  EXPECT_EQ(res.err, c.stderr_text);
  EXPECT_EQ(calls(res), strings());
  EXPECT_EQ(shm_entries(), strings());
}

const char *const truncated_twice = "snprintf truncated\nsnprintf truncated\n";

INSTANTIATE_TEST_SUITE_P(
    Bounds, OpenLongName,
    testing::Values(
        long_case{"PastTheFirstBound", "/" + std::string(236, 'n'), ""},
        long_case{"PastTheSecondBound", "/" + std::string(230, 'n'), truncated_twice},
        // 10 + 235 = 245: the first bound lets it by, the second does not.
        long_case{"AtTheFirstBoundWithASlash", "/" + std::string(234, 'n'), truncated_twice},
        long_case{"AtTheFirstBoundWithoutASlash", std::string(235, 'n'), truncated_twice},
        long_case{"OnePastTheFirstBoundWithASlash", "/" + std::string(235, 'n'), ""},
        long_case{"OnePastTheFirstBoundWithoutASlash", std::string(236, 'n'), ""}),
    [](const testing::TestParamInfo<long_case> &info) { return info.param.name; });

// A name whose mapped form holds a '/' would put files in other
// directories; inside a sandbox it is refused before any file is touched.
class OpenNameWithASlash : public testing::TestWithParam<std::tuple<const char *, const char *>> {};

TEST_P(OpenNameWithASlash, IsRefusedInsideASandbox) {
  const std::string name = std::get<1>(GetParam());
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.args = {"open", name, "c", "600", "1", "open", name, "-"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed EINVAL", "open failed EINVAL"}));
  EXPECT_EQ(calls(res), strings());
  EXPECT_EQ(shm_entries(), strings());
  EXPECT_NE(access("/tmp/quollex-escape", F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenNameWithASlash,
    testing::Values(std::make_tuple("EscapingUpwards", "/a/../../../tmp/quollex-escape"),
                    std::make_tuple("TwoLeadingSlashes", "//x"),
                    std::make_tuple("InnerSlash", "a/b"),
                    std::make_tuple("TrailingSlash", "/sub/")),
    [](const testing::TestParamInfo<std::tuple<const char *, const char *>> &info) {
      return std::get<0>(info.param);
    });

TEST(Open, RefusesASandboxNameWithASlash) {
  invocation inv;
  inv.env = {"SNAP_NAME=../.."};
  inv.args = {"open", "/tmp/quollex-escape", "c", "600", "1"};
  EXPECT_EQ(run(inv).lines(), strings({"open failed EINVAL"}));
  EXPECT_EQ(shm_entries(), strings());
}

// "" and "/" name no semaphore: the C library refuses them with EINVAL, and
// inside a sandbox they are refused the same way instead of becoming the
// bare prefix "snap.app.".
class OpenEmptyName : public testing::TestWithParam<std::tuple<const char *, const char *>> {};

TEST_P(OpenEmptyName, IsRefusedAsTheCLibraryRefusesIt) {
  const std::string name = std::get<1>(GetParam());
  const strings ops = {"open", name,  "c", "600",  "1",  "open", name,
                       "cx",   "600", "1", "open", name, "-"};
  invocation reference;
  reference.preload = preload::none;
  reference.args = ops;
  const strings expected = run(reference).lines();
  EXPECT_EQ(expected, strings({"open failed EINVAL", "open failed EINVAL", "open failed EINVAL"}));

  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.args = ops;
  const result res = run(inv);
  EXPECT_EQ(res.lines(), expected);
  EXPECT_EQ(calls(res), strings());
  EXPECT_EQ(shm_entries(), strings());
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenEmptyName,
    testing::Values(std::make_tuple("Empty", ""), std::make_tuple("Slash", "/"),
                    std::make_tuple("TwoSlashes", "//")),
    [](const testing::TestParamInfo<std::tuple<const char *, const char *>> &info) {
      return std::get<0>(info.param);
    });

TEST(Open, RefusesANullNameInsideASandbox) {
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  inv.args = {"open", "@null", "c", "600", "1", "open", "@null", "-"};
  const result res = run(inv);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.lines(), strings({"open failed EINVAL", "open failed EINVAL"}));
  EXPECT_EQ(calls(res), strings());
  EXPECT_NE(res.err.find("QUOLLEX: requested name: (null)\n"), std::string::npos);
}

TEST(Open, FailsWithENOSYSWhenNoNextDefinitionExists) {
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  inv.preload = preload::library;
  inv.preload_ahead = {nolookup_path()};
  inv.args = {"open", "/q", "c", "600", "1"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed ENOSYS"}));
  EXPECT_EQ(res.err,
            "QUOLLEX: sem_open()\n"
            "QUOLLEX: requested name: /q\n"
            "QUOLLEX: could not find sem_open in libc\n");
  EXPECT_EQ(shm_entries(), strings());
}

// In a set-user-ID program secure_getenv finds nothing: the debug switch is
// then off, while the sandbox name, read with getenv, still counts. The
// recorder plays the C library of such a program, so this runs without
// root; the secure_execution test shows the real thing where it has root.
TEST(Open, TheDebugSwitchIsSilentInSecureExecution) {
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  inv.fault = "secure-execution=1";
  inv.args = {"open", "/s", "c", "600", "1", "unlink", "/s", "unlink", "/s"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "unlink ok", "unlink failed ENOENT"}));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(calls(res).back(), "sem_unlink name=snap.app.s");

  // The control: the same run with the switch seen writes its lines.
  inv.fault.clear();
  EXPECT_NE(run(inv).err.find("QUOLLEX: rewritten name: snap.app.s\n"), std::string::npos);
}

}  // namespace
}  // namespace quollex::test
