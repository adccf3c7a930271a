// The files library's paths at their edges: what stays as it is, what is
// refused before the next definition, the errors of the C library passed on
// unchanged, the debug lines, and a process without next definitions.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_harness.h"

namespace quollex::test::files {
namespace {

using strings = std::vector<std::string>;

const strings inside = {"SNAP_NAME=app"};

options recorded(strings env) {
  options o;
  o.env = std::move(env);
  o.preload = {files_library()};
  o.record = true;
  return o;
}

class Paths : public testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

// A path and what reaches the next definition for it inside the sandbox.
struct passage {
  const char *path;
  const char *reached;
};

void PrintTo(const passage &p, std::ostream *os) { *os << '"' << p.path << '"'; }

class Passages : public Paths, public testing::WithParamInterface<passage> {};

TEST_P(Passages, ReachTheNextDefinitionAsMapped) {
  const passage &p = GetParam();
  const outcome res = client({"access", p.path}, recorded(inside));
  EXPECT_EQ(calls(res), strings({std::string("access ") + p.reached}));
  // Outside a sandbox every path goes on byte for byte.
  const outcome outside = client({"access", p.path}, recorded({}));
  EXPECT_EQ(calls(outside), strings({std::string("access ") + p.path}));
}

const passage passages[] = {
    // /dev/shm itself, in every spelling, stays.
    {"/dev/shm", "/dev/shm"},
    {"/dev/shm/", "/dev/shm/"},
    {"/dev/shm/.", "/dev/shm/."},
    {"/dev//shm//", "/dev//shm//"},
    {"/dev/shm/..", "/dev/shm/.."},
    // The sandbox's own names stay: the other two libraries' files.
    {"/dev/shm/snap.app.x", "/dev/shm/snap.app.x"},
    {"/dev/shm/snap.app.", "/dev/shm/snap.app."},
    {"/dev/shm/sem.snap.app.x", "/dev/shm/sem.snap.app.x"},
    {"/dev/shm/snap.app.x.Ab12Cd", "/dev/shm/snap.app.x.Ab12Cd"},
    {"/dev/shm/snap.app.d/f", "/dev/shm/snap.app.d/f"},
    {"/dev//shm/snap.app.x", "/dev//shm/snap.app.x"},
    // Names that only look like the sandbox's are mapped.
    {"/dev/shm/snap.app", "/dev/shm/snap.app.snap.app"},
    {"/dev/shm/snap.apple.x", "/dev/shm/snap.app.snap.apple.x"},
    {"/dev/shm/snap.other.x", "/dev/shm/snap.app.snap.other.x"},
    // A semaphore's file is the semaphore library's name for it.
    {"/dev/shm/sem.x", "/dev/shm/sem.snap.app.x"},
    {"/dev/shm/sem.", "/dev/shm/sem.snap.app."},
    {"/dev/shm/sem.snap.app", "/dev/shm/sem.snap.app.snap.app"},
    {"/dev/shm/sem", "/dev/shm/snap.app.sem"},
    {"/dev/shm/semx", "/dev/shm/snap.app.semx"},
    // Deeper paths: only the first component changes; what follows it goes
    // on as written, so that a trailing "/" or "/." keeps its meaning.
    {"/dev/shm/d/f", "/dev/shm/snap.app.d/f"},
    {"/dev/shm/d/e/f", "/dev/shm/snap.app.d/e/f"},
    {"/dev/shm/d/", "/dev/shm/snap.app.d/"},
    {"/dev/shm/d/.", "/dev/shm/snap.app.d/."},
    {"/dev/shm/d//f/", "/dev/shm/snap.app.d//f/"},
    {"/dev/shm/d/e/../f", "/dev/shm/snap.app.d/e/../f"},
    // The path is walked by name, as the kernel walks it: every component
    // it reaches right below /dev/shm is mapped, ".." included on the way.
    {"/dev/shm/d/../x", "/dev/shm/snap.app.d/../snap.app.x"},
    {"/dev/shm/snap.app.d/../x", "/dev/shm/snap.app.d/../snap.app.x"},
    {"/dev/shm/d/../../tmp/x", "/dev/shm/snap.app.d/../../tmp/x"},
    {"/dev/shm/d/e/../../x", "/dev/shm/snap.app.d/e/../../snap.app.x"},
    // Every component the walk places right below /dev/shm takes the prefix.
    {"/dev/shm/a/../b/../sem.c/../snap.app.d/../e",
     "/dev/shm/snap.app.a/../snap.app.b/../sem.snap.app.c/../snap.app.d/../snap.app.e"},
    {"/dev/shm/a/..//./b/../../shm/c", "/dev/shm/snap.app.a/..//./snap.app.b/../../shm/snap.app.c"},
    {"/dev/shm/../../../dev/shm/x", "/dev/shm/../../../dev/shm/snap.app.x"},
    {"/dev/../dev/shm/x", "/dev/../dev/shm/snap.app.x"},
    {"/../dev/shm/x", "/../dev/shm/snap.app.x"},
    {"/dev/shm/./x", "/dev/shm/./snap.app.x"},
    // A ".." or "." anywhere in the path, at every place against the eight
    // bytes the walk reads at a time, and a name that only starts with a
    // dot or a slash that doubles.
    {"/dev/shm/abcdefg/../x", "/dev/shm/snap.app.abcdefg/../snap.app.x"},
    {"/dev/shm/abcdefgh/../x", "/dev/shm/snap.app.abcdefgh/../snap.app.x"},
    {"/dev/shm/abcdefghijklmno/..", "/dev/shm/snap.app.abcdefghijklmno/.."},
    {"/dev/shm/abcdefghijklmnop/../y", "/dev/shm/snap.app.abcdefghijklmnop/../snap.app.y"},
    {"/dev/shm/a/b/c/d/e/f/g/h/../../../../../../../../x",
     "/dev/shm/snap.app.a/b/c/d/e/f/g/h/../../../../../../../../snap.app.x"},
    {"/dev/shm/a/b/c/d/e/f/g/h/i/j/k/l/./../../../../../../../../../../../../z",
     "/dev/shm/snap.app.a/b/c/d/e/f/g/h/i/j/k/l/./../../../../../../../../../../../../snap.app.z"},
    {"/dev/shm/.x", "/dev/shm/snap.app..x"},
    {"/dev/shm/..x/y", "/dev/shm/snap.app...x/y"},
    {"/dev/shm/d/.h", "/dev/shm/snap.app.d/.h"},
    {"/dev/shm//x", "/dev/shm//snap.app.x"},
    {"/dev/shm/x./y.z/w.", "/dev/shm/snap.app.x./y.z/w."},
    {"/dev/shm/abcdefghijklmnopq/x", "/dev/shm/snap.app.abcdefghijklmnopq/x"},
    {"/dev/shm/abcdefghijklmnopqrstuvwxyz", "/dev/shm/snap.app.abcdefghijklmnopqrstuvwxyz"},
    // Everything outside /dev/shm stays.
    {"/dev/null", "/dev/null"},
    {"/dev/shmx/y", "/dev/shmx/y"},
    {"/dev/sh/x", "/dev/sh/x"},
    {"/tmp/x", "/tmp/x"},
    {"/", "/"},
    {"//", "//"},
    {"", ""},
    // Relative paths are not covered, whatever the working directory.
    {"x", "x"},
    {"dev/shm/x", "dev/shm/x"},
    {"./x", "./x"},
    // Not reachable from /dev/shm by name: a path through another directory.
    {"/tmp/../dev/shm/x", "/tmp/../dev/shm/x"},
};

INSTANTIATE_TEST_SUITE_P(Table, Passages, testing::ValuesIn(passages));

// The mapped path is put together in pieces whose lengths decide how they
// are copied: sandbox names and names below /dev/shm of every length up to
// past sixteen bytes, with and without a path after them.
class PieceLengths : public Paths, public testing::WithParamInterface<size_t> {};

TEST_P(PieceLengths, PutTheMappedPathTogetherWhole) {
  const std::string sandbox = std::string(GetParam(), 's').replace(0, 1, "q");
  for (size_t n = 1; n <= 20; ++n) {
    std::string name(n, 'n');
    for (size_t i = 0; i < n; ++i) {
      name[i] = static_cast<char>('a' + i);
    }
    for (const char *rest : {"", "/", "/f", "/d/e.f/ghijklmnopq"}) {
      const std::string path = "/dev/shm/" + name.append(rest);
      std::string reached = "access /dev/shm/snap.";
      reached.append(sandbox).append(".").append(name);
      const outcome res = client({"access", path}, recorded({"SNAP_NAME=" + sandbox}));
      EXPECT_EQ(calls(res), strings({reached})) << path;
      name.resize(n);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, PieceLengths,
                         testing::Values(1, 3, 4, 7, 8, 9, 12, 16, 17, 40));

TEST_F(Paths, KeepsNamesMatchingTheKeepPatterns) {
  const strings env = {"SNAP_NAME=app", "QUOLLEX_SHM_KEEP=fastrtps_*::other"};
  const outcome res = client({"open-create", "/dev/shm/fastrtps_port7411", "open-create",
                              "/dev/shm/other", "open-create", "/dev/shm/others"},
                             recorded(env));
  EXPECT_EQ(calls(res), strings({bound("open") + " /dev/shm/fastrtps_port7411",
                                 bound("open") + " /dev/shm/other",
                                 bound("open") + " /dev/shm/snap.app.others"}));
  EXPECT_EQ(entries(), strings({"fastrtps_port7411", "other", "snap.app.others"}));
}

// The library keeps 4095 bytes of patterns. A longer list is not used at
// all: kept in part, or cut inside a pattern ("keep*" cut to "kee"), it
// would decide names its author never wrote a pattern for.
TEST_F(Paths, AKeepListTooLongIsNotUsedAtAll) {
  const auto list = [](size_t length, const std::string &last) {
    std::string l = "y:";
    l.resize(length - last.size() - 1, 'a');
    return "QUOLLEX_SHM_KEEP=" + l + ":" + last;
  };
  const outcome fits = client({"open-create", "/dev/shm/x", "open-create", "/dev/shm/y"},
                              recorded({"SNAP_NAME=app", list(4095, "x")}));
  EXPECT_EQ(calls(fits), strings({bound("open") + " /dev/shm/x", bound("open") + " /dev/shm/y"}));
  const outcome longer =
      client({"open-create", "/dev/shm/kee", "open-create", "/dev/shm/y"},
             recorded({"SNAP_NAME=app", "QUOLLEX_DEBUG=1", list(4100, "keep*")}));
  EXPECT_EQ(calls(longer), strings({bound("open") + " /dev/shm/snap.app.kee",
                                    bound("open") + " /dev/shm/snap.app.y"}));
  EXPECT_EQ(longer.err.rfind("QUOLLEX: QUOLLEX_SHM_KEEP=... is longer than 4095 bytes: none of "
                             "its patterns is used\n",
                             0),
            0U)
      << longer.err;
}

TEST_F(Paths, ARelativePathFromInsideDevShmIsMappedAsTheAbsoluteOne) {
  // The working directory is looked at after chdir: a relative path from
  // /dev/shm itself names what "/dev/shm/" followed by it names.
  const outcome res = client({"chdir", "/dev/shm", "open-create", "x"}, recorded(inside));
  EXPECT_EQ(res.lines(), strings({"chdir ok", "open-create ok"}));
  EXPECT_EQ(calls(res), strings({"chdir /dev/shm", bound("open") + " /dev/shm/snap.app.x"}));
  EXPECT_EQ(entries(), strings({"snap.app.x"}));
}

TEST_F(Paths, SnapInstanceNameWinsOverSnapName) {
  const outcome res = client({"open-create", "/dev/shm/x"},
                             recorded({"SNAP_NAME=app", "SNAP_INSTANCE_NAME=app_2"}));
  EXPECT_EQ(calls(res), strings({bound("open") + " /dev/shm/snap.app_2.x"}));
  EXPECT_EQ(entries(), strings({"snap.app_2.x"}));
}

// Refusals come before the next definition is asked; outside a sandbox the C
// library takes the same paths.
TEST_F(Paths, RefusesAFirstComponentTooLongOnceMapped) {
  const std::string name(255 - 9, 'n');  // 9 = "snap.app." added
  const outcome fits = client({"open-create", "/dev/shm/" + name}, recorded(inside));
  EXPECT_EQ(fits.lines(), strings({"open-create ok"}));
  const std::string longer = name + "n";
  const outcome res = client({"open-create", "/dev/shm/" + longer}, recorded(inside));
  EXPECT_EQ(res.lines(), strings({"open-create ENAMETOOLONG"}));
  EXPECT_EQ(calls(res), strings{});
  // The C library itself takes it: the name is a file name of 247 bytes.
  const outcome outside = client({"open-create", "/dev/shm/" + longer}, recorded({}));
  EXPECT_EQ(outside.lines(), strings({"open-create ok"}));
  EXPECT_EQ(entries(), strings({longer, "snap.app." + name}));
}

TEST_F(Paths, RefusesAPathTooLongOnceMapped) {
  // "/dev/shm/d" and components "/e" up to PATH_MAX - 1 bytes: the C library
  // takes the length (it fails for the missing directory).
  std::string path = "/dev/shm/d";
  while (path.size() + 2 <= 4095) {
    path += "/e";
  }
  path.resize(4095, 'e');
  const outcome outside = client({"stat", path}, recorded({}));
  EXPECT_EQ(outside.lines(), strings({"stat ENOENT"}));
  const outcome res = client({"stat", path}, recorded(inside));
  EXPECT_EQ(res.lines(), strings({"stat ENAMETOOLONG"}));
  EXPECT_EQ(calls(res), strings{});
}

TEST_F(Paths, RefusesASandboxNameWithASlash) {
  const outcome res = client({"open-create", "/dev/shm/x"}, recorded({"SNAP_NAME=a/b"}));
  EXPECT_EQ(res.lines(), strings({"open-create EINVAL"}));
  EXPECT_EQ(calls(res), strings{});
  EXPECT_EQ(entries(), strings{});
}

TEST_F(Paths, RefusesATemplateWhoseSuffixReachesIntoTheMappedName) {
  // The suffix would take the characters to fill from "/dev/shm/", which the
  // mapping rewrote: no template, as the C library says of it too.
  const outcome res = client({"mkstemps", "/dev/shm/XXXXXX", "3"}, recorded(inside));
  EXPECT_EQ(res.lines(), strings({"mkstemps EINVAL"}));
  EXPECT_EQ(calls(res), strings{});
  EXPECT_EQ(client({"mkstemps", "/dev/shm/XXXXXX", "3"}, recorded({})).lines(),
            strings({"mkstemps EINVAL"}));
}

TEST_F(Paths, HandsOnATemplateWhoseRestItLeavesAsWritten) {
  // What follows the first component goes on as written ("/." included), so
  // the C library gives its own answer to such a template.
  const outcome res = client({"mkstemps", "/dev/shm/x-XXXXXX/.", "2"}, recorded(inside));
  EXPECT_EQ(res.lines(), strings({"mkstemps ENOENT"}));
  EXPECT_EQ(calls(res), strings({bound("mkstemps") + " /dev/shm/snap.app.x-XXXXXX/."}));
  EXPECT_EQ(client({"mkstemps", "/dev/shm/x-XXXXXX/.", "2"}, recorded({})).lines(),
            strings({"mkstemps ENOENT"}));
}

TEST_F(Paths, MapsBothPathsOfARenameOnTheirOwn) {
  ASSERT_EQ(client({"open-create", "/tmp/quollex-files-outside"}, recorded({})).lines(),
            strings({"open-create ok"}));
  const outcome res =
      client({"rename", "/tmp/quollex-files-outside", "/dev/shm/x", "link", "/dev/shm/x",
              "/dev/shm/snap.app.y", "rename", "/dev/shm/y", "/dev/shm/z"},
             recorded(inside));
  EXPECT_EQ(res.lines(), strings({"rename EXDEV", "link ENOENT", "rename ENOENT"}));
  EXPECT_EQ(calls(res), strings({"rename /tmp/quollex-files-outside /dev/shm/snap.app.x",
                                 "link /dev/shm/snap.app.x /dev/shm/snap.app.y",
                                 "rename /dev/shm/snap.app.y /dev/shm/snap.app.z"}));
  client({"unlink", "/tmp/quollex-files-outside"}, recorded({}));
}

// The C library's own errors reach the caller unchanged: each row fails with
// the same error number with the library inside a sandbox as with the C
// library alone, the files being made under each one's names.
struct failure_case {
  const char *label;
  strings setup;  // operations on names x, y, d (the client's own spelling)
  strings call;
  const char *error;
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.label; }

class Errors : public Paths, public testing::WithParamInterface<failure_case> {};

strings with_dir(const strings &args, const std::string &dir) {
  strings out;
  for (const auto &a : args) {
    out.push_back(a.rfind("@", 0) == 0 ? dir + a.substr(1) : a);
  }
  return out;
}

TEST_P(Errors, AreTheCLibrarysOwn) {
  const failure_case &c = GetParam();
  const std::string expected = c.call[0] + " " + c.error;
  // The C library alone, outside a sandbox.
  if (!c.setup.empty()) {
    client(with_dir(c.setup, "/dev/shm/"), options{});
  }
  const outcome alone = client(with_dir(c.call, "/dev/shm/"), options{});
  EXPECT_EQ(alone.lines(), strings({expected}));
  clear();
  // The library inside a sandbox, the same files made through it.
  if (!c.setup.empty()) {
    client(with_dir(c.setup, "/dev/shm/"), recorded(inside));
  }
  const outcome mapped = client(with_dir(c.call, "/dev/shm/"), recorded(inside));
  EXPECT_EQ(mapped.lines(), strings({expected}));
  for (const auto &entry : entries()) {
    EXPECT_EQ(entry.rfind("snap.app.", 0), 0U) << entry;
  }
}

const failure_case failures[] = {
    {"open_missing", {}, {"open", "@x"}, "ENOENT"},
    {"stat_missing", {}, {"stat", "@x"}, "ENOENT"},
    {"unlink_missing", {}, {"unlink", "@x"}, "ENOENT"},
    {"exclusive_existing", {"open-create", "@x"}, {"open-excl", "@x"}, "EEXIST"},
    {"mkdir_existing", {"mkdir", "@d"}, {"mkdir", "@d"}, "EEXIST"},
    {"rmdir_not_empty", {"mkdir", "@d", "open-create", "@d/f"}, {"rmdir", "@d"}, "ENOTEMPTY"},
    {"rmdir_file", {"open-create", "@x"}, {"rmdir", "@x"}, "ENOTDIR"},
    {"unlink_directory", {"mkdir", "@d"}, {"unlink", "@d"}, "EISDIR"},
    {"file_as_directory", {"open-create", "@x"}, {"open-create", "@x/f"}, "ENOTDIR"},
    {"trailing_slash_on_file", {"open-create", "@x"}, {"stat", "@x/"}, "ENOTDIR"},
    {"noreplace_existing",
     {"open-create", "@x", "open-create", "@y"},
     {"renameat2", "@x", "@y"},
     "EEXIST"},
    {"link_existing", {"open-create", "@x", "open-create", "@y"}, {"link", "@x", "@y"}, "EEXIST"},
    {"template_without_xs", {}, {"mkstemp", "@x-XXXXX"}, "EINVAL"},
};

std::string failure_name(const testing::TestParamInfo<failure_case> &info) {
  return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Table, Errors, testing::ValuesIn(failures), failure_name);

TEST_F(Paths, WritesTheDebugLinesOfAMappedCall) {
  strings env = inside;
  env.emplace_back("QUOLLEX_DEBUG=");
  const outcome res =
      client({"unlink", "/dev//shm/x", "unlink", "/tmp/quollex-files-none"}, recorded(env));
  EXPECT_EQ(res.err,
            "QUOLLEX: unlink()\n"
            "QUOLLEX: requested path: /dev//shm/x\n"
            "QUOLLEX: rewritten path: /dev//shm/snap.app.x\n");
  const outcome outside = client({"unlink", "/dev/shm/x"}, recorded({"QUOLLEX_DEBUG=1"}));
  EXPECT_EQ(outside.err,
            "QUOLLEX: unlink()\n"
            "QUOLLEX: requested path: /dev/shm/x\n"
            "QUOLLEX: SNAP_NAME and SNAP_INSTANCE_NAME not set\n");
  const outcome kept = client({"unlink", "/dev/shm/sem.snap.app.x"}, recorded(env));
  EXPECT_EQ(kept.err,
            "QUOLLEX: unlink()\n"
            "QUOLLEX: requested path: /dev/shm/sem.snap.app.x\n");
}

TEST_F(Paths, FailsWithENOSYSWhenNoNextDefinitionExists) {
  options o;
  o.env = inside;
  o.preload = {nolookup_path(), files_library()};
  const outcome res = client(
      {"unlink", "/dev/shm/x", "stat", "/tmp", "mkstemp", "/tmp/xXXXXXX", "fopen", "/dev/shm/y"},
      o);
  EXPECT_EQ(res.lines(),
            strings({"unlink ENOSYS", "stat ENOSYS", "mkstemp ENOSYS", "fopen ENOSYS"}));
}

}  // namespace
}  // namespace quollex::test::files
