// What all three libraries take from the process around them and give back:
// the environment as getenv reads it, errno after a call that succeeded, a
// line on standard error that a signal interrupts, and the names the three
// give one object.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_harness.h"
#include "harness.h"
#include "shm_harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

const strings links_refused = {"--deny", "link=EPERM", "--deny", "linkat=EPERM"};

class Environment : public testing::Test {
 protected:
  void SetUp() override { files::clear(); }
  void TearDown() override { files::clear(); }
};

files::outcome probe(const strings &args, const strings &preload, const strings &env,
                     const strings &box = {}) {
  files::options o;
  o.env = env;
  o.preload = preload;
  o.testbox = box;
  strings argv = {QUOLLEX_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  return files::run(argv, o);
}

// The probe's lines without what they say of errno, for the cases that look
// only at which calls succeed.
strings outcomes(const files::outcome &res) {
  strings out;
  for (const auto &line : res.lines()) {
    out.push_back(line.substr(0, line.find(" errno ")));
  }
  return out;
}

// --- The first of two entries of a variable counts, as with getenv.

struct twice_case {
  const char *name;
  strings preload;
  strings env;
  strings ops;       // after "getenv VARIABLE"
  const char *made;  // the one entry of /dev/shm afterwards
};

void PrintTo(const twice_case &c, std::ostream *os) { *os << c.name; }

class TwiceInTheEnvironment : public Environment, public testing::WithParamInterface<twice_case> {};

TEST_P(TwiceInTheEnvironment, TheFirstEntryCounts) {
  const twice_case &c = GetParam();
  const std::string variable = c.env[0].substr(0, c.env[0].find('='));
  const std::string first = c.env[0].substr(c.env[0].find('=') + 1);
  // The program receives both entries. A user-mode emulator (qemu, in the
  // cross builds) builds the program's environment itself and keeps one
  // entry of each variable, which leaves nothing to look at there; natively
  // a missing entry is a fault of the test, and under CI a failure.
  const files::outcome count = probe({"env-count", variable}, {}, c.env);
#ifdef QUOLLEX_UNDER_EMULATOR
  if (count.lines() != strings({"env-count " + variable + " 2"})) {
    GTEST_SKIP() << "the emulator keeps one entry of each variable: " << count.out;
  }
#endif
  QUOLLEX_REQUIRE(count.lines() == strings({"env-count " + variable + " 2"}),
                  "the program does not receive both entries: " + count.out);
  strings args = {"getenv", variable};
  args.insert(args.end(), c.ops.begin(), c.ops.end());
  const files::outcome res = probe(args, c.preload, c.env);
  ASSERT_FALSE(res.lines().empty()) << res.err;
  // The C library's own reading, in the same process.
  EXPECT_EQ(res.lines()[0], "getenv " + variable + "=" + first);
  for (size_t i = 1; i < res.lines().size(); ++i) {
    EXPECT_EQ(res.lines()[i].find(" ok"), res.lines()[i].find(' ')) << res.lines()[i];
  }
  EXPECT_EQ(files::entries(), strings({c.made}));
}

const twice_case twice_cases[] = {
    {"SharedMemorySnapName",
     {files::shared_memory_library()},
     {"SNAP_NAME=first", "SNAP_NAME=second"},
     {"shm-put", "/x", "v"},
     "snap.first.x"},
    {"SharedMemoryInstanceName",
     {files::shared_memory_library()},
     {"SNAP_INSTANCE_NAME=first", "SNAP_NAME=plain", "SNAP_INSTANCE_NAME=second"},
     {"shm-put", "/x", "v"},
     "snap.first.x"},
    {"SharedMemoryKeep",
     {files::shared_memory_library()},
     {"QUOLLEX_SHM_KEEP=x", "SNAP_NAME=app", "QUOLLEX_SHM_KEEP=other"},
     {"shm-put", "/x", "v"},
     "x"},
    {"FilesSnapName",
     {files::files_library()},
     {"SNAP_NAME=first", "SNAP_NAME=second"},
     {"open-create", "/dev/shm/x", "stat", "/dev/shm/x"},
     "snap.first.x"},
    {"FilesInstanceName",
     {files::files_library()},
     {"SNAP_INSTANCE_NAME=first", "SNAP_INSTANCE_NAME=second"},
     {"open-create", "/dev/shm/x"},
     "snap.first.x"},
    {"FilesKeep",
     {files::files_library()},
     {"QUOLLEX_SHM_KEEP=x", "SNAP_NAME=app", "QUOLLEX_SHM_KEEP=other"},
     {"open-create", "/dev/shm/x"},
     "x"},
    {"SemaphoresSnapName",
     {files::semaphores_library()},
     {"SNAP_NAME=first", "SNAP_NAME=second"},
     {"sem-create", "/x"},
     "sem.snap.first.x"},
    {"AllThreeSnapName",
     every_library(),
     {"SNAP_NAME=first", "SNAP_NAME=second"},
     {"sem-create", "/x", "shm-put", "/y", "v", "rename", "/dev/shm/y", "/dev/shm/z", "shm-unlink",
      "/z"},
     "sem.snap.first.x"},
};

INSTANTIATE_TEST_SUITE_P(Table, TwiceInTheEnvironment, testing::ValuesIn(twice_cases),
                         [](const testing::TestParamInfo<twice_case> &info) {
                           return std::string(info.param.name);
                         });

// --- errno after a call that succeeded is what it was before, debug lines
// or not, whatever standard error is.

struct errno_case {
  const char *name;
  strings preload;
  strings env;
  strings box;
  strings ops;
};

void PrintTo(const errno_case &c, std::ostream *os) { *os << c.name; }

class ErrnoKept
    : public Environment,
      public testing::WithParamInterface<std::tuple<errno_case, const char * /*stderr*/>> {};

TEST_P(ErrnoKept, AfterEverySuccessfulCall) {
  const errno_case &c = std::get<0>(GetParam());
  const std::string stream = std::get<1>(GetParam());
  if (!c.box.empty() && c.box[0] == "--snap-rules") {
    REQUIRE_SNAP_RULES();
  }
  strings args;
  if (stream != "captured") {
    args = {"stderr", stream};
  }
  args.insert(args.end(), c.ops.begin(), c.ops.end());
  const files::outcome res = probe(args, c.preload, c.env, c.box);
  EXPECT_EQ(res.status, 0) << res.err;
  // The C library's own sem_open that creates leaves the ENOENT of its first
  // look on success, and on the rename road ours leaves the refused link's
  // EPERM: only that the call succeeded counts there. Every other call here
  // leaves errno as it was, as the C library alone does.
  ASSERT_FALSE(res.lines().empty()) << res.err;
  for (const auto &line : res.lines()) {
    if (line.rfind("sem-create ok", 0) == 0) {
      continue;
    }
    EXPECT_NE(line.find(" ok"), std::string::npos) << line;
    EXPECT_EQ(line.find(" errno "), std::string::npos) << line;
  }
  files::clear();
  const files::outcome alone = probe(args, {}, {});
  EXPECT_EQ(res.lines().size(), alone.lines().size());
  for (const auto &line : alone.lines()) {
    EXPECT_NE(line.find(" ok"), std::string::npos) << line;
    EXPECT_TRUE(line.rfind("sem-create", 0) == 0 || line.find(" errno ") == std::string::npos)
        << line;
  }
  if (stream == "captured" && !c.env.empty()) {
    EXPECT_NE(res.err, "");  // the debug lines were written
  }
}

const strings debug_inside = {"SNAP_NAME=app", "QUOLLEX_DEBUG=1"};
const strings debug_outside = {"QUOLLEX_DEBUG=1"};
const strings semaphore_ops = {"sem-create", "/a", "sem-create", "/a", "sem-unlink", "/a"};
const strings shm_ops = {"shm-put", "/b", "v", "shm-put", "/b", "w", "shm-unlink", "/b"};
const strings file_ops = {"open-create", "/dev/shm/c", "stat",     "/dev/shm/c",       "kind",
                          "lstat",       "/dev/shm/c", "rename",   "/dev/shm/c",       "/dev/shm/d",
                          "unlink",      "/dev/shm/d", "mkdir",    "/dev/shm/f",       "rmdir",
                          "/dev/shm/f",  "template",   "mkostemp", "/dev/shm/tXXXXXX", "e"};

// Hard links, where the road allows them, and an unnamed file in /dev/shm
// itself named through one (a snap's rules refuse the unnamed file).
const strings link_ops = {"open-create", "/dev/shm/h", "linkat",     "/dev/shm/h", "/dev/shm/i",
                          "0",           "unlink",     "/dev/shm/h", "unlink",     "/dev/shm/i",
                          "tmpfile",     "open",       "/dev/shm",   "0600",       "/dev/shm/g"};

// A name below /dev/shm too long to take the sandbox's prefix, outside a
// sandbox, where no prefix is taken: nothing is too long.
const std::string long_name = "/dev/shm/" + std::string(250, 'l');
const strings long_name_ops = {"open-create", long_name, "stat", long_name, "unlink", long_name};

strings concat(std::initializer_list<strings> parts) {
  strings out;
  for (const auto &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

const errno_case errno_cases[] = {
    {"SemaphoresInside", {files::semaphores_library()}, debug_inside, {}, semaphore_ops},
    {"SemaphoresInsideLinksRefused",
     {files::semaphores_library()},
     debug_inside,
     links_refused,
     semaphore_ops},
    // The always-written line alone, without the switch.
    {"SemaphoresLinksRefusedQuiet",
     {files::semaphores_library()},
     {"SNAP_NAME=app"},
     links_refused,
     semaphore_ops},
    {"SemaphoresOutside", {files::semaphores_library()}, debug_outside, {}, semaphore_ops},
    {"SharedMemoryInside", {files::shared_memory_library()}, debug_inside, {}, shm_ops},
    {"SharedMemoryOutside", {files::shared_memory_library()}, debug_outside, {}, shm_ops},
    {"FilesInside", {files::files_library()}, debug_inside, {}, concat({file_ops, link_ops})},
    {"FilesOutside", {files::files_library()}, debug_outside, {}, concat({file_ops, link_ops})},
    {"FilesOutsideLongName", {files::files_library()}, {}, {}, long_name_ops},
    {"AllThreeInside",
     every_library(),
     debug_inside,
     {},
     concat({semaphore_ops, shm_ops, file_ops, link_ops})},
    // The snap's older rules: links to the sandbox's semaphore names refused,
    // its other names allowed (the unnamed file is linked in).
    {"AllThreeUnderSnapRulesLinksRefused",
     every_library(),
     debug_inside,
     {"--snap-rules", "app", "--links", "denied"},
     concat({semaphore_ops, shm_ops, file_ops})},
};

INSTANTIATE_TEST_SUITE_P(Table, ErrnoKept,
                         testing::Combine(testing::ValuesIn(errno_cases),
                                          testing::Values("captured", "closed", "broken")),
                         [](const testing::TestParamInfo<ErrnoKept::ParamType> &info) {
                           return std::string(std::get<0>(info.param).name) + "_Stderr_" +
                                  std::get<1>(info.param);
                         });

// --- A line on standard error survives a signal: with descriptor 2 a full
// pipe, the line's write blocks; a handler installed without SA_RESTART
// interrupts it (EINTR); once the reader drains the pipe, the whole line is
// there.

struct line_case {
  const char *name;
  strings preload;
  strings env;
  strings box;
  strings op;
  const char *result;  // the op's own line
  const char *line;    // what reaches standard error
};

void PrintTo(const line_case &c, std::ostream *os) { *os << c.name; }

class InterruptedLine : public Environment, public testing::WithParamInterface<line_case> {};

std::string escaped(const std::string &s) {
  std::string out;
  for (const char c : s) {
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

TEST_P(InterruptedLine, ArrivesWholeOnceTheReaderDrains) {
  const line_case &c = GetParam();
  strings args = {"interrupted-line"};
  args.insert(args.end(), c.op.begin(), c.op.end());
  const files::outcome res = probe(args, c.preload, c.env, c.box);
  EXPECT_EQ(res.status, 0) << res.err;
  ASSERT_EQ(res.lines().size(), 3U) << res.out << res.err;
  // (A creating sem_open may leave errno changed: not what is looked at here.)
  EXPECT_EQ(res.lines()[0].rfind(c.result, 0), 0U) << res.lines()[0];
  EXPECT_EQ(res.lines()[1], "interrupted yes");
  EXPECT_EQ(res.lines()[2], "drained " + escaped(c.line));
}

const line_case line_cases[] = {
    // The line the semaphore library writes whatever the switch says.
    {"SemaphoresFallbackLine",
     {files::semaphores_library()},
     {"SNAP_NAME=app"},
     links_refused,
     {"sem-create", "/line"},
     "sem-create ok",
     fallback_message},
    {"SemaphoresDebugLines",
     {files::semaphores_library()},
     debug_inside,
     {},
     {"sem-unlink", "/x"},
     "sem-unlink ENOENT",
     "QUOLLEX: sem_unlink()\nQUOLLEX: requested name: /x\nQUOLLEX: rewritten name: snap.app.x\n"},
    {"SharedMemoryDebugLines",
     {files::shared_memory_library()},
     debug_inside,
     {},
     {"shm-unlink", "/x"},
     "shm-unlink ENOENT",
     "QUOLLEX: shm_unlink()\nQUOLLEX: requested name: /x\nQUOLLEX: rewritten name: /snap.app.x\n"},
    {"FilesDebugLines",
     {files::files_library()},
     debug_inside,
     {},
     {"unlink", "/dev/shm/x"},
     "unlink ENOENT",
     "QUOLLEX: unlink()\nQUOLLEX: requested path: /dev/shm/x\n"
     "QUOLLEX: rewritten path: /dev/shm/snap.app.x\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, InterruptedLine, testing::ValuesIn(line_cases),
                         [](const testing::TestParamInfo<line_case> &info) {
                           return std::string(info.param.name);
                         });

// --- One object, one name, whichever library a program reaches it through.

// Shared memory "/x" and the file /dev/shm/x are one object inside a sandbox,
// as they are outside one, in one process with both libraries and across two.
TEST_F(Environment, SharedMemoryAndItsFileMeet) {
  REQUIRE_SNAP_RULES();
  for (const strings &box : {strings{}, snap_rules("app", false)}) {
    const files::outcome one = probe(
        {"shm-put", "/x", "hello", "get", "/dev/shm/x", "unlink", "/dev/shm/x", "shm-unlink", "/x"},
        every_library(), {"SNAP_NAME=app"}, box);
    EXPECT_EQ(one.lines(),
              strings({"shm-put ok", "get ok hello", "unlink ok", "shm-unlink ENOENT"}))
        << one.err;
    const files::outcome made =
        probe({"open-create", "/dev/shm/y"}, {files::files_library()}, {"SNAP_NAME=app"}, box);
    EXPECT_EQ(made.lines(), strings({"open-create ok"})) << made.err;
    const files::outcome removed =
        probe({"shm-unlink", "/y"}, {files::shared_memory_library()}, {"SNAP_NAME=app"}, box);
    EXPECT_EQ(removed.lines(), strings({"shm-unlink ok"})) << removed.err;
    EXPECT_EQ(files::entries(), strings{});
  }
  // The C library alone, outside any sandbox: the same meeting.
  const files::outcome alone = probe(
      {"shm-put", "/x", "hello", "get", "/dev/shm/x", "unlink", "/dev/shm/x", "shm-unlink", "/x"},
      {}, {});
  EXPECT_EQ(alone.lines(),
            strings({"shm-put ok", "get ok hello", "unlink ok", "shm-unlink ENOENT"}));
}

// A shared-memory name that already is the sandbox's stays as it is, as
// the files library leaves such a name: "/snap.app.data" is the file
// /dev/shm/snap.app.data, the one a snap-aware program and its peers share.
TEST_F(Environment, ASharedMemoryNameAlreadyInTheSandboxStays) {
  REQUIRE_SNAP_RULES();
  const files::outcome alone = probe({"shm-put", "/snap.app.data", "v"}, {}, {});
  ASSERT_EQ(alone.lines(), strings({"shm-put ok"}));
  EXPECT_EQ(files::entries(), strings({"snap.app.data"}));
  files::clear();
  const files::outcome res = probe({"shm-put", "/snap.app.data", "v", "get",
                                    "/dev/shm/snap.app.data", "shm-unlink", "/snap.app.data"},
                                   every_library(), {"SNAP_NAME=app"}, snap_rules("app", false));
  EXPECT_EQ(res.lines(), strings({"shm-put ok", "get ok v", "shm-unlink ok"})) << res.err;
  const files::outcome made = probe({"shm-put", "/snap.app.data", "v"},
                                    {files::shared_memory_library()}, {"SNAP_NAME=app"});
  EXPECT_EQ(made.lines(), strings({"shm-put ok"}));
  EXPECT_EQ(files::entries(), strings({"snap.app.data"}));
}

// The semaphore "/jobs" is the file /dev/shm/sem.snap.app.jobs, and the
// files library maps the path /dev/shm/sem.jobs to that file, so that a
// clean-up that removes a stale semaphore by its path removes it.
TEST_F(Environment, ASemaphoreFileIsTheSameThroughTheFilesLibrary) {
  REQUIRE_SNAP_RULES();
  // The C library alone: the semaphore "/jobs" is the file /dev/shm/sem.jobs.
  const files::outcome alone = probe({"sem-create", "/jobs", "stat", "/dev/shm/sem.jobs", "unlink",
                                      "/dev/shm/sem.jobs", "sem-unlink", "/jobs"},
                                     {}, {});
  EXPECT_EQ(outcomes(alone),
            strings({"sem-create ok", "stat ok", "unlink ok", "sem-unlink ENOENT"}));
  for (const strings &box : {strings{}, snap_rules("app", false), snap_rules("app", true)}) {
    const files::outcome made =
        probe({"sem-create", "/jobs"}, {files::semaphores_library()}, {"SNAP_NAME=app"}, box);
    EXPECT_EQ(outcomes(made), strings({"sem-create ok"})) << made.err;
    EXPECT_EQ(files::entries(), strings({"sem.snap.app.jobs"}));
    const files::outcome cleaned = probe(
        {"open", "/dev/shm/sem.jobs", "stat", "/dev/shm/sem.jobs", "unlink", "/dev/shm/sem.jobs"},
        {files::files_library()}, {"SNAP_NAME=app"}, box);
    EXPECT_EQ(cleaned.lines(), strings({"open ok", "stat ok", "unlink ok"})) << cleaned.err;
    EXPECT_EQ(files::entries(), strings{});
    // All three in one process, as the launcher preloads them.
    const files::outcome together = probe({"sem-create", "/jobs", "stat", "/dev/shm/sem.jobs",
                                           "unlink", "/dev/shm/sem.jobs", "sem-unlink", "/jobs"},
                                          every_library(), {"SNAP_NAME=app"}, box);
    EXPECT_EQ(outcomes(together),
              strings({"sem-create ok", "stat ok", "unlink ok", "sem-unlink ENOENT"}))
        << together.err;
    EXPECT_EQ(files::entries(), strings{});
  }
}

}  // namespace
}  // namespace quollex::test
