// The heap during every interposed shm_open and shm_unlink: the C library's
// own calls allocate nothing, and the library must not either.
//
// This program runs with the shared-memory library preloaded, and its own
// malloc family (below) stands in front of the C library's for the whole
// process, the C library's internal calls included. The library reads the
// environment once, at its first call, so every case runs in a process of
// its own, with its environment set before that call.

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "heap_counter.h"

namespace {

using quollex::test::count_during;
struct road {
  const char *label;
  const char *sandbox;  // null: outside a sandbox
  const char *keep;     // QUOLLEX_SHM_KEEP, or null
  bool debug;
  bool open;  // shm_open, else shm_unlink
  std::string name;
  int oflag;
  bool exists;  // the object exists before the call
  int error;    // what the call fails with; 0: it succeeds
};

void PrintTo(const road &r, std::ostream *os) { *os << r.label; }

class Heap : public ::testing::TestWithParam<road> {
 protected:
  static void SetUpTestSuite() {
    // Patterns are matched byte by byte, in no locale; a multibyte one must
    // not make any difference.
    setlocale(LC_ALL, "C.UTF-8");
    const char *ours = reinterpret_cast<const char *>(dlsym(RTLD_DEFAULT, "shm_open"));
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    interposed = libc != nullptr && ours != dlsym(libc, "shm_open");
  }
  static bool interposed;
};
bool Heap::interposed = false;

TEST_P(Heap, TheCallAllocatesNothing) {
  ASSERT_TRUE(interposed) << "run with libquollex-shared-memory.so in LD_PRELOAD";
  const road &r = GetParam();
  unsetenv("SNAP_NAME");
  unsetenv("SNAP_INSTANCE_NAME");
  unsetenv("QUOLLEX_SHM_KEEP");
  unsetenv("QUOLLEX_DEBUG");
  if (r.sandbox != nullptr) {
    setenv("SNAP_INSTANCE_NAME", r.sandbox, 1);
  }
  if (r.keep != nullptr) {
    setenv("QUOLLEX_SHM_KEEP", r.keep, 1);
  }
  if (r.debug) {
    setenv("QUOLLEX_DEBUG", "1", 1);
  }
  if (r.exists) {
    const int fd = shm_open(r.name.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
  }

  int rc = 0;
  int error = 0;
  const auto counts = count_during([&] {
    errno = 0;
    rc = r.open ? shm_open(r.name.c_str(), r.oflag, 0600) : shm_unlink(r.name.c_str());
    error = errno;
  });
  if (r.error == 0) {
    EXPECT_GE(rc, 0) << strerror(error);
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, r.error) << strerror(error);
  }
  EXPECT_EQ(counts.allocations, 0) << "allocations";
  EXPECT_EQ(counts.frees, 0) << "frees";
  if (r.open && rc >= 0) {
    close(rc);
  }
  shm_unlink(r.name.c_str());
}

const std::string long_name = "/" + std::string(300, 'n');

INSTANTIATE_TEST_SUITE_P(
    Roads, Heap,
    ::testing::Values(
        road{"open outside", nullptr, nullptr, false, true, "/a", O_CREAT | O_RDWR, false, 0},
        road{"unlink outside", nullptr, nullptr, false, false, "/a", 0, true, 0},
        road{"create inside", "app", nullptr, false, true, "/a", O_CREAT | O_EXCL | O_RDWR, false,
             0},
        road{"open existing inside", "app", nullptr, false, true, "/a", O_RDWR, true, 0},
        road{"open missing inside", "app", nullptr, false, true, "/a", O_RDWR, false, ENOENT},
        road{"unlink inside", "app", nullptr, false, false, "/a", 0, true, 0},
        road{"kept name", "app", "x*:\xc3\xa9t\xc3\xa9_*", false, true, "/\xc3\xa9t\xc3\xa9_1",
             O_CREAT | O_RDWR, false, 0},
        road{"not kept", "app", "x*:[[:alpha:]]\xc3\xa9*", false, true, "/b", O_CREAT | O_RDWR,
             false, 0},
        road{"refused name", "app", nullptr, false, true, "/a/b", O_RDWR, false, EINVAL},
        road{"name too long", "app", nullptr, false, false, long_name, 0, false, ENAMETOOLONG},
        road{"debug lines inside", "app", nullptr, true, true, "/a", O_CREAT | O_RDWR, false, 0},
        road{"debug lines outside", nullptr, nullptr, true, false, "/a", 0, true, 0}),
    [](const auto &info) {
      std::string name = info.param.label;
      for (char &ch : name) {
        ch = ch == ' ' ? '_' : ch;
      }
      return name;
    });

// The counter sees what the process allocates.
TEST(HeapCounter, SeesAnAllocation) {
  const auto counts = count_during([] { free(strdup("x")); });
  EXPECT_EQ(counts.allocations, 1);
  EXPECT_EQ(counts.frees, 1);
}

}  // namespace
