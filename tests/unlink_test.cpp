// sem_unlink preloaded: pass-through, sandbox naming, diagnostics and the
// lookup of the next definition.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

// By default the recorder is preloaded too, so that a test can check the name handed to the next
// definition as well as the outcome the caller sees.
invocation unlink_of(const std::string &name, strings env, enum preload how = preload::recorded) {
  invocation inv;
  inv.args = {"unlink", name};
  inv.env = std::move(env);
  inv.preload = how;
  return inv;
}

// The two dlerror records belong to the lookup of the next definition, which comes before the call
// itself. Comparing the whole list also shows that the name is passed on once, unchanged.
TEST(Unlink, PassesTheNameThroughOutsideASandbox) {
  const result res = run(unlink_of("/x", {}));
  EXPECT_EQ(res.records, strings({"dlerror", "dlerror", "sem_unlink name=/x"}));
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOENT"}));
  EXPECT_EQ(res.err, "");
}

TEST(Unlink, MapsTheNameIntoTheSandbox) {
  const result res = run(unlink_of("/x", {"SNAP_INSTANCE_NAME=app_2"}));
  EXPECT_EQ(res.records.back(), "sem_unlink name=snap.app_2.x");
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOENT"}));
}

// The same operation in each way a process can meet the library: the
// outcome the caller sees is the C library's, and only the name differs.
TEST(Unlink, RemovesARealSemaphoreInEachMode) {
  struct mode_case {
    const char *what;
    enum preload how;
    strings env;
    const char *file;  // what the caller's '/x' is in /dev/shm
  };
  const mode_case cases[] = {
      {"not preloaded", preload::none, {}, "sem.x"},
      {"preloaded, outside a sandbox", preload::library, {}, "sem.x"},
      {"preloaded, inside a sandbox", preload::library, {"SNAP_NAME=app"}, "sem.snap.app.x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The check on shm_entries() below compares the whole directory, so a semaphore left by the
    // case before would fail it.
    clear_shm();
    // A bystander semaphore under the other scheme's name must survive.
    const char *other = std::string(c.file) == "sem.x" ? "snap.app.x" : "x";
    invocation make;
    // Drops the "sem." that the C library puts before a semaphore's file name: "sem.snap.app.x"
    // gives "snap.app.x", the name to open without the library.
    const std::string own = std::string(c.file).substr(4);
    make.args = {"open", own, "c", "600", "1", "open", other, "c", "600", "1"};
    // Without the library no name is rewritten, so both semaphores get exactly the names given
    // here, whatever mode the case tests.
    make.preload = preload::none;
    ASSERT_EQ(run(make).lines(), strings({"open ok", "open ok"}));

    const result res = run(unlink_of("/x", c.env, c.how));
    EXPECT_EQ(res.lines(), strings({"unlink ok"}));
    EXPECT_EQ(shm_entries(), strings({std::string("sem.") + other}));
    // The bystander is still there, so ENOENT also shows that the library does not fall back to
    // the other scheme's name.
    EXPECT_EQ(run(unlink_of("/x", c.env, c.how)).lines(), strings({"unlink failed ENOENT"}));
  }
}

TEST(Unlink, WritesTheDiagnosticLinesWhenTheSwitchIsPresent) {
  const char *lines =
      "QUOLLEX: sem_unlink()\n"
      "QUOLLEX: requested name: /x\n"
      "QUOLLEX: SNAP_NAME and SNAP_INSTANCE_NAME not set\n";
  struct switch_case {
    strings env;
    const char *expected;
  };
  const switch_case cases[] = {
      {{}, ""},
      {{"QUOLLEX_DEBUG="}, lines},
      {{"QUOLLEX_DEBUG=1"}, lines},
      {{"QUOLLEX_DEBUG=0"}, lines},  // presence counts, not the value
  };
  for (const auto &c : cases) {
    // The first case has no variables, so there is no c.env[0] to name it by.
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    EXPECT_EQ(run(unlink_of("/x", c.env)).err, c.expected);
  }

  const result sandboxed = run(unlink_of("/x", {"QUOLLEX_DEBUG=", "SNAP_NAME=app"}));
  EXPECT_EQ(sandboxed.err,
            "QUOLLEX: sem_unlink()\n"
            "QUOLLEX: requested name: /x\n"
            "QUOLLEX: rewritten name: snap.app.x\n");
}

// All three calls are made in one client process, and only /b falls between setenv and unsetenv. A
// switch read once, at the first call, would leave the output empty; one that stayed on after
// being seen would add lines for /c.
TEST(Unlink, ReadsTheSwitchAfreshOnEveryCall) {
  invocation inv;
  inv.env = {"SNAP_NAME=app"};
  inv.args = {"unlink", "/a",       "setenv",        "QUOLLEX_DEBUG", "",  "unlink",
              "/b",     "unsetenv", "QUOLLEX_DEBUG", "unlink",        "/c"};
  EXPECT_EQ(run(inv).err,
            "QUOLLEX: sem_unlink()\n"
            "QUOLLEX: requested name: /b\n"
            "QUOLLEX: rewritten name: snap.app.b\n");
}

// When both variables are set the instance name wins, whichever order they are given in.
TEST(Unlink, PicksTheSandboxName) {
  struct name_case {
    strings env;
    const char *seen;
  };
  const name_case cases[] = {
      {{"SNAP_NAME=plain"}, "snap.plain.x"},
      {{"SNAP_INSTANCE_NAME=inst"}, "snap.inst.x"},
      {{"SNAP_NAME=plain", "SNAP_INSTANCE_NAME=inst"}, "snap.inst.x"},
      {{"SNAP_INSTANCE_NAME=", "SNAP_NAME=plain"}, "snap..x"},  // empty still counts
      {{"SNAP_NAME="}, "snap..x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.env[0]);
    const result res = run(unlink_of("/x", c.env));
    EXPECT_EQ(res.records.back(), std::string("sem_unlink name=") + c.seen);
    EXPECT_EQ(res.err, "");
  }
}

// Names at and past both length bounds, with a 10-character sandbox name.
TEST(Unlink, RewritesNamesWithinTheirBounds) {
  // The prefix "snap.sandbox_10." takes 16 characters. With 229 more after the dropped slash the
  // result is 245 long and is passed on; with 230 it would be 246 and is refused as truncated. The
  // plain name of 236 is refused without the truncation message, so a separate check stops it.
  // Only one leading slash is dropped, which is why "//lock" keeps its second.
  const std::string sandbox = "sandbox_10";
  const std::string slash_229 = "/" + std::string(229, 'n');
  const std::string slash_230 = "/" + std::string(230, 'n');
  const std::string plain_236 = std::string(236, 'n');
  struct rewrite_case {
    std::string name;
    std::string seen;  // empty: the next definition is not called
    const char *outcome;
    const char *stderr_text;
  };
  const rewrite_case cases[] = {
      {"/lock", "snap.sandbox_10.lock", "unlink failed ENOENT", ""},
      {"lock", "snap.sandbox_10.lock", "unlink failed ENOENT", ""},
      {"//lock", "snap.sandbox_10./lock", "unlink failed ENOENT", ""},
      {"/", "snap.sandbox_10.", "unlink failed ENOENT", ""},
      {"", "snap.sandbox_10.", "unlink failed ENOENT", ""},
      {slash_229, "snap.sandbox_10." + slash_229.substr(1), "unlink failed ENOENT", ""},
      {slash_230, "", "unlink failed ENAMETOOLONG", "snprintf truncated\n"},
      {plain_236, "", "unlink failed ENAMETOOLONG", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " characters: " + c.name);
    const result res = run(unlink_of(c.name.empty() ? "" : c.name, {"SNAP_NAME=" + sandbox}));
    EXPECT_EQ(res.lines(), strings({c.outcome}));
    EXPECT_EQ(res.err, c.stderr_text);
    if (c.seen.empty()) {
      // The lookup has already been made when the name is refused, so its two records appear with
      // no sem_unlink after them.
      EXPECT_EQ(res.records, strings({"dlerror", "dlerror"}));
    } else {
      ASSERT_FALSE(res.records.empty());
      EXPECT_EQ(res.records.back(), "sem_unlink name=" + c.seen);
      EXPECT_LE(c.seen.size(), 245U);
    }
  }
}

// Three calls in one process give a single pair of dlerror records, ahead of the first sem_unlink:
// the definition found then serves the later calls too.
TEST(Unlink, LooksUpItsNextDefinitionOnce) {
  invocation inv = unlink_of("/a", {"SNAP_NAME=app"});
  inv.args = {"unlink", "/a", "unlink", "/b", "unlink", "/c"};
  EXPECT_EQ(run(inv).records,
            strings({"dlerror", "dlerror", "sem_unlink name=snap.app.a",
                     "sem_unlink name=snap.app.b", "sem_unlink name=snap.app.c"}));
}

TEST(Unlink, FailsWithENOSYSWhenNoNextDefinitionExists) {
  // The recorder is left out here, so the evidence is the caller's errno and the diagnostic lines.
  // Those contain no "rewritten name" although SNAP_NAME is set: the lookup fails before the name
  // is mapped.
  invocation inv = unlink_of("/a", {"QUOLLEX_DEBUG=", "SNAP_NAME=app"}, preload::library);
  inv.preload_ahead = {nolookup_path()};
  inv.args = {"unlink", "/a", "unlink", "/a"};
  const result res = run(inv);
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOSYS", "unlink failed ENOSYS"}));
  // Nothing is cached after a failed lookup: the second call tries again.
  const std::string once =
      "QUOLLEX: sem_unlink()\n"
      "QUOLLEX: requested name: /a\n"
      "QUOLLEX: could not find sem_unlink in libc\n";
  EXPECT_EQ(res.err, once + once);
}

// The client turns "@null" into a null pointer, as the "(null)" recorded outside the sandbox
// shows. Inside, the mapping would have to read the name, so the call ends with EINVAL and no
// sem_unlink record follows the lookup. The zero status shows that the client ran to its end.
TEST(Unlink, RefusesANullNameInsideASandbox) {
  const result inside = run(unlink_of("@null", {"SNAP_NAME=app"}));
  EXPECT_EQ(inside.status, 0);
  EXPECT_EQ(inside.lines(), strings({"unlink failed EINVAL"}));
  EXPECT_EQ(inside.records, strings({"dlerror", "dlerror"}));

  // Outside a sandbox the null name is the next definition's business.
  const result outside = run(unlink_of("@null", {}));
  EXPECT_EQ(outside.records.back(), "sem_unlink name=(null)");
}

// The C library refuses a name with an inner slash; the sandbox's mapping
// must not turn it into a path that leaves /dev/shm.
TEST(Unlink, NeverRemovesAFileOutsideTheSandboxNames) {
  // The victim is made without the library, under a name that already has the sandbox's form. Put
  // after "/dev/shm/sem.snap.app.", the hostile name climbs three levels to the root and comes
  // back down to the victim's file, so a plain path join would point at it. This test does not
  // clear /dev/shm, and its last check needs the directory to be empty at the start.
  invocation make;
  make.args = {"open", "snap.app.victim", "c", "600", "1"};
  make.preload = preload::none;
  ASSERT_EQ(run(make).lines(), strings({"open ok"}));
  const result res = run(
      unlink_of("/x/../../../dev/shm/sem.snap.app.victim", {"SNAP_NAME=app"}, preload::library));
  EXPECT_EQ(res.lines(), strings({"unlink failed ENOENT"}));
  EXPECT_EQ(shm_entries(), strings({"sem.snap.app.victim"}));
}

}  // namespace
}  // namespace quollex::test
