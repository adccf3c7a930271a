// sem_unlink preloaded: pass-through, sandbox naming, diagnostics and the
// lookup of the next definition.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

// Builds a run of one operation, "unlink" and its operand. The tests that check calls or records
// rely on the default recorded mode, and those that remove a real semaphore choose another. A test
// that needs several operations in one process replaces inv.args afterwards and keeps the
// environment and mode set here.
invocation unlink_of(const std::string &name, strings env, enum preload how = preload::recorded) {
  invocation inv;
  inv.args = {"unlink", name};
  inv.env = std::move(env);
  inv.preload = how;
  return inv;
}

TEST(Unlink, PassesTheNameThroughOutsideASandbox) {
  const result res = run(unlink_of("/x", {}));
  EXPECT_EQ(calls(res), strings({"sem_unlink name=/x"}));
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOENT"}));
  EXPECT_EQ(res.err, "");
}

TEST(Unlink, MapsTheNameIntoTheSandbox) {
  const result res = run(unlink_of("/x", {"SNAP_INSTANCE_NAME=app_2"}));
  // The leading slash is dropped before the prefix goes on: "/x" becomes "snap.app_2." plus "x".
  EXPECT_EQ(calls(res), strings({"sem_unlink name=snap.app_2.x"}));
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOENT"}));
}

// The same operation in each way a process can meet the library: the
// outcome the caller sees is the C library's, and only the name differs.
struct mode_case {
  const char *name;
  enum preload how;
  strings env;
  // Includes the "sem." that the C library puts before a semaphore's name.
  const char *file;  // what the caller's '/x' is in /dev/shm
};

// GoogleTest finds this by argument-dependent lookup and prints the label in failure messages;
// without it the struct would be dumped as raw bytes.
void PrintTo(const mode_case &c, std::ostream *os) { *os << c.name; }

class UnlinkInEachMode : public testing::TestWithParam<mode_case> {};

TEST_P(UnlinkInEachMode, RemovesARealSemaphore) {
  const mode_case &c = GetParam();
  // A bystander semaphore under the other scheme's name must survive.
  const char *other = std::string(c.file) == "sem.x" ? "snap.app.x" : "x";
  // Drops the four characters of "sem.", because make_plain takes the semaphore's name and not its
  // file name: "sem.snap.app.x" gives "snap.app.x".
  const std::string own = std::string(c.file).substr(4);
  make_plain(own, "600", "1");
  make_plain(other, "600", "1");

  const result res = run(unlink_of("/x", c.env, c.how));
  EXPECT_EQ(res.lines(), strings({"unlink ok"}));
  // Comparing the whole directory listing checks two things at once: the caller's own file is gone
  // and the bystander is still there.
  EXPECT_EQ(shm_entries(), strings({std::string("sem.") + other}));
  // A second run finds nothing left to remove, so the earlier "unlink ok" was a real removal under
  // the same name.
  EXPECT_EQ(run(unlink_of("/x", c.env, c.how)).lines(), strings({"unlink failed ENOENT"}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UnlinkInEachMode,
    testing::Values(mode_case{"NotPreloaded", preload::none, {}, "sem.x"},
                    mode_case{"PreloadedOutsideASandbox", preload::library, {}, "sem.x"},
                    mode_case{"PreloadedInsideASandbox",
                              preload::library,
                              {"SNAP_NAME=app"},
                              "sem.snap.app.x"}),
    [](const testing::TestParamInfo<mode_case> &info) { return info.param.name; });

// Under each road's rules: removing needs no right that a sandbox refuses.
class UnlinkOnRoad : public testing::TestWithParam<road> {};

TEST_P(UnlinkOnRoad, RemovesTheSandboxsSemaphore) {
  make_plain("snap.app.x", "600", "1");
  invocation inv = unlink_of("/x", {"SNAP_NAME=app"});
  // Both unlinks run in one process under the same rules. The second must fail with ENOENT, which
  // shows that the first took the file away.
  inv.args = {"unlink", "/x", "unlink", "/x"};
  // The road is applied last, once the environment and arguments are in place, so it works on the
  // complete invocation.
  GetParam().apply(inv);
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"unlink ok", "unlink failed ENOENT"}));
  // An empty list is expected: whatever was refused during the run must be covered by the road's
  // own rules.
  EXPECT_EQ(refusals_outside_rules(res, GetParam()), strings());
  EXPECT_EQ(shm_entries(), strings());
}

INSTANTIATE_TEST_SUITE_P(Roads, UnlinkOnRoad, testing::ValuesIn(roads()),
                         [](const testing::TestParamInfo<road> &info) { return info.param.name; });

// What stderr holds for "/x" with the switch present and no sandbox variable. The third line takes
// the place of the "rewritten name" line that a sandboxed call prints.
const char *const outside_lines =
    "QUOLLEX: sem_unlink()\n"
    "QUOLLEX: requested name: /x\n"
    "QUOLLEX: SNAP_NAME and SNAP_INSTANCE_NAME not set\n";

struct switch_case {
  const char *name;
  strings env;
  const char *expected;
};

void PrintTo(const switch_case &c, std::ostream *os) { *os << c.name; }

class UnlinkWithSwitch : public testing::TestWithParam<switch_case> {};

// Compares the whole of stderr, so a surplus line fails as surely as a missing one, and the
// "Unset" row demands complete silence.
TEST_P(UnlinkWithSwitch, WritesTheDiagnosticLinesWhenTheSwitchIsPresent) {
  EXPECT_EQ(run(unlink_of("/x", GetParam().env)).err, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Switch, UnlinkWithSwitch,
                         testing::Values(switch_case{"Unset", {}, ""},
                                         switch_case{"Empty", {"QUOLLEX_DEBUG="}, outside_lines},
                                         switch_case{"One", {"QUOLLEX_DEBUG=1"}, outside_lines},
                                         // presence counts, not the value
                                         switch_case{"Zero", {"QUOLLEX_DEBUG=0"}, outside_lines},
                                         switch_case{"InsideASandbox",
                                                     {"QUOLLEX_DEBUG=", "SNAP_NAME=app"},
                                                     "QUOLLEX: sem_unlink()\n"
                                                     "QUOLLEX: requested name: /x\n"
                                                     "QUOLLEX: rewritten name: snap.app.x\n"}),
                         [](const testing::TestParamInfo<switch_case> &info) {
                           return info.param.name;
                         });

TEST(Unlink, ReadsTheSwitchAfreshOnEveryCall) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  // A flat script for one process, each operation followed by its operands: unlink "/a" with the
  // switch absent, set it to an empty value, unlink "/b", remove it, unlink "/c". Only "/b" may
  // produce lines. A switch read once at the first call would lose them, and one that stuck after
  // being set would add lines for "/c".
  inv.args = {"unlink", "/a",       "setenv",        "QUOLLEX_DEBUG", "",  "unlink",
              "/b",     "unsetenv", "QUOLLEX_DEBUG", "unlink",        "/c"};
  EXPECT_EQ(run(inv).err,
            "QUOLLEX: sem_unlink()\n"
            "QUOLLEX: requested name: /b\n"
            "QUOLLEX: rewritten name: snap.app.b\n");
}

struct sandbox_case {
  const char *name;
  strings env;
  // The name the next definition must receive, without the "sem_unlink name=" that the record puts
  // before it.
  const char *seen;
};

void PrintTo(const sandbox_case &c, std::ostream *os) { *os << c.name; }

class UnlinkInSandbox : public testing::TestWithParam<sandbox_case> {};

TEST_P(UnlinkInSandbox, PicksTheSandboxName) {
  const result res = run(unlink_of("/x", GetParam().env));
  EXPECT_EQ(calls(res), strings({std::string("sem_unlink name=") + GetParam().seen}));
  EXPECT_EQ(res.err, "");
}

// SNAP_INSTANCE_NAME wins whenever it is present. With it empty and SNAP_NAME=plain, the result is
// "snap..x" and not "snap.plain.x", so a lookup that skipped empty values would fail here.
INSTANTIATE_TEST_SUITE_P(
    Sandboxes, UnlinkInSandbox,
    testing::Values(
        sandbox_case{"SnapName", {"SNAP_NAME=plain"}, "snap.plain.x"},
        sandbox_case{"InstanceName", {"SNAP_INSTANCE_NAME=inst"}, "snap.inst.x"},
        sandbox_case{
            "InstanceNameFirst", {"SNAP_NAME=plain", "SNAP_INSTANCE_NAME=inst"}, "snap.inst.x"},
        // empty still counts
        sandbox_case{"EmptyInstanceName", {"SNAP_INSTANCE_NAME=", "SNAP_NAME=plain"}, "snap..x"},
        sandbox_case{"EmptySnapName", {"SNAP_NAME="}, "snap..x"}),
    [](const testing::TestParamInfo<sandbox_case> &info) { return info.param.name; });

// Names at and past both length bounds, with a 10-character sandbox name:
// the first bound counts the name as passed, its slash included.
struct rewrite_case {
  const char *name;
  std::string semaphore;
  std::string seen;  // empty: the next definition is not called
  const char *outcome;
  // Tells the two bounds apart, since both end in ENAMETOOLONG: the second also writes "snprintf
  // truncated", the first writes nothing.
  const char *stderr_text;
};

void PrintTo(const rewrite_case &c, std::ostream *os) { *os << c.name; }

class UnlinkName : public testing::TestWithParam<rewrite_case> {};

TEST_P(UnlinkName, IsRewrittenWithinItsBounds) {
  const rewrite_case &c = GetParam();
  // With this sandbox name the prefix "snap.sandbox_10." takes 5 + 10 + 1 = 16 characters, which
  // leaves 229 of the 245 for the rest of the name.
  const result res = run(unlink_of(c.semaphore, {"SNAP_NAME=sandbox_10"}));
  EXPECT_EQ(res.lines(), strings({c.outcome}));
  EXPECT_EQ(res.err, c.stderr_text);
  if (c.seen.empty()) {
    // A refused name must stop in the library; ENAMETOOLONG from the next definition would not be
    // enough.
    EXPECT_EQ(calls(res), strings());
  } else {
    EXPECT_EQ(calls(res), strings({"sem_unlink name=" + c.seen}));
    EXPECT_LE(c.seen.size(), 245U);
  }
}

// The longest name that fits: 16 + 229 = 245 once mapped. One more character gives 246 and fails
// the second bound, although the first still passes it at 10 + 231 = 241.
const std::string slash_229 = "/" + std::string(229, 'n');

// The first bound adds the sandbox name's 10 to the name as passed. A slash and 234 characters
// make 245 and pass, then map to 16 + 234 = 250 and are truncated. A slash and 235 make 246 and
// are refused before any formatting, hence the empty stderr.
INSTANTIATE_TEST_SUITE_P(
    Names, UnlinkName,
    testing::Values(
        rewrite_case{"Slash", "/lock", "snap.sandbox_10.lock", "unlink failed ENOENT", ""},
        rewrite_case{"NoSlash", "lock", "snap.sandbox_10.lock", "unlink failed ENOENT", ""},
        rewrite_case{"TwoSlashes", "//lock", "snap.sandbox_10./lock", "unlink failed ENOENT", ""},
        rewrite_case{"Longest", slash_229, "snap.sandbox_10." + slash_229.substr(1),
                     "unlink failed ENOENT", ""},
        rewrite_case{"PastTheSecondBound", "/" + std::string(230, 'n'), "",
                     "unlink failed ENAMETOOLONG", "snprintf truncated\n"},
        // 10 + 235 = 245: the first bound lets it by, the second does not.
        rewrite_case{"AtTheFirstBoundWithASlash", "/" + std::string(234, 'n'), "",
                     "unlink failed ENAMETOOLONG", "snprintf truncated\n"},
        rewrite_case{"AtTheFirstBoundWithoutASlash", std::string(235, 'n'), "",
                     "unlink failed ENAMETOOLONG", "snprintf truncated\n"},
        rewrite_case{"OnePastTheFirstBoundWithASlash", "/" + std::string(235, 'n'), "",
                     "unlink failed ENAMETOOLONG", ""},
        rewrite_case{"OnePastTheFirstBoundWithoutASlash", std::string(236, 'n'), "",
                     "unlink failed ENAMETOOLONG", ""}),
    [](const testing::TestParamInfo<rewrite_case> &info) { return info.param.name; });

// "" and "/" name no semaphore: the C library answers ENOENT, and inside a
// sandbox the library answers the same instead of removing the bare
// prefix "snap.app.".
class UnlinkEmptyName : public testing::TestWithParam<std::tuple<const char *, const char *>> {};

TEST_P(UnlinkEmptyName, IsRefusedAsTheCLibraryRefusesIt) {
  const std::string name = std::get<1>(GetParam());
  // The reference answer comes from a run without the library. The next check pins it to ENOENT,
  // so the later comparison cannot succeed merely because both runs went wrong in the same way.
  const strings expected = run(unlink_of(name, {}, preload::none)).lines();
  EXPECT_EQ(expected, strings({"unlink failed ENOENT"}));

  make_plain("snap.app.", "600", "1");  // what the bare prefix would name
  const result res = run(unlink_of(name, {"SNAP_NAME=app"}));
  EXPECT_EQ(res.lines(), expected);
  // The refusal has to come from the library itself: ENOENT alone could also mean that the bare
  // prefix was passed on and not found.
  EXPECT_EQ(calls(res), strings());
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app."}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnlinkEmptyName,
    testing::Values(std::make_tuple("Empty", ""), std::make_tuple("Slash", "/")),
    [](const testing::TestParamInfo<std::tuple<const char *, const char *>> &info) {
      return std::get<0>(info.param);
    });

// Reads the raw records, which include the dlerror calls that calls() leaves out. The two before
// the first unlink fit the usual way to check dlsym: clear the old error, then ask for a new one.
// None follow for "/b" and "/c", so the pointer found first is reused.
TEST(Unlink, LooksUpItsNextDefinitionOnce) {
  invocation inv = unlink_of("/a", {"SNAP_NAME=app"});
  inv.args = {"unlink", "/a", "unlink", "/b", "unlink", "/c"};
  EXPECT_EQ(run(inv).records,
            strings({"dlerror", "dlerror", "sem_unlink name=snap.app.a",
                     "sem_unlink name=snap.app.b", "sem_unlink name=snap.app.c"}));
}

TEST(Unlink, FailsWithENOSYSWhenNoNextDefinitionExists) {
  invocation inv = unlink_of("/a", {"QUOLLEX_DEBUG=", "SNAP_NAME=app"}, preload::library);
  // Placed ahead of the library so that its search for the next sem_unlink finds nothing.
  inv.preload_ahead = {nolookup_path()};
  inv.args = {"unlink", "/a", "unlink", "/a"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOSYS", "unlink failed ENOSYS"}));
  // Nothing is cached after a failed lookup: the second call tries again.
  const std::string once =
      "QUOLLEX: sem_unlink()\n"
      "QUOLLEX: requested name: /a\n"
      "QUOLLEX: could not find sem_unlink in libc\n";
  // SNAP_NAME is set, yet no "rewritten name" line is expected: the lookup fails before the name
  // is mapped.
  EXPECT_EQ(res.err, once + once);
}

TEST(Unlink, RefusesANullNameInsideASandbox) {
  const result inside = run(unlink_of("@null", {"SNAP_NAME=app"}));
  // A normal exit shows that the null name was handled and did not crash the process while it was
  // being mapped.
  EXPECT_EQ(inside.status, 0);
  EXPECT_EQ(inside.lines(), strings({"unlink failed EINVAL"}));
  EXPECT_EQ(calls(inside), strings());

  // Outside a sandbox the null name is the next definition's business.
  const result outside = run(unlink_of("@null", {}));
  EXPECT_EQ(calls(outside), strings({"sem_unlink name=(null)"}));
}

// The C library refuses a name with an inner slash; the sandbox's mapping
// must not turn it into a path that leaves /dev/shm.
TEST(Unlink, NeverRemovesAFileOutsideTheSandboxNames) {
  // The target is chosen so that a plain mapping would reach it: in
  // "/dev/shm/sem.snap.app.x/../../../dev/shm/sem.snap.app.victim" the three ".." climb to the
  // root and the rest leads back to this file. The run uses the library without the recorder, and
  // the listing afterwards shows whether the file survived.
  make_plain("snap.app.victim", "600", "1");
  const result res = run(
      unlink_of("/x/../../../dev/shm/sem.snap.app.victim", {"SNAP_NAME=app"}, preload::library));
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOENT"}));
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.victim"}));
}

}  // namespace
}  // namespace quollex::test
