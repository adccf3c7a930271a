// sem_open preloaded: argument vetting, pass-through outside a sandbox and
// opening existing semaphores under their sandbox names.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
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

// A sandbox name with a '/' makes every mapped name one in a subdirectory of
// /dev/shm. Inside such a sandbox every open is refused with EINVAL before a
// file is touched: with O_CREAT, with O_EXCL and without either, where those
// subdirectories exist (a create would make its semaphore there) and where
// they do not (a create would fail with ENOENT instead), whether hard links
// work or a create must rename.
struct slash_case {
  const char *name;
  const char *sandbox;
  const char *flags;  // the client's open flags: c (O_CREAT), cx (O_EXCL too), - (neither)
  bool directories;   // the subdirectories the mapped names would use are there
};

const slash_case slash_cases[] = {
    {"InnerCreate", "a/b", "c", true},
    {"InnerExclusive", "a/b", "cx", true},
    {"InnerExclusiveNoDirectory", "a/b", "cx", false},
    {"InnerOpen", "a/b", "-", true},
    {"TrailingExclusive", "sub/", "cx", true},
    {"TrailingCreateNoDirectory", "sub/", "c", false},
    {"UpwardsExclusive", "../..", "cx", true},
    {"UpwardsCreate", "../..", "c", true},
};

void PrintTo(const slash_case &c, std::ostream *os) { *os << c.name; }

// The directories of /dev/shm that the semaphore `name` and its temporary
// file would be made in, mapped for `sandbox`.
strings slash_directories(const std::string &sandbox, const std::string &name) {
  const std::string mapped = "snap." + sandbox + "." + name.substr(1);
  const std::string dir = mapped.substr(0, mapped.rfind('/'));
  return {dir, "sem." + dir};
}

class SandboxWithASlash : public testing::TestWithParam<std::tuple<slash_case, road>> {};

TEST_P(SandboxWithASlash, RefusesEveryOpenAndMakesNoFile) {
  const slash_case &c = std::get<0>(GetParam());
  const std::string name = "/x";
  const strings dirs = slash_directories(c.sandbox, name);
  strings expected_entries;
  if (c.directories) {
    for (const std::string &dir : dirs) {
      ASSERT_EQ(mkdir(("/dev/shm/" + dir).c_str(), 0777), 0) << dir;
      expected_entries.push_back(dir);
    }
  }
  invocation inv;
  inv.env = {std::string("SNAP_NAME=") + c.sandbox};
  inv.args = {"open", name, c.flags, "600", "1"};
  std::get<1>(GetParam()).apply(inv);
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open failed EINVAL"}));
  EXPECT_EQ(calls(res), strings());
  const strings entries = shm_entries();
  for (const std::string &entry : entries) {
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), entry), dirs.end()) << "left: " << entry;
  }
  if (c.directories) {
    for (const std::string &dir : dirs) {
      DIR *d = opendir(("/dev/shm/" + dir).c_str());
      ASSERT_NE(d, nullptr) << dir;
      strings inside;
      while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
          inside.emplace_back(e->d_name);
        }
      }
      closedir(d);
      EXPECT_EQ(inside, strings()) << "in " << dir;
    }
  }
}

std::vector<road> plain_roads() {
  std::vector<road> plain;
  for (const road &r : roads()) {
    if (r.snap_rules.empty()) {
      plain.push_back(r);
    }
  }
  return plain;
}

INSTANTIATE_TEST_SUITE_P(Table, SandboxWithASlash,
                         testing::Combine(testing::ValuesIn(slash_cases),
                                          testing::ValuesIn(plain_roads())),
                         [](const testing::TestParamInfo<std::tuple<slash_case, road>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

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
