// sem_open preloaded: argument vetting, pass-through outside a sandbox and
// opening existing semaphores under their sandbox names.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

// A run whose records are these two alone never got as far as the next sem_open, which is how the
// refusal tests below tell a vetted call from a forwarded one.
const strings lookup = {"dlerror", "dlerror"};

// The lookup stands once, ahead of all calls: a process that opens twice still records a single
// pair, so a lookup repeated for each call would fail the comparison.
strings with_lookup(const strings &calls) {
  strings all = lookup;
  all.insert(all.end(), calls.begin(), calls.end());
  return all;
}

// A semaphore made by the C library alone, as another process would make it.
void make_plain(const std::string &name, const std::string &mode, const std::string &value) {
  invocation make;
  make.args = {"open", name, "c", mode, value};
  make.preload = preload::none;
  // A fatal assertion leaves only this helper; the calling test runs on.
  ASSERT_EQ(run(make).lines(), strings({"open ok"}));
}

TEST(Open, VetsTheInitialValueInsideAndOutsideASandbox) {
  struct value_case {
    strings env;
    const char *value;
    strings outcome;
    strings records;
  };
  // 2147483647 is the largest value a semaphore may hold; 2147483648 is one past it, and
  // 4294967295 would be -1 if read as an int. Refused calls still record the lookup, but no
  // sem_open. Inside a sandbox the creating open reaches the next definition as a plain one
  // (oflag=0), yet the value is there: the semaphore has been made by then without a recorded
  // sem_open.
  const value_case cases[] = {
      {{}, "2147483648", {"open failed EINVAL", "value failed"}, lookup},
      {{"SNAP_NAME=app"}, "2147483648", {"open failed EINVAL", "value failed"}, lookup},
      {{}, "4294967295", {"open failed EINVAL", "value failed"}, lookup},
      {{},
       "2147483647",
       {"open ok", "value 2147483647"},
       with_lookup({"sem_open name=/q oflag=O_CREAT mode=0600 value=2147483647"})},
      {{"SNAP_NAME=app"},
       "2147483647",
       {"open ok", "value 2147483647"},
       with_lookup({"sem_open name=snap.app.q oflag=0"})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.env.empty() ? "outside" : "inside") + ", value " + c.value);
    // O_CREAT without O_EXCL opens a semaphore that already exists and ignores the value given, so
    // a leftover from an earlier case would hide what this one asks for.
    clear_shm();
    invocation inv;
    inv.env = c.env;
    inv.args = {"open", "/q", "c", "600", c.value, "value"};
    const result res = run(inv);
    EXPECT_EQ(res.lines(), c.outcome);
    EXPECT_EQ(res.records, c.records);
    if (c.outcome[0] != "open ok") {
      EXPECT_EQ(shm_entries(), strings());
    }
  }
}

TEST(Open, PassesCallsThroughOutsideASandbox) {
  invocation inv;
  inv.args = {"open", "/q", "cx", "640", "3", "value", "open", "/q", "-", "value"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "value 3", "open ok", "value 3"}));
  // The second record has no mode or value: sem_open takes them only with O_CREAT.
  EXPECT_EQ(res.records, with_lookup({"sem_open name=/q oflag=O_CREAT|O_EXCL mode=0640 value=3",
                                      "sem_open name=/q oflag=0"}));
  EXPECT_EQ(shm_entries(), strings({"sem.q"}));  // the C library's own name for it
}

TEST(Open, OpensAnExistingSemaphoreUnderItsSandboxName) {
  make_plain("snap.app.q", "600", "5");
  invocation inv;
  inv.env = {"SNAP_INSTANCE_NAME=app", "QUOLLEX_DEBUG="};
  // The wait takes one from the count of 5, which leaves the 4 checked at the end.
  inv.args = {"open", "/q", "-", "value", "wait", "close"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"open ok", "value 5", "wait ok", "close ok"}));
  EXPECT_EQ(res.records, with_lookup({"sem_open name=snap.app.q oflag=0"}));
  EXPECT_EQ(res.err,
            "QUOLLEX: sem_open()\n"
            "QUOLLEX: requested name: /q\n"
            "QUOLLEX: rewritten name: snap.app.q\n");

  // The count it took is the one the C library sees.
  invocation check;
  // Nothing maps names in this run, so it has to spell out the sandbox's name itself.
  check.preload = preload::none;
  check.args = {"open", "snap.app.q", "-", "value"};
  EXPECT_EQ(run(check).lines(), strings({"open ok", "value 4"}));
}

TEST(Open, ReportsTheNextDefinitionsRefusal) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  // Without O_CREAT the name has to exist already; the errno must reach the program unchanged.
  inv.args = {"open", "/missing", "-"};
  EXPECT_EQ(run(inv).lines(), strings({"open failed ENOENT"}));
}

TEST(Open, RefusesNamesTooLongForTheSandboxWithoutTouchingAFile) {
  struct long_case {
    std::string name;
    const char *stderr_text;  // the second bound says so; the first is silent
  };
  // The mapped name adds "snap.sandbox_10." (16 bytes) and the file name "sem." (4). 236 + 16 + 4
  // = 256 is over the 255 a file name may have; 230 + 16 + 4 = 250 would fit, but meets the
  // tighter second bound. Its message appears twice, once for each open.
  const long_case cases[] = {
      {"/" + std::string(236, 'n'), ""},
      {"/" + std::string(230, 'n'), "snprintf truncated\nsnprintf truncated\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.size());
    invocation inv;
    inv.env = {"SNAP_NAME=sandbox_10"};
    inv.args = {"open", c.name, "c", "600", "1", "open", c.name, "-"};
    const result res = run(inv);
    EXPECT_EQ(res.lines(), strings({"open failed ENAMETOOLONG", "open failed ENAMETOOLONG"}));
    EXPECT_EQ(res.err, c.stderr_text);
    EXPECT_EQ(res.records, lookup);
    EXPECT_EQ(shm_entries(), strings());
  }
}

// A name whose mapped form holds a '/' would put files in other
// directories; inside a sandbox it is refused before any file is touched.
TEST(Open, RefusesNamesWithAnInnerSlashInsideASandbox) {
  // With its prefix the first name climbs from /dev/shm/sem.snap.app.a up to the root and down to
  // /tmp/quollex-escape. The others keep a '/' once a leading one is dropped: doubled, in the
  // middle, or at the end.
  const strings names = {"/a/../../../tmp/quollex-escape", "//x", "a/b", "/sub/"};
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    invocation inv;
    inv.env = {"SNAP_NAME=app"};
    inv.args = {"open", name, "c", "600", "1", "open", name, "-"};
    const result res = run(inv);
    EXPECT_EQ(res.lines(), strings({"open failed EINVAL", "open failed EINVAL"}));
    EXPECT_EQ(res.records, lookup);
    EXPECT_EQ(shm_entries(), strings());
    // The listing of /dev/shm cannot show a file made out here.
    EXPECT_NE(access("/tmp/quollex-escape", F_OK), 0);
  }
  // The sandbox name comes from outside too.
  invocation inv;
  inv.env = {"SNAP_NAME=../.."};
  inv.args = {"open", "/tmp/quollex-escape", "c", "600", "1"};
  EXPECT_EQ(run(inv).lines(), strings({"open failed EINVAL"}));
  EXPECT_EQ(shm_entries(), strings());
}

TEST(Open, RefusesANullNameInsideASandbox) {
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  inv.args = {"open", "@null", "c", "600", "1", "open", "@null", "-"};
  const result res = run(inv);
  // A crash on the null pointer would show here as another status.
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.lines(), strings({"open failed EINVAL", "open failed EINVAL"}));
  EXPECT_EQ(res.records, lookup);
  EXPECT_NE(res.err.find("QUOLLEX: requested name: (null)\n"), std::string::npos);
}

TEST(Open, FailsWithENOSYSWhenNoNextDefinitionExists) {
  invocation inv;
  inv.env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  inv.preload = preload::library;
  // It comes ahead of the library, so the search for the next sem_open finds nothing.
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

}  // namespace
}  // namespace quollex::test
