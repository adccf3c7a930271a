// shm_open and shm_unlink preloaded: pass-through, the sandbox's names, the
// names refused, names kept as they are, the lookup of the next definitions,
// the diagnostic lines, and real objects made and found by other processes.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shm_harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

shm_invocation shm(strings args, strings env, enum preload how = preload::recorded) {
  shm_invocation inv;
  inv.args = std::move(args);
  inv.env = std::move(env);
  inv.preload = how;
  return inv;
}

// ---- outside a sandbox

// Every name, however odd, reaches the next definition as it was passed,
// with its flags and mode; what becomes of it is the C library's business.
TEST(SharedMemory, PassesEverythingThroughOutsideASandbox) {
  const std::string long_name = "/" + std::string(300, 'n');
  const strings names = {"/x", "x", "//x", "/a/b", "", "/", long_name, "@null"};
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    const result res =
        run_shm(shm({"open", name, "rcxt", "640", "unlink", name}, {"QUOLLEX_SHM_KEEP="}));
    const std::string shown = name == "@null" ? "(null)" : name;
    EXPECT_EQ(calls(res), strings({"shm_open name=" + shown +
                                       " oflag=O_RDONLY|O_CREAT|O_EXCL|O_TRUNC mode=0640",
                                   "shm_unlink name=" + shown}));
    EXPECT_EQ(res.err, "");
  }
}

// ---- inside a sandbox

struct mapping_case {
  const char *what;
  strings env;
  std::string name;
  std::string seen;  // what the next definition is handed
};

void PrintTo(const mapping_case &c, std::ostream *os) { *os << c.what; }

class Mapping : public ::testing::TestWithParam<mapping_case> {};

TEST_P(Mapping, HandsTheSandboxNameOnWithFlagsAndModeUnchanged) {
  clear_shm();  // the case may share its /dev/shm when run by hand
  const mapping_case &c = GetParam();
  const result res = run_shm(
      shm({"open", c.name, "cx", "604", "open", c.name, "rt", "0", "unlink", c.name}, c.env));
  EXPECT_EQ(calls(res),
            strings({"shm_open name=" + c.seen + " oflag=O_RDWR|O_CREAT|O_EXCL mode=0604",
                     "shm_open name=" + c.seen + " oflag=O_RDONLY|O_TRUNC mode=0",
                     "shm_unlink name=" + c.seen}));
  EXPECT_EQ(res.lines(), strings({"open ok", "open ok", "unlink ok"}));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(shm_entries(), strings());
}

const std::string name_249 = std::string(249 - 3, 'n');  // with "app", a 255-byte file name

INSTANTIATE_TEST_SUITE_P(
    Names, Mapping,
    ::testing::Values(
        mapping_case{"leading slash", {"SNAP_NAME=app"}, "/x", "/snap.app.x"},
        mapping_case{"no slash", {"SNAP_NAME=app"}, "x", "/snap.app.x"},
        mapping_case{"dots stay", {"SNAP_NAME=app"}, "/.x..", "/snap.app..x.."},
        mapping_case{"instance name", {"SNAP_INSTANCE_NAME=app_2"}, "/x", "/snap.app_2.x"},
        mapping_case{"instance name first",
                     {"SNAP_NAME=app", "SNAP_INSTANCE_NAME=app_2"},
                     "/x",
                     "/snap.app_2.x"},
        mapping_case{"empty instance name counts",
                     {"SNAP_INSTANCE_NAME=", "SNAP_NAME=app"},
                     "/x",
                     "/snap..x"},
        mapping_case{"a pattern that matches nothing",
                     {"SNAP_NAME=app", "QUOLLEX_SHM_KEEP=y*:?x"},
                     "/x",
                     "/snap.app.x"},
        mapping_case{
            "longest file name", {"SNAP_NAME=app"}, "/" + name_249, "/snap.app." + name_249}),
    [](const auto &info) {
      std::string name = info.param.what;
      for (char &ch : name) {
        ch = isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
      }
      return name;
    });

// Names the mapping cannot turn into one file name in /dev/shm are refused
// before anything reaches the next definition. The C library unconfined
// refuses them too, with two differences, both in its favour of an answer:
// it takes "//x" as "x" (it drops every leading slash; a second slash here
// is part of the name, and a name with a slash in it has no file in
// /dev/shm), and it turns a name too long only once mapped into an object.
struct refusal_case {
  const char *what;
  std::string name;
  std::string sandbox;
  const char *open_error;
  const char *unlink_error;  // the C library's answer to such a name from shm_unlink
  // Whether the name is refused even when kept: a kept name goes on as it
  // is, so only a name that is no file name at all is refused first.
  bool even_kept;
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.what; }

class Refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, NothingReachesTheNextDefinition) {
  clear_shm();  // the case may share its /dev/shm when run by hand
  const refusal_case &c = GetParam();
  strings env = {"SNAP_NAME=" + c.sandbox};
  for (const bool keep_all : {false, true}) {
    if (keep_all && !c.even_kept) {
      continue;
    }
    SCOPED_TRACE(keep_all ? "every name kept" : "no name kept");
    if (keep_all) {
      env.emplace_back("QUOLLEX_SHM_KEEP=*");
    }
    const result res = run_shm(shm({"open", c.name, "c", "600", "unlink", c.name}, env));
    EXPECT_EQ(res.lines(), strings({std::string("open failed ") + c.open_error,
                                    std::string("unlink failed ") + c.unlink_error}));
    EXPECT_EQ(calls(res), strings());
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(shm_entries(), strings());
  }
}

const std::string name_250 = std::string(250 - 3, 'n');  // with "app", 256 bytes

INSTANTIATE_TEST_SUITE_P(
    Names, Refusal,
    ::testing::Values(refusal_case{"null", "@null", "app", "EINVAL", "EINVAL", true},
                      refusal_case{"empty", "", "app", "EINVAL", "ENOENT", true},
                      refusal_case{"slash alone", "/", "app", "EINVAL", "ENOENT", true},
                      refusal_case{"two leading slashes", "//x", "app", "EINVAL", "ENOENT", true},
                      refusal_case{"inner slash", "/a/b", "app", "EINVAL", "ENOENT", true},
                      refusal_case{"trailing slash", "a/", "app", "EINVAL", "ENOENT", true},
                      refusal_case{"climbing out", "/../../etc/x", "app", "EINVAL", "ENOENT", true},
                      refusal_case{"slash in the sandbox name", "/x", "a/b", "EINVAL", "ENOENT",
                                   false},
                      refusal_case{"one byte past a file name", "/" + name_250, "app",
                                   "ENAMETOOLONG", "ENAMETOOLONG", false},
                      refusal_case{"far past it", std::string(4000, 'n'), "app", "ENAMETOOLONG",
                                   "ENAMETOOLONG", false}),
    [](const auto &info) {
      std::string name = info.param.what;
      for (char &ch : name) {
        ch = isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
      }
      return name;
    });

// The reference for the refusals: the C library's own answers, unconfined.
TEST(SharedMemory, TheCLibraryAloneRefusesTheSameNames) {
  const strings args = {"open", "",    "c",      "600", "open",   "/a/b",
                        "c",    "600", "unlink", "",    "unlink", "/a/b"};
  EXPECT_EQ(run_shm(shm(args, {}, preload::none)).lines(),
            strings({"open failed EINVAL", "open failed EINVAL", "unlink failed ENOENT",
                     "unlink failed ENOENT"}));
  // A name longer than a file name may be.
  const std::string too_long = "/" + std::string(256, 'n');
  EXPECT_EQ(
      run_shm(shm({"open", too_long, "c", "600", "unlink", too_long}, {}, preload::none)).lines(),
      strings({"open failed ENAMETOOLONG", "unlink failed ENAMETOOLONG"}));
  // Where the library is stricter: "//x" is "x" to the C library.
  EXPECT_EQ(run_shm(shm({"open", "//x", "c", "600", "unlink", "/x"}, {}, preload::none)).lines(),
            strings({"open ok", "unlink ok"}));
}

// ---- real objects

// One process makes an object and stores a value in it; another finds it by
// name and reads the value; a third removes it. The C library unconfined is
// the reference: with the library only the file's name differs.
TEST(SharedMemory, AnotherProcessFindsTheObjectByName) {
  struct mode_case {
    const char *what;
    enum preload how;
    strings env;
    const char *file;
  };
  const mode_case cases[] = {
      {"not preloaded", preload::none, {}, "obj"},
      {"preloaded, outside a sandbox", preload::library, {}, "obj"},
      {"preloaded, inside a sandbox", preload::library, {"SNAP_NAME=app"}, "snap.app.obj"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear_shm();
    const result made = run_shm(shm({"umask", "022", "open", "/obj", "cx", "666", "truncate",
                                     "4096", "write", "1234567", "close"},
                                    c.env, c.how));
    EXPECT_EQ(made.lines(), strings({"open ok", "truncate ok", "write ok", "close ok"}));
    unsigned mode = 0;
    long size = 0;
    ASSERT_TRUE(file_mode(std::string("/dev/shm/") + c.file, &mode, &size));
    EXPECT_EQ(mode, 0644U);  // the umask applies, as the C library leaves it to
    EXPECT_EQ(size, 4096);
    EXPECT_EQ(shm_entries(), strings({c.file}));

    const result found = run_shm(
        shm({"open", "obj", "r", "0", "read", "size", "open", "/obj", "cx", "600"}, c.env, c.how));
    EXPECT_EQ(found.lines(),
              strings({"open ok", "read 1234567", "size 4096", "open failed EEXIST"}));

    const result gone =
        run_shm(shm({"unlink", "/obj", "unlink", "/obj", "open", "/obj", "-", "0"}, c.env, c.how));
    EXPECT_EQ(gone.lines(), strings({"unlink ok", "unlink failed ENOENT", "open failed ENOENT"}));
    EXPECT_EQ(shm_entries(), strings());
  }
}

// Inside the sandbox the caller's name and the sandbox's are different
// objects: a bystander under the unmapped name is never touched.
TEST(SharedMemory, LeavesObjectsUnderOtherNamesAlone) {
  clear_shm();  // the case may share its /dev/shm when run by hand
  ASSERT_EQ(
      run_shm(shm({"open", "/x", "c", "600", "truncate", "8", "write", "7"}, {}, preload::none))
          .lines(),
      strings({"open ok", "truncate ok", "write ok"}));
  const result res = run_shm(shm({"open", "/x", "-", "0", "unlink", "/x", "open", "/x", "ct", "600",
                                  "truncate", "8", "read", "unlink", "/x"},
                                 {"SNAP_NAME=app"}, preload::library));
  EXPECT_EQ(res.lines(), strings({"open failed ENOENT", "unlink failed ENOENT", "open ok",
                                  "truncate ok", "read 0", "unlink ok"}));
  EXPECT_EQ(shm_entries(), strings({"x"}));
}

TEST(SharedMemory, KeepsNoDescriptorOfItsOwn) {
  clear_shm();  // the case may share its /dev/shm when run by hand
  const result res = run_shm(shm({"fds", "repeat", "50", "open", "/x", "c", "600", "close",
                                  "unlink", "/x", "open", "/x", "-", "0", "unlink", "/x", "fds"},
                                 {"SNAP_NAME=app", "QUOLLEX_DEBUG="}, preload::library));
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(res.fds_balanced()) << res.out;
  EXPECT_EQ(shm_entries(), strings());
}

// ---- names kept as they are

struct keep_case {
  const char *what;
  std::string patterns;  // QUOLLEX_SHM_KEEP; "@unset" leaves it out
  std::string name;
  std::string seen;
};

void PrintTo(const keep_case &c, std::ostream *os) { *os << c.what; }

// A list of `length` bytes: `first`, patterns that match nothing, `last`.
std::string keep_list(size_t length, const std::string &first, const std::string &last) {
  std::string list = first + ":";
  list.resize(length - last.size() - 1, 'a');
  return list + ":" + last;
}

class Keep : public ::testing::TestWithParam<keep_case> {};

TEST_P(Keep, PatternsDecideWhichNamesPassUnmapped) {
  const keep_case &c = GetParam();
  strings env = {"SNAP_NAME=app"};
  if (c.patterns != "@unset") {
    env.push_back("QUOLLEX_SHM_KEEP=" + c.patterns);
  }
  const result res = run_shm(shm({"unlink", c.name}, env));
  EXPECT_EQ(calls(res), strings({"shm_unlink name=" + c.seen}));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Keep,
    ::testing::Values(
        keep_case{"unset", "@unset", "/fastrtps_port7400", "/snap.app.fastrtps_port7400"},
        keep_case{"empty", "", "/fastrtps_port7400", "/snap.app.fastrtps_port7400"},
        keep_case{"prefix", "fastrtps_*", "/fastrtps_port7400", "/fastrtps_port7400"},
        keep_case{"name without its slash", "fastrtps_*", "fastrtps_port7400", "fastrtps_port7400"},
        keep_case{"prefix, other name", "fastrtps_*", "/psm_1a2b", "/snap.app.psm_1a2b"},
        keep_case{"second of several", "sem.*:fastrtps_*:x", "/fastrtps_7", "/fastrtps_7"},
        keep_case{"last of several", "a:b:x", "/x", "/x"},
        keep_case{"empty entries skipped", "::x::", "/x", "/x"},
        keep_case{"whole name only", "x", "/xy", "/snap.app.xy"},
        keep_case{"bracket", "shm[0-9]", "/shm7", "/shm7"},
        keep_case{"bracket, other", "shm[0-9]", "/shmA", "/snap.app.shmA"},
        keep_case{"question mark", "?", "/q", "/q"},
        keep_case{"the slash is not part of the name", "/x", "/x", "/snap.app.x"},
        keep_case{"leading dot", "*", "/.hidden", "/.hidden"},
        keep_case{"a long pattern is compared whole", std::string(600, '*') + ":" + "y", "/x",
                  "/x"},
        keep_case{"a long pattern that does not match", std::string(600, 'a') + ":" + "y", "/x",
                  "/snap.app.x"},
        // The library keeps 4095 bytes of patterns; a longer list is not used.
        keep_case{"a list that fits is kept whole", keep_list(4095, "y", "x"), "/x", "/x"},
        keep_case{"a list one byte longer is not used", keep_list(4096, "y", "x"), "/y",
                  "/snap.app.y"},
        keep_case{"the last pattern of a list too long is not cut", keep_list(4100, "y", "keep*"),
                  "/kee", "/snap.app.kee"}),
    [](const auto &info) {
      std::string name = info.param.what;
      for (char &ch : name) {
        ch = isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
      }
      return name;
    });

// The environment is read once, at the library's first call: what the
// program changes before that counts, what it changes after does not (no
// call reads the environment while another thread may be changing it).
TEST(SharedMemory, ReadsTheEnvironmentAtItsFirstCallOnly) {
  const result res = run_shm(
      shm({"setenv", "QUOLLEX_SHM_KEEP", "x", "unlink", "/x", "unlink", "/y", "setenv",
           "QUOLLEX_SHM_KEEP", "y", "unlink", "/y", "unsetenv", "SNAP_NAME", "unlink", "/z"},
          {"SNAP_NAME=app"}));
  EXPECT_EQ(calls(res), strings({"shm_unlink name=/x", "shm_unlink name=/snap.app.y",
                                 "shm_unlink name=/snap.app.y", "shm_unlink name=/snap.app.z"}));
}

// A kept name is a real object under its own name, shared with whoever
// else uses it: a process outside the sandbox finds it.
TEST(SharedMemory, AKeptNameIsTheObjectOthersShare) {
  clear_shm();  // the case may share its /dev/shm when run by hand
  const result made =
      run_shm(shm({"open", "/fastrtps_port7400", "cx", "600", "truncate", "8", "write", "99"},
                  {"SNAP_NAME=app", "QUOLLEX_SHM_KEEP=fastrtps_*"}, preload::library));
  EXPECT_EQ(made.lines(), strings({"open ok", "truncate ok", "write ok"}));
  EXPECT_EQ(shm_entries(), strings({"fastrtps_port7400"}));
  EXPECT_EQ(
      run_shm(shm({"open", "/fastrtps_port7400", "r", "0", "read", "unlink", "/fastrtps_port7400"},
                  {}, preload::none))
          .lines(),
      strings({"open ok", "read 99", "unlink ok"}));
}

// ---- the next definitions

TEST(SharedMemory, LooksUpEachNextDefinitionOnce) {
  const result res = run_shm(shm({"open", "/a", "c", "600", "open", "/b", "c", "600", "unlink",
                                  "/a", "unlink", "/b", "unlink", "/c"},
                                 {"SNAP_NAME=app"}));
  EXPECT_EQ(res.records, strings({"dlerror", "dlerror",
                                  "shm_open name=/snap.app.a oflag=O_RDWR|O_CREAT mode=0600",
                                  "shm_open name=/snap.app.b oflag=O_RDWR|O_CREAT mode=0600",
                                  "dlerror", "dlerror", "shm_unlink name=/snap.app.a",
                                  "shm_unlink name=/snap.app.b", "shm_unlink name=/snap.app.c"}));
}

TEST(SharedMemory, FailsWithENOSYSWhenNoNextDefinitionExists) {
  clear_shm();  // the case may share its /dev/shm when run by hand
  for (const char *sandbox : {"SNAP_NAME=app", "NOT_A_SANDBOX=1"}) {
    SCOPED_TRACE(sandbox);
    shm_invocation inv = shm({"open", "/a", "c", "600", "open", "/a", "c", "600", "unlink", "/a"},
                             {"QUOLLEX_DEBUG=", sandbox}, preload::library);
    inv.preload_ahead = {nolookup_path()};
    const result res = run_shm(inv);
    EXPECT_EQ(res.lines(),
              strings({"open failed ENOSYS", "open failed ENOSYS", "unlink failed ENOSYS"}));
    // Nothing is cached after a failed lookup: the second call tries again.
    const std::string open_lines =
        "QUOLLEX: shm_open()\n"
        "QUOLLEX: requested name: /a\n"
        "QUOLLEX: could not find shm_open in libc\n";
    EXPECT_EQ(res.err, open_lines + open_lines +
                           "QUOLLEX: shm_unlink()\n"
                           "QUOLLEX: requested name: /a\n"
                           "QUOLLEX: could not find shm_unlink in libc\n");
    EXPECT_EQ(shm_entries(), strings());
  }
}

// ---- diagnostics

TEST(SharedMemory, WritesTheDiagnosticLinesByteForByte) {
  struct debug_case {
    strings args;
    strings env;
    const char *expected;
  };
  const debug_case cases[] = {
      {{"open", "/x", "c", "600"}, {"SNAP_NAME=app"}, ""},
      {{"open", "/x", "c", "600"},
       {"SNAP_NAME=app", "QUOLLEX_DEBUG="},
       "QUOLLEX: shm_open()\n"
       "QUOLLEX: requested name: /x\n"
       "QUOLLEX: rewritten name: /snap.app.x\n"},
      {{"unlink", "x"},
       {"SNAP_INSTANCE_NAME=app_2", "QUOLLEX_DEBUG=0"},  // presence counts, not the value
       "QUOLLEX: shm_unlink()\n"
       "QUOLLEX: requested name: x\n"
       "QUOLLEX: rewritten name: /snap.app_2.x\n"},
      {{"unlink", "/x"},
       {"QUOLLEX_DEBUG=1"},
       "QUOLLEX: shm_unlink()\n"
       "QUOLLEX: requested name: /x\n"
       "QUOLLEX: SNAP_NAME and SNAP_INSTANCE_NAME not set\n"},
      {{"open", "@null", "-", "0"},
       {"SNAP_NAME=app", "QUOLLEX_DEBUG="},
       "QUOLLEX: shm_open()\n"
       "QUOLLEX: requested name: (null)\n"},
      {{"open", "/a/b", "-", "0"},
       {"SNAP_NAME=app", "QUOLLEX_DEBUG="},
       "QUOLLEX: shm_open()\n"
       "QUOLLEX: requested name: /a/b\n"},
      {{"open", "/k", "-", "0"},
       {"SNAP_NAME=app", "QUOLLEX_DEBUG=", "QUOLLEX_SHM_KEEP=k"},
       "QUOLLEX: shm_open()\n"
       "QUOLLEX: requested name: /k\n"},
      {{"open", "/%s%n\\", "-", "0"},  // the name is text, never a format
       {"SNAP_NAME=app", "QUOLLEX_DEBUG="},
       "QUOLLEX: shm_open()\n"
       "QUOLLEX: requested name: /%s%n\\\n"
       "QUOLLEX: rewritten name: /snap.app.%s%n\\\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(run_shm(shm(c.args, c.env)).err, c.expected);
  }
  // A name as long as names get, in one piece.
  const std::string long_name = "/" + std::string(5000, 'n');
  EXPECT_EQ(run_shm(shm({"unlink", long_name}, {"SNAP_NAME=app", "QUOLLEX_DEBUG="})).err,
            "QUOLLEX: shm_unlink()\nQUOLLEX: requested name: " + long_name + "\n");
}

TEST(SharedMemory, ReadsTheSwitchAtItsFirstCallOnly) {
  const result res = run_shm(shm(
      {"setenv", "QUOLLEX_DEBUG", "", "unlink", "/a", "unsetenv", "QUOLLEX_DEBUG", "unlink", "/b"},
      {"SNAP_NAME=app"}));
  EXPECT_EQ(res.err,
            "QUOLLEX: shm_unlink()\n"
            "QUOLLEX: requested name: /a\n"
            "QUOLLEX: rewritten name: /snap.app.a\n"
            "QUOLLEX: shm_unlink()\n"
            "QUOLLEX: requested name: /b\n"
            "QUOLLEX: rewritten name: /snap.app.b\n");
  const result quiet = run_shm(
      shm({"unlink", "/a", "setenv", "QUOLLEX_DEBUG", "", "unlink", "/b"}, {"SNAP_NAME=app"}));
  EXPECT_EQ(quiet.err, "");
}

// Its lines must never cost the process anything: standard error a pipe
// nobody reads (SIGPIPE would end the process), and a SIGPIPE the program
// itself has waiting, which is the program's and stays.
TEST(SharedMemory, ItsLinesNeverHarmTheProcess) {
  const strings env = {"SNAP_NAME=app", "QUOLLEX_DEBUG="};
  const result closed = run_shm(shm({"stderr-closed", "open", "/x", "c", "600", "open", "/y", "-",
                                     "0", "unlink", "/x", "signals"},
                                    env, preload::library));
  EXPECT_EQ(closed.status, 0);
  // errno is the call's own, not the EPIPE of a lost line.
  EXPECT_EQ(closed.lines(), strings({"stderr-closed ok", "open ok", "open failed ENOENT",
                                     "unlink ok", "signals SIGPIPE unblocked none"}));

  const result pending = run_shm(
      shm({"sigpipe-pending", "stderr-closed", "unlink", "/x", "signals"}, env, preload::library));
  EXPECT_EQ(pending.status, 0);
  EXPECT_EQ(pending.lines(), strings({"sigpipe-pending ok", "stderr-closed ok",
                                      "unlink failed ENOENT", "signals SIGPIPE blocked waiting"}));

  // The C library's reference: without the library nothing is written, so
  // nothing can be lost.
  EXPECT_EQ(
      run_shm(shm({"stderr-closed", "unlink", "/x", "signals"}, env, preload::none)).lines(),
      strings({"stderr-closed ok", "unlink failed ENOENT", "signals SIGPIPE unblocked none"}));
}

}  // namespace
}  // namespace quollex::test
