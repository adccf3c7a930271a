// The files library where a call's own arguments carry the meaning: flags
// (linkat's AT_SYMLINK_FOLLOW, mkostemp's O_CLOEXEC and O_APPEND), the mode
// of an O_TMPFILE open, stat against lstat on a symbolic link, mkdtemp's
// answer on failure, keep patterns against a path's first component, length
// limits with a trailing slash, a trailing "." component, and the debug
// switch on paths outside /dev/shm. The C library alone, outside a sandbox
// and on the names the library hands on, is the reference.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files_harness.h"
#include "harness.h"

namespace quollex::test::files {
namespace {

using strings = std::vector<std::string>;

const strings inside = {"SNAP_NAME=app"};

options with_files(strings env) {
  options o;
  o.env = std::move(env);
  o.preload = {files_library()};
  return o;
}

options recorded(strings env) {
  options o = with_files(std::move(env));
  o.record = true;
  return o;
}

outcome probe(const strings &args, const options &o) {
  strings argv = {QUOLLEX_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

// The C library alone, no library preloaded.
outcome probe_alone(const strings &args) { return probe(args, options{}); }

class Edges : public testing::Test {
 protected:
  void SetUp() override {
    clear();
    char dir[] = "/tmp/quollex-edges.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0777);
    tmp_ = dir;
  }
  void TearDown() override {
    clear();
    if (!tmp_.empty()) {
      run({"/bin/rm", "-rf", tmp_}, options{});
    }
  }
  std::string tmp_;
};

// A file t and a symbolic link s to it, made with the C library alone in
// `dir` under the names `prefix`t and `prefix`s (the link's target relative).
void make_link_pair(const std::string &dir, const std::string &prefix) {
  const std::string t = dir + "/" + prefix + "t";
  const int fd = open(t.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << t;
  ASSERT_EQ(write(fd, "target", 6), 6);
  close(fd);
  ASSERT_EQ(symlink((prefix + "t").c_str(), (dir + "/" + prefix + "s").c_str()), 0);
}

// Replaces a leading "@" with `dir`.
strings at(const strings &args, const std::string &dir) {
  strings out;
  for (const auto &a : args) {
    out.push_back(a.rfind('@', 0) == 0 ? dir + a.substr(1) : a);
  }
  return out;
}

// --- stat and lstat, and the rest of the family, on a symbolic link: each
// entry point reaches its own definition, in either order in one process.

const strings stat_calls_following = {"stat", "stat64", "__xstat", "fstatat", "statx"};
const strings stat_calls_not_following = {"lstat", "lstat64", "__lxstat", "fstatat-nofollow",
                                          "statx-nofollow"};

// "kind CALL PATH" for each pair in turn, the following call first or not.
strings alternating(const std::string &path, bool following_first) {
  strings ops;
  for (size_t i = 0; i < stat_calls_following.size(); ++i) {
    const std::string &f = stat_calls_following[i];
    const std::string &n = stat_calls_not_following[i];
    for (const std::string &call : following_first ? strings{f, n} : strings{n, f}) {
      ops.insert(ops.end(), {"kind", call, path});
    }
  }
  return ops;
}

strings alternating_expected(bool following_first) {
  strings lines;
  for (size_t i = 0; i < stat_calls_following.size(); ++i) {
    const std::string f = "kind " + stat_calls_following[i] + " ok regular";
    const std::string n = "kind " + stat_calls_not_following[i] + " ok symlink";
    lines.push_back(following_first ? f : n);
    lines.push_back(following_first ? n : f);
  }
  return lines;
}

TEST_F(Edges, StatFollowsALinkAndLstatDoesNotInOneProcess) {
  // In /dev/shm (the mapped road) and in /tmp (the common road).
  make_link_pair("/dev/shm", "snap.app.");
  make_link_pair(tmp_, "");
  for (const bool following_first : {true, false}) {
    for (const std::string &path : {std::string("/dev/shm/s"), tmp_ + "/s"}) {
      const outcome res = probe(alternating(path, following_first), with_files(inside));
      EXPECT_EQ(res.lines(), alternating_expected(following_first))
          << path << (following_first ? " stat first" : " lstat first") << res.err;
    }
  }
  // The C library alone on the names the library hands on.
  for (const bool following_first : {true, false}) {
    const outcome alone = probe_alone(alternating("/dev/shm/snap.app.s", following_first));
    EXPECT_EQ(alone.lines(), alternating_expected(following_first));
  }
}

// --- linkat: without AT_SYMLINK_FOLLOW the new name is the link itself,
// with it the file the link points to; and the way to name an O_TMPFILE file.

const strings linkat_ops = {"linkat",    "@s",        "@plain", "0",        "linkat", "@s",
                            "@followed", "follow",    "kind",   "lstat",    "@plain", "kind",
                            "lstat",     "@followed", "get",    "@followed"};
const strings linkat_lines = {"linkat ok", "linkat ok", "kind lstat ok symlink",
                              "kind lstat ok regular", "get ok target"};

TEST_F(Edges, LinkatKeepsItsFlags) {
  make_link_pair("/dev/shm", "snap.app.");
  const outcome res = probe(at(linkat_ops, "/dev/shm/"), with_files(inside));
  EXPECT_EQ(res.lines(), linkat_lines) << res.err;
  // Seen from outside: the followed name is the target file itself.
  struct stat target {};
  struct stat followed {};
  struct stat plain {};
  ASSERT_EQ(lstat("/dev/shm/snap.app.t", &target), 0);
  ASSERT_EQ(lstat("/dev/shm/snap.app.followed", &followed), 0);
  ASSERT_EQ(lstat("/dev/shm/snap.app.plain", &plain), 0);
  EXPECT_EQ(followed.st_ino, target.st_ino);
  EXPECT_TRUE(S_ISLNK(plain.st_mode));
  EXPECT_EQ(entries(),
            strings({"snap.app.followed", "snap.app.plain", "snap.app.s", "snap.app.t"}));

  clear();
  make_link_pair("/dev/shm", "");
  EXPECT_EQ(probe_alone(at(linkat_ops, "/dev/shm/")).lines(), linkat_lines);
}

// --- O_TMPFILE: the mode argument counts, as with O_CREAT, for every open
// entry point, in /dev/shm itself, in a mapped directory and elsewhere; the
// file is named through linkat("/proc/self/fd/N", AT_SYMLINK_FOLLOW).

TEST_F(Edges, AnUnnamedFileGetsItsModeAndItsName) {
  const strings calls = {"open", "open64", "openat", "openat64"};
  const strings modes = {"0640", "0604"};
  auto ops_in = [&](const std::string &dir, const std::string &name_dir) {
    strings ops = {"umask", "022"};
    int i = 0;
    for (const auto &call : calls) {
      for (const auto &mode : modes) {
        ops.insert(ops.end(), {"tmpfile", call, dir, mode, name_dir + "/n" + std::to_string(i++)});
      }
    }
    return ops;
  };
  strings expected;
  for (const auto &call : calls) {
    for (const auto &mode : modes) {
      std::string line = "tmpfile ";
      line += call;
      line += " ok regular ";
      line += mode;
      expected.push_back(line);
    }
  }
  ASSERT_EQ(mkdir("/dev/shm/snap.app.d", 0777), 0);
  for (const auto &dir : {std::string("/dev/shm"), std::string("/dev/shm/d"), tmp_}) {
    const outcome res = probe(ops_in(dir, dir), with_files(inside));
    EXPECT_EQ(res.lines(), expected) << dir << res.err;
  }
  unsigned mode = 0;
  long size = 0;
  EXPECT_TRUE(file_mode("/dev/shm/snap.app.n0", &mode, &size));
  EXPECT_EQ(mode, 0640U);
  EXPECT_TRUE(file_mode("/dev/shm/snap.app.d/n1", &mode, &size));
  EXPECT_EQ(mode, 0604U);
  // The C library alone.
  clear();
  EXPECT_EQ(probe_alone(ops_in("/dev/shm", "/dev/shm")).lines(), expected);
}

// --- The template calls keep their flags: the descriptor has close-on-exec
// and O_APPEND exactly where they were asked for.

struct template_row {
  const char *call;
  const char *flags;
  const char *shown;
};

const template_row template_rows[] = {
    {"mkstemp", "-", "-"},          {"mkstemp64", "-", "-"},
    {"mkstemps", "-", "-"},         {"mkstemps64", "-", "-"},
    {"mkostemp", "-", "-"},         {"mkostemp", "e", "cloexec"},
    {"mkostemp", "a", "append"},    {"mkostemp", "ea", "cloexec,append"},
    {"mkostemp64", "e", "cloexec"}, {"mkostemp64", "a", "append"},
    {"mkostemps", "e", "cloexec"},  {"mkostemps", "ea", "cloexec,append"},
    {"mkostemps64", "a", "append"}, {"mkostemps64", "ea", "cloexec,append"},
};

TEST_F(Edges, TemplateCallsKeepTheirFlags) {
  auto ops_in = [](const std::string &dir) {
    strings ops;
    for (const auto &row : template_rows) {
      const std::string call = row.call;
      const bool suffix = call.find("temps") != std::string::npos;
      std::string templ = dir + "/t";
      templ += call;
      templ += suffix ? "-XXXXXX.ext" : "-XXXXXX";
      ops.insert(ops.end(), {"template", call, templ, row.flags});
    }
    return ops;
  };
  strings expected;
  for (const auto &row : template_rows) {
    expected.push_back(std::string(row.call) + " ok " + row.shown);
  }
  ASSERT_EQ(mkdir("/dev/shm/snap.app.d", 0777), 0);
  for (const auto &dir : {std::string("/dev/shm"), std::string("/dev/shm/d"), tmp_}) {
    const outcome res = probe(ops_in(dir), with_files(inside));
    EXPECT_EQ(res.lines(), expected) << dir << res.err;
  }
  for (const auto &entry : entries()) {
    EXPECT_EQ(entry.rfind("snap.app.", 0), 0U) << entry;
  }
  clear();
  EXPECT_EQ(probe_alone(ops_in("/dev/shm")).lines(), expected);
}

// --- mkdtemp fails with null and errno, as the C library's does.

TEST_F(Edges, MkdtempFailsWithNull) {
  const strings ops = {"mkdtemp", "/dev/shm/x-XXXXX",     "mkdtemp", "/dev/shm/missing/xXXXXXX",
                       "mkdtemp", "/dev/shm/file/xXXXXXX"};
  const strings expected = {"mkdtemp null EINVAL", "mkdtemp null ENOENT", "mkdtemp null ENOTDIR"};
  ASSERT_EQ(close(open("/dev/shm/snap.app.file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  EXPECT_EQ(probe(ops, with_files(inside)).lines(), expected);
  // Refused before the C library: the name is too long once mapped.
  const std::string longer(NAME_MAX - 9 - 6 + 1, 'n');
  const outcome refused =
      probe({"mkdtemp", "/dev/shm/" + longer + "XXXXXX", "mkdtemp", "/dev/shm/okXXXXXX"},
            with_files(inside));
  ASSERT_EQ(refused.lines().size(), 2U);
  EXPECT_EQ(refused.lines()[0], "mkdtemp null ENAMETOOLONG");
  EXPECT_EQ(refused.lines()[1].rfind("mkdtemp ok /dev/shm/ok", 0), 0U) << refused.lines()[1];
  clear();
  ASSERT_EQ(close(open("/dev/shm/file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  EXPECT_EQ(probe_alone(ops).lines(), expected);
}

// --- Keep patterns are matched against a path's first component alone.

struct keep_row {
  const char *keep;
  const char *path;
  const char *reached;
};

void PrintTo(const keep_row &r, std::ostream *os) { *os << r.keep << " " << r.path; }

class KeepPatterns : public Edges, public testing::WithParamInterface<keep_row> {};

TEST_P(KeepPatterns, MatchTheFirstComponent) {
  const keep_row &r = GetParam();
  const outcome res = client(
      {"access", r.path}, recorded({"SNAP_NAME=app", std::string("QUOLLEX_SHM_KEEP=") + r.keep}));
  EXPECT_EQ(calls(res), strings({std::string("access ") + r.reached}));
}

const keep_row keep_rows[] = {
    {"shared", "/dev/shm/shared", "/dev/shm/shared"},
    {"shared", "/dev/shm/shared/", "/dev/shm/shared/"},
    {"shared", "/dev/shm/shared/f", "/dev/shm/shared/f"},
    {"shared", "/dev/shm/shared/sub/f", "/dev/shm/shared/sub/f"},
    {"shared", "/dev//shm/shared//f", "/dev//shm/shared//f"},
    {"sh?red", "/dev/shm/shared/f", "/dev/shm/shared/f"},
    {"x:shared", "/dev/shm/shared/f", "/dev/shm/shared/f"},
    // Matched against the whole rest, these would keep what they must map.
    {"*f", "/dev/shm/d/f", "/dev/shm/snap.app.d/f"},
    {"d*", "/dev/shm/e/d", "/dev/shm/snap.app.e/d"},
    {"d/f", "/dev/shm/d/f", "/dev/shm/snap.app.d/f"},
    {"d/*", "/dev/shm/d/f", "/dev/shm/snap.app.d/f"},
    {"shared", "/dev/shm/sharedx/f", "/dev/shm/snap.app.sharedx/f"},
};

INSTANTIATE_TEST_SUITE_P(Table, KeepPatterns, testing::ValuesIn(keep_rows));

TEST_F(Edges, AKeptDirectoryKeepsWhatItHolds) {
  const strings env = {"SNAP_NAME=app", "QUOLLEX_SHM_KEEP=shared"};
  const outcome res = probe(
      {"mkdir", "/dev/shm/shared", "open-create", "/dev/shm/shared/f", "stat", "/dev/shm/shared/f",
       "rename", "/dev/shm/shared/f", "/dev/shm/shared/g", "get", "/dev/shm/shared/g"},
      with_files(env));
  EXPECT_EQ(res.lines(), strings({"mkdir ok", "open-create ok", "stat ok", "rename ok", "get ok"}))
      << res.err;
  EXPECT_EQ(entries(), strings({"shared"}));
  EXPECT_TRUE(exists("/dev/shm/shared/g"));
}

// --- Length limits with a trailing slash. The mapped path must fit PATH_MAX
// with its slash and terminator, and the mapped first component NAME_MAX; a
// bound that forgot the slash would write one byte past the library's
// buffer (AddressSanitizer's stage shows it).

// A directory path below `root` whose length (without a trailing slash) is
// exactly `len`, made with the C library alone; returns the part after root.
std::string make_deep(const std::string &root, size_t len) {
  std::string rest;
  std::string path = root;
  while (path.size() + 1 + 200 + 1 + 1 < len) {
    path += "/" + std::string(200, 'e');
    rest += "/" + std::string(200, 'e');
    mkdir(path.c_str(), 0777);
  }
  const std::string last(len - path.size() - 1, 'z');
  path += "/" + last;
  rest += "/" + last;
  mkdir(path.c_str(), 0777);
  return rest;
}

TEST_F(Edges, APathWithATrailingSlashFitsOnlyWithItsSlash) {
  // "/dev/shm/d" + rest + "/" inside, "/dev/shm/snap.app.d" + rest + "/" once
  // mapped: 9 bytes more. The longest string the kernel takes has PATH_MAX - 1
  // bytes.
  ASSERT_EQ(mkdir("/dev/shm/d", 0777), 0);
  ASSERT_EQ(mkdir("/dev/shm/snap.app.d", 0777), 0);
  for (const size_t mapped_len : {size_t{PATH_MAX} - 2, size_t{PATH_MAX} - 1, size_t{PATH_MAX}}) {
    // mapped_len counts the trailing slash.
    const size_t bare = mapped_len - 1 - 9;
    const std::string rest = make_deep("/dev/shm/d", bare);
    ASSERT_EQ(make_deep("/dev/shm/snap.app.d", bare + 9), rest);
    const std::string path = "/dev/shm/d" + rest + "/";
    const std::string mapped = "/dev/shm/snap.app.d" + rest + "/";
    ASSERT_EQ(mapped.size(), mapped_len);
    const bool fits = mapped_len < PATH_MAX;
    const strings ops = {"stat", "@", "kind", "lstat", "@", "open", "@", "rmdir", "@"};
    const strings ok = {"stat ok", "kind lstat ok directory", "open ok", "rmdir ok"};
    const strings too_long = {"stat ENAMETOOLONG", "kind lstat ENAMETOOLONG", "open ENAMETOOLONG",
                              "rmdir ENAMETOOLONG"};
    // The C library alone, on the path as the program spells it: it fits.
    const outcome spelled = probe_alone(at(ops, path));
    EXPECT_EQ(spelled.lines(), ok) << mapped_len;
    mkdir(path.c_str(), 0777);
    // The C library alone on the mapped path, and the library inside.
    const outcome alone = probe_alone(at(ops, mapped));
    EXPECT_EQ(alone.lines(), fits ? ok : too_long) << mapped_len;
    mkdir(mapped.c_str(), 0777);
    const outcome res = probe(at(ops, path), with_files(inside));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.lines(), fits ? ok : too_long) << mapped_len << res.err;
    // mkdir of a new last component, with its slash.
    const std::string new_path = path.substr(0, path.size() - 2) + "y/";
    const outcome made = probe({"mkdir", new_path}, with_files(inside));
    EXPECT_EQ(made.lines(), strings({fits ? "mkdir ok" : "mkdir ENAMETOOLONG"})) << mapped_len;
  }
}

TEST_F(Edges, AFirstComponentWithATrailingSlashFitsNameMax) {
  const std::string fits(NAME_MAX - 9, 'n');  // 9 = "snap.app." added
  const std::string longer = fits + "n";
  const outcome res =
      probe({"mkdir", "/dev/shm/" + fits + "/", "stat", "/dev/shm/" + fits + "/", "mkdir",
             "/dev/shm/" + longer + "/", "stat", "/dev/shm/" + longer + "/"},
            with_files(inside));
  EXPECT_EQ(res.lines(),
            strings({"mkdir ok", "stat ok", "mkdir ENAMETOOLONG", "stat ENAMETOOLONG"}))
      << res.err;
  EXPECT_EQ(entries(), strings({"snap.app." + fits}));
  // The C library alone takes both as they are spelled.
  clear();
  EXPECT_EQ(
      probe_alone({"mkdir", "/dev/shm/" + fits + "/", "mkdir", "/dev/shm/" + longer + "/"}).lines(),
      strings({"mkdir ok", "mkdir ok"}));
}

// --- The debug switch writes nothing for a path that cannot be in /dev/shm,
// however it starts.

TEST_F(Edges, NoDebugLinesOutsideDevShm) {
  const strings quiet = {"open", "/dev/null", "stat", "/data/x",     "open", "/dev/tty",
                         "stat", "/dev",      "stat", "/dev/",       "stat", "/dev/shmx",
                         "stat", "/dev/sh",   "stat", "/d",          "stat", "//tmp",
                         "stat", "/./tmp",    "stat", "/dev/zero",   "stat", "/dev/shm",
                         "stat", "/dev/shm/", "stat", "/dev/shm/..", "open", "/dev/../tmp"};
  for (const strings &env :
       {strings{"SNAP_NAME=app", "QUOLLEX_DEBUG=1"}, strings{"QUOLLEX_DEBUG=1"}}) {
    strings ops = quiet;
    ops.insert(ops.end(), {"unlink", "/dev/shm/x"});
    const outcome res = probe(ops, with_files(env));
    ASSERT_EQ(res.lines().size(), quiet.size() / 2 + 1);
    const std::string last = env.size() == 2
                                 ? "QUOLLEX: rewritten path: /dev/shm/snap.app.x\n"
                                 : "QUOLLEX: SNAP_NAME and SNAP_INSTANCE_NAME not set\n";
    EXPECT_EQ(res.err, "QUOLLEX: unlink()\nQUOLLEX: requested path: /dev/shm/x\n" + last);
  }
}

// --- A trailing "." keeps its meaning: rmdir and mkdir of "x/." fail as
// the C library's do, on the names as spelled outside a sandbox.

struct dot_row {
  const char *name;
  strings setup;
  strings call;
  const char *error;  // the call's line
  strings left;       // what /dev/shm holds afterwards, outside a sandbox
};

void PrintTo(const dot_row &r, std::ostream *os) { *os << r.name; }

class TrailingDot : public Edges, public testing::WithParamInterface<dot_row> {};

TEST_P(TrailingDot, IsTheCLibrarys) {
  const dot_row &r = GetParam();
  if (!r.setup.empty()) {
    client(at(r.setup, "/dev/shm/"), options{});
  }
  const outcome alone = client(at(r.call, "/dev/shm/"), options{});
  EXPECT_EQ(alone.lines(), strings({r.error}));
  EXPECT_EQ(entries(), r.left);
  clear();
  if (!r.setup.empty()) {
    client(at(r.setup, "/dev/shm/"), with_files(inside));
  }
  const outcome res = client(at(r.call, "/dev/shm/"), with_files(inside));
  EXPECT_EQ(res.lines(), strings({r.error}));
  strings left;
  for (const auto &name : r.left) {
    left.push_back("snap.app." + name);
  }
  EXPECT_EQ(entries(), left);
}

const dot_row dot_rows[] = {
    {"MkdirExistingDot", {"mkdir", "@d"}, {"mkdir", "@d/."}, "mkdir EEXIST", {"d"}},
    {"OpenCreateDot", {"mkdir", "@d"}, {"open-create", "@d/."}, "open-create EISDIR", {"d"}},
    {"StatDot", {"mkdir", "@d"}, {"stat", "@d/."}, "stat ok", {"d"}},
    // ".." names /dev/shm itself, reached through the mapped d.
    {"RmdirDotDot", {"mkdir", "@d"}, {"rmdir", "@d/.."}, "rmdir ENOTEMPTY", {"d"}},
    {"RmdirDot", {"mkdir", "@d"}, {"rmdir", "@d/."}, "rmdir EINVAL", {"d"}},
    {"RmdirDotSlash", {"mkdir", "@d"}, {"rmdir", "@d/./"}, "rmdir EINVAL", {"d"}},
    {"UnlinkatDirDot", {"mkdir", "@d"}, {"unlinkat-dir", "@d/."}, "unlinkat-dir EINVAL", {"d"}},
    {"MkdirMissingDot", {}, {"mkdir", "@e/."}, "mkdir ENOENT", {}},
    {"MkdirMissingDotSlash", {}, {"mkdir", "@e/./"}, "mkdir ENOENT", {}},
    {"MkdiratMissingDot", {}, {"mkdirat", "@e/."}, "mkdirat ENOENT", {}},
};

std::string dot_name(const testing::TestParamInfo<dot_row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, TrailingDot, testing::ValuesIn(dot_rows), dot_name);

}  // namespace
}  // namespace quollex::test::files
