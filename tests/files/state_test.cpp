// What the files library knows of the process (its working directory,
// descriptors and streams of /dev/shm) stays true through every event that
// changes them: a table of sequences of events, each run twice, with the C
// library alone on a private /dev/shm (the reference) and with the library
// inside a sandbox. The lines and the files each sequence leaves are the
// same, in /dev/shm under the sandbox's names: a child that shares the
// parent's memory never changes the parent's picture, a fork child keeps
// its own, and the C library's walks that move the working directory are
// followed.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

#include "files_harness.h"

namespace quollex::test::files {
namespace {

using strings = std::vector<std::string>;

struct state_case {
  const char *label;
  strings events;      // "@" stands for the scratch directory outside /dev/shm
  strings lines;       // what the client prints, in both runs
  strings shm;         // what is left in /dev/shm, in the program's spelling
  strings scratch;     // what is left in @w, besides the tree
  bool execs = false;  // runs a program of the test's machine (not under an emulator)
  bool fts = false;    // walks with fts
};

void PrintTo(const state_case &c, std::ostream *os) { *os << c.label; }

outcome state_client(const strings &events, const options &o) {
  strings argv = {QUOLLEX_STATECLIENT};
  argv.insert(argv.end(), events.begin(), events.end());
  return run(argv, o);
}

// readdir64: a 32-bit dirent does not hold every file system's entries.
strings listing(const std::string &dir) {
  strings names;
  if (DIR *d = opendir(dir.c_str())) {
    for (dirent64 *e; (e = readdir64(d)) != nullptr;) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n != "tree") {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class State : public testing::TestWithParam<state_case> {
 protected:
  void SetUp() override {
    clear();
    char dir[] = "/tmp/quollex-state.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch_ = dir;
  }
  void TearDown() override {
    clear();
    if (!scratch_.empty()) {
      nftw64(
          scratch_.c_str(),
          [](const char *path, const struct stat64 *, int, FTW *) { return remove(path); }, 8,
          FTW_DEPTH | FTW_PHYS);
    }
  }

  // A fresh @ (w_) holding tree/{a,sub/b}, made by this process itself
  // (under an emulator the machine's own tools do not run), and the events
  // with @ written out.
  strings prepare(const strings &events) {
    w_ = scratch_ + "/w" + std::to_string(++runs_);
    const std::string &w = w_;
    for (const std::string &dir : {w, w + "/tree", w + "/tree/sub"}) {
      EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    }
    for (const std::string &file : {w + "/tree/a", w + "/tree/sub/b"}) {
      std::ofstream(file) << "x";
    }
    strings out;
    for (const std::string &e : events) {
      out.push_back(e[0] == '@' ? w + e.substr(1) : e);
    }
    return out;
  }

  std::string scratch_;
  std::string w_;
  int runs_ = 0;
};

TEST_P(State, StaysTrueThroughEveryEvent) {
  const state_case &c = GetParam();
  if (c.execs) {
    const outcome probe = state_client({"exec", "chdir", "/"}, options{});
    if (probe.lines() != strings({"chdir ok"})) {
      GTEST_SKIP() << "the client cannot run itself again here (an emulator): " << probe.out;
    }
  }
  if (c.fts) {
    const outcome probe = state_client(prepare({"fts-chdir", "@/tree"}), options{});
    if (probe.lines() != strings({"fts-chdir ok opened 2"})) {
      // Seen on armhf under qemu-user: the reference itself finds nothing.
      GTEST_SKIP() << "the C library's own fts does not walk the tree here: " << probe.out;
    }
  }
  // The reference: the C library alone.
  const outcome alone = state_client(prepare(c.events), options{});
  EXPECT_EQ(alone.lines(), c.lines) << alone.err;
  EXPECT_EQ(entries(), c.shm);
  EXPECT_EQ(listing(w_), c.scratch);
  clear();

  options o;
  o.env = {"SNAP_NAME=app"};
  o.preload = {files_library()};
  const outcome ours = state_client(prepare(c.events), o);
  EXPECT_EQ(ours.lines(), c.lines) << ours.err;
  strings mapped;
  for (const std::string &name : c.shm) {
    mapped.push_back("snap.app." + name);
  }
  EXPECT_EQ(entries(), mapped);
  EXPECT_EQ(listing(w_), c.scratch);
}

const state_case cases[] = {
    // Children that share the parent's memory: what they do to their own
    // working directory stays theirs.
    {"vfork_child_moves_into_shm",
     {"chdir", "@", "vfork", "chdir", "/dev/shm", "create", "c", "end", "create", "p"},
     {"chdir ok", "chdir ok", "create ok", "vfork ok", "create ok"},
     {"c"},
     {"p"}},
    {"vfork_child_moves_out_of_shm",
     {"chdir", "/dev/shm", "vfork", "chdir", "@", "create", "c", "end", "create", "p"},
     {"chdir ok", "chdir ok", "create ok", "vfork ok", "create ok"},
     {"p"},
     {"c"}},
    {"vfork_child_of_a_process_that_looked",
     {"chdir", "@", "create", "p", "vfork", "fchdir", "/dev/shm", "end", "create", "q"},
     {"chdir ok", "create ok", "fchdir ok", "vfork ok", "create ok"},
     {},
     {"p", "q"}},
    {"clone_vm_child_moves_into_shm",
     {"chdir", "@", "clone-vm", "chdir", "/dev/shm", "create", "c", "end", "create", "p"},
     {"chdir ok", "chdir ok", "create ok", "clone-vm ok", "create ok"},
     {"c"},
     {"p"}},
    {"spawned_child_starts_in_shm",
     {"chdir", "@", "spawn-chdir", "/dev/shm", "create", "s", "end", "create", "p"},
     {"chdir ok", "create ok", "spawn-chdir ok", "create ok"},
     {"s"},
     {"p"},
     true},
    // Children of their own memory: their picture is theirs, and true.
    {"fork_child_moves_into_shm",
     {"chdir", "@", "fork", "chdir", "/dev/shm", "create", "c", "end", "create", "p"},
     {"chdir ok", "chdir ok", "create ok", "fork ok", "create ok"},
     {"c"},
     {"p"}},
    {"fork_child_moves_out_and_back",
     {"chdir", "/dev/shm", "fork", "create", "c", "chdir", "@", "create", "d", "chdir", "/dev/shm",
      "create", "e", "end", "create", "p"},
     {"chdir ok", "create ok", "chdir ok", "create ok", "chdir ok", "create ok", "fork ok",
      "create ok"},
     {"c", "e", "p"},
     {"d"}},
    {"clone_child_moves_into_shm",
     {"chdir", "@", "clone", "chdir", "/dev/shm", "create", "c", "end", "create", "p"},
     {"chdir ok", "chdir ok", "create ok", "clone ok", "create ok"},
     {"c"},
     {"p"}},
    // The working directory is the process's: a thread's move is everyone's.
    {"thread_moves_into_shm",
     {"chdir", "@", "create", "p", "thread", "chdir", "/dev/shm", "end", "create", "t"},
     {"chdir ok", "create ok", "chdir ok", "thread ok", "create ok"},
     {"t"},
     {"p"}},
    {"signal_handler_moves_into_shm",
     {"chdir", "@", "create", "p", "signal", "chdir", "/dev/shm", "create", "s", "end", "create",
      "t"},
     {"chdir ok", "create ok", "chdir ok", "create ok", "signal ok", "create ok"},
     {"s", "t"},
     {"p"}},
    {"exec_from_shm",
     {"chdir", "/dev/shm", "create", "p", "exec", "create", "e"},
     {"chdir ok", "create ok", "create ok"},
     {"e", "p"},
     {},
     true},
    // The C library's walks that move the working directory themselves.
    {"nftw_chdir_from_shm",
     {"chdir", "/dev/shm", "nftw-chdir", "@/tree", "create", "after"},
     {"chdir ok", "nftw-chdir ok opened 2", "create ok"},
     {"after"},
     {}},
    {"nftw_chdir_from_outside",
     {"chdir", "@", "create", "p", "nftw-chdir", "@/tree", "create", "q"},
     {"chdir ok", "create ok", "nftw-chdir ok opened 2", "create ok"},
     {},
     {"p", "q"}},
    {"nftw_chdir_below_shm",
     {"chdir", "@", "create", "/dev/shm/d", "create", "/dev/shm/e", "nftw-chdir", "/dev/shm",
      "create", "q"},
     {"chdir ok", "create ok", "create ok", "nftw-chdir ok opened 2", "create ok"},
     {"d", "e"},
     {"q"}},
    {"fts_from_shm",
     {"chdir", "/dev/shm", "fts-chdir", "@/tree", "create", "after"},
     {"chdir ok", "fts-chdir ok opened 2", "create ok"},
     {"after"},
     {},
     false,
     true},
    {"fts_from_outside",
     {"chdir", "@", "create", "p", "fts-chdir", "@/tree", "create", "q"},
     {"chdir ok", "create ok", "fts-chdir ok opened 2", "create ok"},
     {},
     {"p", "q"},
     false,
     true},
    // Descriptors of /dev/shm itself, by every name that may be it.
    {"relative_shm_from_dev",
     {"chdir", "/dev", "dirfd", "shm", "createat", "x"},
     {"chdir ok", "dirfd ok", "createat ok"},
     {"x"},
     {}},
    {"relative_shm_from_dev_after_an_open",
     {"chdir", "/dev", "create", "@/p", "dirfd", "@", "dirfd", "shm", "createat", "x"},
     {"chdir ok", "create ok", "dirfd ok", "dirfd ok", "createat ok"},
     {"x"},
     {"p"}},
    {"openat_shm_from_dev_after_an_open",
     {"dirfd", "/dev/shm", "createat", "y", "chdir", "/dev", "dirfd-at", "shm", "createat", "x"},
     {"dirfd ok", "createat ok", "chdir ok", "dirfd-at ok", "createat ok"},
     {"x", "y"},
     {}},
    {"dot_from_shm",
     {"chdir", "/dev/shm", "dirfd", ".", "chdir", "@", "createat", "x", "create", "p"},
     {"chdir ok", "dirfd ok", "chdir ok", "createat ok", "create ok"},
     {"x"},
     {"p"}},
    {"fchdir_in_and_out",
     {"fchdir", "/dev/shm", "create", "x", "fchdir", "@", "create", "p"},
     {"fchdir ok", "create ok", "fchdir ok", "create ok"},
     {"x"},
     {"p"}},
    // Streams of /dev/shm: every one open at a time shows the view.
    {"two_streams_of_shm",
     {"create", "/dev/shm/k", "list-two", "/dev/shm", "chdir", "/dev/shm", "list", "."},
     {"create ok", "list-two ok b: k a: k", "chdir ok", "list ok k"},
     {"k"},
     {}},
};

std::string case_name(const testing::TestParamInfo<state_case> &info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Table, State, testing::ValuesIn(cases), case_name);

}  // namespace
}  // namespace quollex::test::files
