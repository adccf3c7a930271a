// The heap during the files library's calls: each call, made through the
// library, allocates exactly what the C library's own call allocates on the
// name the library hands on (nothing, for most: opendir and fopen allocate
// their stream, and free it again on closedir and fclose).
//
// This program runs with the files library preloaded, and its own malloc
// family (heap_counter.cpp) stands in front of the C library's for the whole
// process, the C library's internal calls included. The library reads the
// environment once, at its first call, which comes before any case (the
// test's main() looks at /dev/shm): each set of cases is registered with the
// environment it runs in, in a process of its own (Outside: no sandbox;
// Inside: SNAP_INSTANCE_NAME=app; InsideDebug: QUOLLEX_DEBUG=1 too).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "heap_counter.h"

namespace {

using quollex::test::count_during;
using quollex::test::heap_counts;

// The C library's own definition of `symbol`, past the library.
template <typename Fn>
Fn libc(const char *symbol) {
  void *handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, symbol)) : nullptr;
}

// A call on `path`, and `to` where it takes a second path; through the
// library (`plain` false) or to the C library alone. Returns 0 when the call
// succeeds, else its errno.
using call_fn = int (*)(bool plain, const char *path, const char *to);

int outcome(bool ok) { return ok ? 0 : errno; }

int do_open(bool plain, const char *path, const char * /*to*/) {
  using fn = int (*)(const char *, int, ...);
  const fn f = plain ? libc<fn>("open") : reinterpret_cast<fn>(&open);
  const int fd = f(path, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  const int rc = outcome(fd >= 0);
  if (fd >= 0) {
    close(fd);
  }
  return rc;
}

int do_stat(bool plain, const char *path, const char * /*to*/) {
  using fn = int (*)(const char *, struct stat *);
  const fn f = plain ? libc<fn>("stat") : reinterpret_cast<fn>(&stat);
  struct stat st {};
  return outcome(f(path, &st) == 0);
}

int do_access(bool plain, const char *path, const char * /*to*/) {
  using fn = int (*)(const char *, int);
  const fn f = plain ? libc<fn>("access") : &access;
  return outcome(f(path, R_OK) == 0);
}

int do_unlink(bool plain, const char *path, const char * /*to*/) {
  using fn = int (*)(const char *);
  const fn f = plain ? libc<fn>("unlink") : &unlink;
  return outcome(f(path) == 0);
}

int do_mkdir(bool plain, const char *path, const char * /*to*/) {
  using fn = int (*)(const char *, mode_t);
  const fn f = plain ? libc<fn>("mkdir") : &mkdir;
  return outcome(f(path, 0700) == 0);
}

int do_rmdir(bool plain, const char *path, const char * /*to*/) {
  using fn = int (*)(const char *);
  const fn f = plain ? libc<fn>("rmdir") : &rmdir;
  return outcome(f(path) == 0);
}

int do_rename(bool plain, const char *path, const char *to) {
  using fn = int (*)(const char *, const char *);
  const fn f = plain ? libc<fn>("rename") : &rename;
  return outcome(f(path, to) == 0);
}

int do_opendir(bool plain, const char *path, const char * /*to*/) {
  using open_fn = DIR *(*)(const char *);
  const open_fn f = plain ? libc<open_fn>("opendir") : &opendir;
  DIR *d = f(path);
  const int rc = outcome(d != nullptr);
  if (d != nullptr) {
    while (readdir(d) != nullptr) {
    }
    closedir(d);
  }
  return rc;
}

int do_fopen(bool plain, const char *path, const char * /*to*/) {
  using fn = FILE *(*)(const char *, const char *);
  const fn f = plain ? libc<fn>("fopen") : &fopen;
  FILE *file = f(path, "we");
  const int rc = outcome(file != nullptr);
  if (file != nullptr) {
    fclose(file);
  }
  return rc;
}

int do_mkstemp(bool plain, const char *path, const char * /*to*/) {
  using fn = int (*)(char *);
  const fn f = plain ? libc<fn>("mkstemp") : &mkstemp;
  char name[PATH_MAX];
  snprintf(name, sizeof name, "%sXXXXXX", path);
  const int fd = f(name);
  const int rc = outcome(fd >= 0);
  if (fd >= 0) {
    close(fd);
    unlink(name);
  }
  return rc;
}

// What is in /dev/shm before the call, as the caller names it.
enum class before { nothing, file, directory };

struct heap_case {
  const char *name;
  call_fn call;
  const char *path;  // as the caller spells it
  const char *to;    // the second path, or null
  before there;
  int error;       // what the call fails with; 0: it succeeds
  bool allocates;  // the C library's own call allocates (and frees) its stream
};

// Whether the process runs in the sandbox "app".
bool inside() {
  const char *instance = getenv("SNAP_INSTANCE_NAME");
  return instance != nullptr && strcmp(instance, "app") == 0;
}

void PrintTo(const heap_case &c, std::ostream *os) { *os << c.name; }

// The name the library hands on for `path` in the sandbox "app": the first
// component below /dev/shm gets the sandbox's prefix.
std::string handed_on(const char *path) {
  std::string p = path;
  const std::string dir = "/dev/shm/";
  if (!inside() || p.compare(0, dir.size(), dir) != 0) {
    return p;
  }
  return dir + "snap.app." + p.substr(dir.size());
}

void prepare(const heap_case &c, const std::string &path) {
  unlink(path.c_str());
  rmdir(path.c_str());
  if (c.there == before::file) {
    const int fd =
        libc<int (*)(const char *, int, ...)>("open")(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
  } else if (c.there == before::directory) {
    ASSERT_EQ(libc<int (*)(const char *, mode_t)>("mkdir")(path.c_str(), 0700), 0)
        << strerror(errno);
  }
}

void tidy(const heap_case &c) {
  for (const char *p : {c.path, c.to}) {
    if (p != nullptr) {
      for (const std::string &name : {handed_on(p), std::string(p)}) {
        libc<int (*)(const char *)>("unlink")(name.c_str());
        libc<int (*)(const char *)>("rmdir")(name.c_str());
      }
    }
  }
}

class Heap : public ::testing::TestWithParam<heap_case> {
 protected:
  static void SetUpTestSuite() {
    auto *const ours = reinterpret_cast<void *>(&unlink);
    interposed = ours != reinterpret_cast<void *>(libc<int (*)(const char *)>("unlink"));
  }
  static bool interposed;
};
bool Heap::interposed = false;

TEST_P(Heap, AllocatesWhatTheCLibraryAllocates) {
  ASSERT_TRUE(interposed) << "run with libquollex-files.so in LD_PRELOAD";
  const heap_case &c = GetParam();
  // The environment the set of cases is registered with.
  const std::string set = testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  const bool debug = getenv("QUOLLEX_DEBUG") != nullptr;
  ASSERT_EQ(set, std::string(inside() ? (debug ? "InsideDebug" : "Inside") : "Outside") + "/Heap")
      << "registered with another environment";
  const std::string target = handed_on(c.path);
  const std::string target_to = c.to != nullptr ? handed_on(c.to) : "";

  // The C library alone, on the names the library hands on.
  tidy(c);
  prepare(c, target);
  int plain_error = -1;
  const heap_counts plain = count_during([&] {
    plain_error = c.call(true, target.c_str(), c.to != nullptr ? target_to.c_str() : nullptr);
  });
  EXPECT_EQ(plain_error, c.error) << "the C library: " << strerror(plain_error);
  // The counter sees the C library's own allocations.
  EXPECT_EQ(plain.allocations > 0, c.allocates) << plain.allocations << " allocations";

  // Through the library, on the caller's names; its first call is made
  // before the count (it looks up the next definition).
  tidy(c);
  c.call(false, "/proc/self/quollex-none", "/proc/self/quollex-none-too");
  prepare(c, target);
  int error = -1;
  const heap_counts ours = count_during([&] { error = c.call(false, c.path, c.to); });
  EXPECT_EQ(error, c.error) << strerror(error);
  EXPECT_EQ(ours.allocations, plain.allocations) << "allocations";
  EXPECT_EQ(ours.frees, plain.frees) << "frees";
  tidy(c);
}

const heap_case heap_cases[] = {
    {"open", do_open, "/dev/shm/x", nullptr, before::nothing, 0, false},
    {"open_elsewhere", do_open, "/tmp/quollex-heap-x", nullptr, before::nothing, 0, false},
    {"stat", do_stat, "/dev/shm/x", nullptr, before::file, 0, false},
    {"stat_missing", do_stat, "/dev/shm/x", nullptr, before::nothing, ENOENT, false},
    {"access", do_access, "/dev/shm/x", nullptr, before::file, 0, false},
    {"unlink", do_unlink, "/dev/shm/x", nullptr, before::file, 0, false},
    {"mkdir", do_mkdir, "/dev/shm/d", nullptr, before::nothing, 0, false},
    {"rmdir", do_rmdir, "/dev/shm/d", nullptr, before::directory, 0, false},
    {"rename", do_rename, "/dev/shm/x", "/dev/shm/y", before::file, 0, false},
    {"opendir", do_opendir, "/dev/shm/d", nullptr, before::directory, 0, true},
    {"fopen", do_fopen, "/dev/shm/x", nullptr, before::nothing, 0, true},
    {"mkstemp", do_mkstemp, "/dev/shm/t", nullptr, before::nothing, 0, false},
};

std::string case_name(const ::testing::TestParamInfo<heap_case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Outside, Heap, ::testing::ValuesIn(heap_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Inside, Heap, ::testing::ValuesIn(heap_cases), case_name);
INSTANTIATE_TEST_SUITE_P(InsideDebug, Heap, ::testing::ValuesIn(heap_cases), case_name);

}  // namespace
