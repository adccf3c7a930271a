// The path calls of the files library beyond open, stat and their family,
// one by one: each call inside the sandbox on /dev/shm/<name> (absolute,
// relative from /dev/shm as the working directory, and relative to a
// descriptor of /dev/shm) does what the C library alone does on
// /dev/shm/snap.app.<name>, and leaves the same; the listings of /dev/shm
// itself show the sandbox's view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_calls.h"
#include "files/roads.def"
#include "files_harness.h"

namespace quollex::test::files {
namespace {

using strings = std::vector<std::string>;

options in_sandbox() {
  options o;
  o.env = {"SNAP_NAME=app"};
  o.preload = {files_library()};
  return o;
}

options alone() { return options{}; }

outcome surface(const strings &args, const options &o) {
  strings argv = {QUOLLEX_SURFACECLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

// What stands in /dev/shm before a call: a file, a directory, a symbolic
// link, or nothing.
enum class scene { file, dir, link, none };

void set(scene s, const std::string &name) {
  const std::string path = "/dev/shm/" + name;
  switch (s) {
    case scene::file:
      std::ofstream(path) << "data";
      break;
    case scene::dir:
      mkdir(path.c_str(), 0700);
      break;
    case scene::link:
      std::ofstream("/dev/shm/target") << "t";
      symlink("target", path.c_str());
      break;
    case scene::none:
      break;
  }
}

struct surface_case {
  const char *op;
  scene before;
  bool at;  // the call takes a directory descriptor
};

void PrintTo(const surface_case &c, std::ostream *os) { *os << c.op; }

class Surface : public testing::TestWithParam<surface_case> {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

const surface_case cases[] = {
    {"euidaccess", scene::file, false},
    {"eaccess", scene::file, false},
    {"utimensat", scene::file, true},
    {"futimesat", scene::file, true},
    {"utimes", scene::file, false},
    {"lutimes", scene::link, false},
    {"utime", scene::file, false},
    {"lchmod", scene::file, false},
    {"fstatat", scene::file, true},
    {"openat", scene::file, true},
    {"unlinkat", scene::file, true},
    {"mkdirat", scene::none, true},
    {"opendir", scene::dir, false},
    {"scandir", scene::dir, false},
    {"scandir64", scene::dir, false},
    {"scandirat", scene::dir, true},
    {"scandirat64", scene::dir, true},
    {"nftw", scene::dir, false},
    {"ftw", scene::dir, false},
    {"nftw64", scene::dir, false},
    {"ftw64", scene::dir, false},
    {"readlink", scene::link, false},
    {"__readlink_chk", scene::link, false},
    {"readlinkat", scene::link, true},
    {"__readlinkat_chk", scene::link, true},
    {"symlink", scene::none, false},
    {"symlinkat", scene::none, true},
    {"mknod", scene::none, false},
    {"mknodat", scene::none, true},
    {"__xmknod", scene::none, false},
    {"__xmknodat", scene::none, true},
    {"mkfifo", scene::none, false},
    {"mkfifoat", scene::none, true},
    {"statfs", scene::file, false},
    {"statvfs", scene::file, false},
    {"statfs64", scene::file, false},
    {"statvfs64", scene::file, false},
    {"pathconf", scene::file, false},
    {"setxattr", scene::file, false},
    {"lsetxattr", scene::file, false},
    {"getxattr", scene::file, false},
    {"lgetxattr", scene::file, false},
    {"listxattr", scene::file, false},
    {"llistxattr", scene::file, false},
    {"removexattr", scene::file, false},
    {"lremovexattr", scene::file, false},
    {"inotify_add_watch", scene::file, false},
    {"name_to_handle_at", scene::file, true},
    {"ftok", scene::file, false},
    {"bind", scene::none, false},
    {"chdir", scene::dir, false},
    {"fchdir", scene::dir, false},
    {"getcwd", scene::dir, false},
    {"__getcwd_chk", scene::dir, false},
    {"get_current_dir_name", scene::dir, false},
    {"getsockname", scene::none, false},
    {"getpeername", scene::none, false},
    {"accept", scene::none, false},
    {"accept4", scene::none, false},
    {"recvfrom", scene::none, false},
    {"recvmsg", scene::none, false},
    {"inotify_init", scene::file, false},
    {"inotify_init1", scene::file, false},
    {"read", scene::file, false},
    {"__read_chk", scene::file, false},
};

// The output of a walk names the paths it met: in the sandbox's spelling
// below the mapped root, which the reference spells the same way.
std::string as_reference(std::string line, const std::string &name) {
  const std::string mine = "/dev/shm/" + name;
  const std::string real = "/dev/shm/snap.app." + name;
  for (size_t at = 0; (at = line.find(mine, at)) != std::string::npos; at += real.size()) {
    const char after = line.size() > at + mine.size() ? line[at + mine.size()] : '\0';
    if (after == '\0' || after == '/' || after == ' ' || after == '\n') {
      line.replace(at, mine.size(), real);
    } else {
      at += mine.size() - real.size();
    }
  }
  return line;
}

TEST_P(Surface, DoesInTheSandboxWhatTheCLibraryDoesOnTheMappedName) {
  const surface_case &c = GetParam();
  set(c.before, "snap.app.n");
  const outcome reference = surface({c.op, "/dev/shm/snap.app.n"}, alone());
  const strings left = entries();
  ASSERT_EQ(reference.lines().size(), 1U) << reference.out;
  clear();

  // The unmapped name does not exist: a call that reached it would fail
  // (a call that makes the name would leave "n", which the entries show).
  if (c.before != scene::none) {
    set(c.before, "snap.app.n");
    const outcome unmapped = surface({c.op, "/dev/shm/n"}, alone());
    EXPECT_NE(unmapped.out, reference.out);
    clear();
  }

  set(c.before, "snap.app.n");
  const outcome absolute = surface({c.op, "/dev/shm/n"}, in_sandbox());
  EXPECT_EQ(as_reference(absolute.out, "n"), reference.out);
  EXPECT_EQ(entries(), left);
  clear();

  set(c.before, "snap.app.n");
  const outcome from_cwd = surface({"chdir", "/dev/shm", c.op, "n"}, in_sandbox());
  EXPECT_EQ(from_cwd.lines().at(0), "chdir ok");
  EXPECT_EQ(as_reference(from_cwd.lines().at(1), "n") + "\n", reference.out);
  EXPECT_EQ(entries(), left);
  clear();

  if (c.at) {
    set(c.before, "snap.app.n");
    const outcome from_fd = surface({"dirfd", "/dev/shm", c.op, "n"}, in_sandbox());
    EXPECT_EQ(from_fd.lines().at(0), "dirfd ok");
    EXPECT_EQ(as_reference(from_fd.lines().at(1), "n") + "\n", reference.out);
    EXPECT_EQ(entries(), left);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, Surface, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.op); });

class View : public Surface {};

// /dev/shm as the program in the sandbox sees it, whichever way it reads it.
TEST_F(View, ShowsTheSandboxsOwnNamesAsItWroteThem) {
  for (const char *name : {"snap.app.x", "sem.snap.app.s", "snap.app.snap.app.z", "snap.app.sem.t",
                           "snap.other.y", "sem.snap.other.s", "other", "kept"}) {
    std::ofstream(std::string("/dev/shm/") + name) << "x";
  }
  const std::string view = " . .. kept sem.s snap.app.sem.t snap.app.snap.app.z x";
  options o = in_sandbox();
  o.env.emplace_back("QUOLLEX_SHM_KEEP=kept");
  for (const char *op :
       {"readdir", "readdir64", "readdir_r", "readdir64_r", "fdopendir", "scandir", "scandir64"}) {
    const outcome res = surface({op, "/dev/shm"}, o);
    EXPECT_EQ(res.out, std::string(op) + " ok" + view + "\n");
    const outcome outside = surface({op, "/dev/shm"}, alone());
    EXPECT_EQ(outside.out, std::string(op) +
                               " ok . .. kept other sem.snap.app.s sem.snap.other.s "
                               "snap.app.sem.t snap.app.snap.app.z snap.app.x "
                               "snap.other.y\n");
  }
  // The same through the working directory and a descriptor of /dev/shm;
  // the caller's filter sees the shown names.
  EXPECT_EQ(surface({"chdir", "/dev/shm", "readdir", "."}, o).lines().at(1), "readdir ok" + view);
  EXPECT_EQ(surface({"dirfd", "/dev/shm", "scandirat", "."}, o).lines().at(1),
            "scandirat ok kept sem.s snap.app.sem.t snap.app.snap.app.z x");
  EXPECT_EQ(surface({"dirfd", "/dev", "scandirat", "shm"}, o).lines().at(1),
            "scandirat ok kept sem.s snap.app.sem.t snap.app.snap.app.z x");
  // Every name shown is one the program opens.
  for (const char *shown : {"kept", "sem.s", "snap.app.sem.t", "snap.app.snap.app.z", "x"}) {
    EXPECT_EQ(surface({"openat", std::string("/dev/shm/") + shown}, o).out, "openat ok\n") << shown;
  }
  // A directory below a mapped name is listed as it is.
  mkdir("/dev/shm/snap.app.d", 0700);
  std::ofstream("/dev/shm/snap.app.d/snap.app.f") << "x";
  EXPECT_EQ(surface({"readdir", "/dev/shm/d"}, o).out, "readdir ok . .. snap.app.f\n");
}

TEST_F(View, EveryNameShownOpensTheFileItNames) {
  // snap.app.kept is the sandbox's, and so the view would show it as kept;
  // but kept is kept as it is, another file. Shown as kept it would open
  // that one.
  std::ofstream("/dev/shm/snap.app.kept") << "mapped";
  std::ofstream("/dev/shm/kept") << "kept";
  std::ofstream("/dev/shm/snap.app.x") << "x";
  options o = in_sandbox();
  o.env.emplace_back("QUOLLEX_SHM_KEEP=kept");
  EXPECT_EQ(surface({"readdir", "/dev/shm"}, o).out, "readdir ok . .. kept snap.app.kept x\n");
  EXPECT_EQ(
      surface({"read", "/dev/shm/kept", "read", "/dev/shm/snap.app.kept", "read", "/dev/shm/x"}, o)
          .lines(),
      strings({"read ok kept", "read ok mapped", "read ok x"}));
}

TEST_F(View, AProgramThatSpellsTheSandboxsNamesSeesThemAsTheyAre) {
  // It makes /dev/shm/snap.app.mine itself and looks for its names by their
  // prefix; the C library alone shows it what it made.
  std::ofstream("/dev/shm/snap.app.x") << "x";  // made by one that wrote x
  std::ofstream("/dev/shm/snap.other.y") << "y";
  const strings ops = {"mknod", "/dev/shm/snap.app.mine", "readdir", "/dev/shm",
                       "glob",  "/dev/shm/snap.app.*",    "readdir", "/dev/shm"};
  EXPECT_EQ(surface(ops, in_sandbox()).lines(),
            strings({"mknod ok", "readdir ok . .. snap.app.mine snap.app.x",
                     "glob ok /dev/shm/snap.app.mine /dev/shm/snap.app.x",
                     "readdir ok . .. snap.app.mine snap.app.x"}));
  clear();
  std::ofstream("/dev/shm/snap.app.x") << "x";
  EXPECT_EQ(surface(ops, alone()).lines(),
            strings({"mknod ok", "readdir ok . .. snap.app.mine snap.app.x",
                     "glob ok /dev/shm/snap.app.mine /dev/shm/snap.app.x",
                     "readdir ok . .. snap.app.mine snap.app.x"}));
  clear();
  // A pattern on the prefix tells as much as a name does.
  std::ofstream("/dev/shm/snap.app.x") << "x";
  EXPECT_EQ(surface({"glob", "/dev/shm/snap.app.*", "readdir", "/dev/shm"}, in_sandbox()).lines(),
            strings({"glob ok /dev/shm/snap.app.x", "readdir ok . .. snap.app.x"}));
  // One that writes x sees x; names the view shows with the prefix
  // (snap.app.sem.t: sem.t is the semaphore's) do not tell.
  std::ofstream("/dev/shm/snap.app.sem.t") << "t";
  EXPECT_EQ(
      surface({"readdir", "/dev/shm", "openat", "/dev/shm/snap.app.sem.t", "readdir", "/dev/shm",
               "glob", "/dev/shm/*"},
              in_sandbox())
          .lines(),
      strings({"readdir ok . .. snap.app.sem.t x", "openat ok", "readdir ok . .. snap.app.sem.t x",
               "glob ok /dev/shm/snap.app.sem.t /dev/shm/x"}));
}

TEST_F(View, GlobKeepsTheCallersOwnDirectoryFunctions) {
  for (const options &o : {in_sandbox(), alone()}) {
    EXPECT_EQ(surface({"glob-altdirfunc", "/dev/shm/*"}, o).out,
              "glob-altdirfunc ok /dev/shm/own1 /dev/shm/own2\n");
  }
}

// The names the kernel gives back for a file, a link, a directory and
// sockets in /dev/shm are the ones the C library alone gives for the
// program's names in a private /dev/shm.
struct names_case {
  const char *label;
  strings ops;
};

void PrintTo(const names_case &c, std::ostream *os) { *os << c.label; }

class NamesBack : public testing::TestWithParam<names_case> {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

const names_case names_cases[] = {
    // The first call finds the next definition on a road of its own: the
    // second must say the same.
    {"fd_links", {"fd-names", "/dev/shm/f", "fd-names", "/dev/shm/d/g"}},
    {"realpath_of_the_working_directory",
     {"chdir", "/dev/shm/d", "realpath", ".", "realpath", ".", "realpath", "g"}},
    {"getcwd", {"getcwd", "/dev/shm/d", "getcwd", ".", "get_current_dir_name", "/dev/shm"}},
    {"link_sizes",
     {"link-sizes", "/dev/shm/l", "link-sizes", "/dev/shm/d/m", "chdir", "/dev/shm", "link-sizes",
      "l"}},
    {"socket_addresses",
     {"getsockname", "/dev/shm/s", "getpeername", "/dev/shm/s", "accept", "/dev/shm/s", "recvfrom",
      "/dev/shm/d/s", "recvmsg", "/dev/shm/s"}},
};

TEST_P(NamesBack, AreTheCLibrarysForTheProgramsNames) {
  const names_case &c = GetParam();
  // The scene in each one's spelling: a file f, a directory d holding g, a
  // link l to f and one d/m to /dev/shm/f, the links' texts as the library
  // writes them for ln -s.
  const auto scene = [](const std::string &prefix) {
    std::ofstream("/dev/shm/" + prefix + "f") << "f";
    mkdir(("/dev/shm/" + prefix + "d").c_str(), 0700);
    std::ofstream("/dev/shm/" + prefix + "d/g") << "g";
    symlink((prefix + "f").c_str(), ("/dev/shm/" + prefix + "l").c_str());
    symlink(("/dev/shm/" + prefix + "f").c_str(), ("/dev/shm/" + prefix + "d/m").c_str());
  };
  scene("");
  const outcome reference = surface(c.ops, alone());
  clear();
  scene("snap.app.");
  const outcome ours = surface(c.ops, in_sandbox());
  EXPECT_EQ(ours.out, reference.out);
  for (const std::string &line : reference.lines()) {
    EXPECT_EQ(line.find(" ?"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NamesBack, testing::ValuesIn(names_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(View, InotifyEventsOnDevShmShowTheProgramsNamesAndNobodyElses) {
  // ready made through the library, snap.other.y behind its back: the C
  // library alone sees both; the sandbox sees its own name as it wrote it.
  EXPECT_EQ(surface({"inotify", "/dev/shm"}, in_sandbox()).out, "inotify ok +ready -ready\n");
  clear();
  EXPECT_EQ(surface({"inotify", "/dev/shm"}, alone()).out,
            "inotify ok +ready +snap.other.y -ready\n");
}

TEST_F(View, GlobFindsTheProgramsOwnFilesInItsSpelling) {
  for (const char *name : {"snap.app.g1.txt", "snap.app.g2.txt", "g3.txt", "snap.other.g4.txt"}) {
    std::ofstream(std::string("/dev/shm/") + name) << "x";
  }
  for (const char *op : {"glob", "glob64"}) {
    EXPECT_EQ(surface({op, "/dev/shm/g*.txt"}, in_sandbox()).out,
              std::string(op) + " ok /dev/shm/g1.txt /dev/shm/g2.txt\n");
    EXPECT_EQ(surface({op, "/dev/shm/g*.txt"}, alone()).out,
              std::string(op) + " ok /dev/shm/g3.txt\n");
  }
  EXPECT_EQ(surface({"chdir", "/dev/shm", "glob", "g*.txt"}, in_sandbox()).lines().at(1),
            "glob ok g1.txt g2.txt");
}

TEST_F(View, RealpathAnswersInTheCallersSpelling) {
  mkdir("/dev/shm/snap.app.d", 0700);
  std::ofstream("/dev/shm/snap.app.d/f") << "x";
  for (const char *op : {"realpath", "__realpath_chk", "canonicalize_file_name"}) {
    EXPECT_EQ(surface({op, "/dev/shm/d/./f"}, in_sandbox()).out,
              std::string(op) + " ok /dev/shm/d/f\n");
    EXPECT_EQ(surface({"chdir", "/dev/shm", op, "d/f"}, in_sandbox()).lines().at(1),
              std::string(op) + " ok /dev/shm/d/f");
  }
}

TEST_F(View, AUnixSocketInDevShmIsTheSandboxs) {
  const outcome res =
      surface({"bind", "/dev/shm/sock", "connect", "/dev/shm/sock", "connect", "/dev/shm/none"},
              in_sandbox());
  EXPECT_EQ(res.lines(), strings({"bind ok", "connect ok", "connect ENOENT"}));
  EXPECT_EQ(entries(), strings({"snap.app.sock"}));
  clear();
  // A datagram sent to a path (sendmsg; __sendmsg64 in a program built with
  // 64-bit time) reaches the socket bound there.
  EXPECT_EQ(surface({"sendmsg", "/dev/shm/dgram"}, in_sandbox()).out, "sendmsg ok\n");
  EXPECT_EQ(surface({"sendmsg", "/dev/shm/dgram"}, alone()).out, "sendmsg ok\n");
  EXPECT_EQ(surface({"sendto", "/dev/shm/dgram"}, in_sandbox()).out, "sendto ok\n");
  EXPECT_EQ(surface({"sendto", "/dev/shm/dgram"}, alone()).out, "sendto ok\n");
  EXPECT_EQ(entries(), strings{});
  // A path that no longer fits sun_path (108 bytes, its terminator included)
  // once mapped: 9 bytes of "/dev/shm/" and 9 of "snap.app." around the name.
  EXPECT_EQ(surface({"bind", "/dev/shm/" + std::string(107 - 9 - 9, 's')}, in_sandbox()).out,
            "bind ok\n");
  EXPECT_EQ(surface({"bind", "/dev/shm/" + std::string(107 - 9 - 8, 's')}, in_sandbox()).out,
            "bind ENAMETOOLONG\n");
}

// Every call of the library's table is made by a case: of this program's
// tables, of the file client's call table (files_test), or of the test named
// below for it. A call added to the table without one fails here, unless
// it is on a road of one path, which the surface client makes from its line
// (a case of FromTheTable, on an existing file).
struct table_call {
  const char *symbol;
  bool one_path;  // on a road of one path: the surface client makes it from its line
  bool at;        // that path relative to a descriptor
};

#define SURFACE_ROAD_one true, false
#define SURFACE_ROAD_at_one true, true
#define SURFACE_ROAD_two false, false
#define SURFACE_ROAD_at_two false, false
#define SURFACE_ROAD_temp false, false
#define SURFACE_ROAD_temp_suffix false, false
#define SURFACE_ROAD_no false, false
#define SURFACE_CALL(...) SURFACE_CALL_(__VA_ARGS__)
#define SURFACE_CALL_(note, fuzzed, symbol) {#symbol, SURFACE_ROAD_##fuzzed},
#define QUOLLEX_CALL(symbol, road, ...) SURFACE_CALL(QUOLLEX_ROAD_TRAITS_##road, symbol)
const table_call table_calls[] = {
#include "files/calls.def"
};
#undef QUOLLEX_CALL

struct made_elsewhere {
  const char *symbol;
  const char *test;  // "Suite.Name" of this program, or "<program> <case>"
};

const made_elsewhere elsewhere[] = {
    {"closedir", "View.ShowsTheSandboxsOwnNamesAsItWroteThem"},
    {"readdir", "View.ShowsTheSandboxsOwnNamesAsItWroteThem"},
    {"readdir64", "View.ShowsTheSandboxsOwnNamesAsItWroteThem"},
    {"readdir_r", "View.ShowsTheSandboxsOwnNamesAsItWroteThem"},
    {"readdir64_r", "View.ShowsTheSandboxsOwnNamesAsItWroteThem"},
    {"fdopendir", "View.ShowsTheSandboxsOwnNamesAsItWroteThem"},
    {"glob", "View.GlobFindsTheProgramsOwnFilesInItsSpelling"},
    {"glob64", "View.GlobFindsTheProgramsOwnFilesInItsSpelling"},
    {"realpath", "View.RealpathAnswersInTheCallersSpelling"},
    {"__realpath_chk", "View.RealpathAnswersInTheCallersSpelling"},
    {"canonicalize_file_name", "View.RealpathAnswersInTheCallersSpelling"},
    {"connect", "View.AUnixSocketInDevShmIsTheSandboxs"},
    {"sendmsg", "View.AUnixSocketInDevShmIsTheSandboxs"},
    {"sendto", "View.AUnixSocketInDevShmIsTheSandboxs"},
    {"execve", "files_tools_test Table/Tools.*/exec_family"},
    {"execv", "files_tools_test Table/Tools.*/exec_family"},
    {"fexecve", "files_tools_test Table/Tools.*/exec_family"},
    {"posix_spawn", "files_tools_test Table/Tools.*/exec_family"},
    {"posix_spawnp", "files_tools_test Table/Tools.*/exec_family"},
    {"dlopen", "files_tools_test Table/Tools.*/dlopen"},
    {"fts64_read", "state_test Table/State.*/fts_from_shm"},
    {"fts64_close", "state_test Table/State.*/fts_from_shm"},
    {"posix_spawn_file_actions_addchdir_np",
     "state_test Table/State.*/spawned_child_starts_in_shm"},
};

// Made by the safety fixture alone (tests/safety/callall.cpp), which makes
// every call of the table in every place but does not compare it with the
// C library on the mapped name: no surface case yet.
const char *const safety_fixture_alone[] = {
    "execveat",
    "execvp",
    "execvpe",
    "execl",
    "execle",
    "execlp",
    "dlmopen",
    "fts_read",
    "fts_children",
    "fts_close",
    "fts64_children",
    "fanotify_mark",
    "posix_spawn_file_actions_addopen",
};

// A call of a program built with 64-bit time (__stat64_time64,
// __utimensat64, __sendmsg64 ...) is made by the .time64 run of the case of
// the call it stands for (stat64, utimensat, sendmsg ...).
std::string stands_for(std::string symbol) {
  if (symbol.rfind("__", 0) != 0) {
    return symbol;
  }
  const std::string time64 = "_time64";
  if (symbol.size() > time64.size() &&
      symbol.compare(symbol.size() - time64.size(), time64.size(), time64) == 0) {
    return symbol.substr(2, symbol.size() - 2 - time64.size());
  }
  if (symbol.size() > 4 && symbol.compare(symbol.size() - 2, 2, "64") == 0) {
    return symbol.substr(2, symbol.size() - 4);
  }
  return symbol;
}

bool made_by_a_case_of_its_own(const std::string &symbol) {
  for (const surface_case &c : cases) {
    if (symbol == c.op) {
      return true;
    }
  }
  for (const file_client::call &c : file_client::calls) {
    if (symbol == c.symbol) {
      return true;
    }
  }
  for (const made_elsewhere &e : elsewhere) {
    if (symbol == e.symbol) {
      return true;
    }
  }
  return std::any_of(std::begin(safety_fixture_alone), std::end(safety_fixture_alone),
                     [&](const char *s) { return symbol == s; });
}

bool this_program_has(const std::string &test) {
  const testing::UnitTest &all = *testing::UnitTest::GetInstance();
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const testing::TestSuite &suite = *all.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      if (test == std::string(suite.name()) + "." + suite.GetTestInfo(j)->name()) {
        return true;
      }
    }
  }
  return false;
}

// The cases made from the table: its calls on a road of one path that no
// case of their own makes, each on an existing file.
std::vector<surface_case> cases_from_the_table() {
  std::vector<surface_case> made;
  for (const table_call &c : table_calls) {
    if (c.one_path && !made_by_a_case_of_its_own(c.symbol) &&
        !made_by_a_case_of_its_own(stands_for(c.symbol))) {
      made.push_back({c.symbol, scene::file, c.at});
    }
  }
  return made;
}

INSTANTIATE_TEST_SUITE_P(FromTheTable, Surface, testing::ValuesIn(cases_from_the_table()),
                         [](const auto &info) { return std::string(info.param.op); });

TEST(TheTable, HasACaseForEveryCall) {
  for (const table_call &c : table_calls) {
    const std::string symbol = c.symbol;
    const std::string made = made_by_a_case_of_its_own(symbol) ? symbol : stands_for(symbol);
    EXPECT_TRUE(c.one_path || made_by_a_case_of_its_own(made))
        << symbol << " is a call of files/calls.def that no case makes"
        << (made != symbol ? " (it stands for " + made + ")" : std::string());
  }
  // The tests named for a call are this program's where they say so.
  for (const made_elsewhere &e : elsewhere) {
    if (strchr(e.test, ' ') == nullptr) {
      EXPECT_TRUE(this_program_has(e.test)) << e.symbol << ": no test " << e.test;
    }
  }
  // A call named twice, or no longer in the table, is a slip.
  for (const made_elsewhere &e : elsewhere) {
    EXPECT_EQ(std::count_if(std::begin(table_calls), std::end(table_calls),
                            [&](const table_call &c) { return strcmp(c.symbol, e.symbol) == 0; }),
              1)
        << e.symbol;
  }
}

}  // namespace
}  // namespace quollex::test::files
