// The heap during every interposed call: the library must add no allocation
// to those the C library's own call makes.
//
// This program runs with the library preloaded, and its own malloc family
// (below) stands in front of the C library's for the whole process, the C
// library's internal calls included. Each road is taken twice: once through
// the interposed definition, once through the C library's own definition
// (fetched from its handle) given the name ours hands on, each time from the
// same state of /dev/shm, and the two counts must be equal.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "heap_counter.h"
#include "side_by_side.h"

namespace {

using quollex::test::count_during;
using quollex::test::definitions;
using quollex::test::heap_counts;
using quollex::test::place;

definitions ours;
definitions libc;

constexpr const char sandbox[] = "quollex-alloc";

enum class call { open, unlink };
enum class before {
  missing,  // no semaphore of that name
  file,     // its file exists, not mapped in this process
  mapped,   // its file exists and this process holds it open
};

struct road {
  const char *label;
  place where;
  call what;
  std::string name;
  int oflag;
  unsigned int value;
  before state;
  int error;            // what our call fails with; 0: it succeeds
  bool libc_allocates;  // the C library's own call allocates (so the counter must see it)
};

void PrintTo(const road &r, std::ostream *os) { *os << r.label; }

// The name the C library gets for the application's `name`.
std::string handed_on(place where, const std::string &name) {
  return quollex::test::mapped_name(sandbox, where, name);
}

std::string file_of(place where, const std::string &name) {
  return quollex::test::semaphore_file(handed_on(where, name));
}

bool links_denied() { return quollex::test::links_denied("/dev/shm/alloc-link-probe"); }

// A semaphore's file as another process would have left it.
void make_file(const std::string &path) {
  sem_t image;
  memset(&image, 0, sizeof image);
  sem_init(&image, 1, 1);
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, &image, sizeof image), static_cast<ssize_t>(sizeof image));
  close(fd);
}

struct outcome {
  heap_counts heap;
  int error = 0;  // 0 when the call succeeded
};

// Takes the road once through `defs`, from `state`, handing it `name` and
// `oflag`, and puts /dev/shm back as it was found.
outcome take(const road &r, const definitions &defs, const std::string &name, int oflag,
             before state) {
  const std::string path = file_of(r.where, r.name);
  sem_t *held = SEM_FAILED;
  if (state != before::missing) {
    make_file(path);
  }
  if (state == before::mapped) {
    held = libc.open(handed_on(r.where, r.name).c_str(), 0);
    EXPECT_NE(held, SEM_FAILED) << strerror(errno);
  }

  outcome o;
  sem_t *sem = SEM_FAILED;
  int rc = 0;
  o.heap = count_during([&] {
    if (r.what == call::open) {
      sem = (oflag & O_CREAT) != 0 ? defs.open(name.c_str(), oflag, 0600, r.value)
                                   : defs.open(name.c_str(), oflag);
      rc = sem == SEM_FAILED ? -1 : 0;
    } else {
      rc = defs.unlink(name.c_str());
    }
    o.error = rc == 0 ? 0 : errno;
  });

  if (sem != SEM_FAILED) {
    sem_close(sem);
  }
  if (held != SEM_FAILED) {
    sem_close(held);
  }
  unlink(path.c_str());
  return o;
}

void enter(place where, bool debug) {
  if (where == place::inside) {
    setenv("SNAP_NAME", sandbox, 1);
    setenv("SNAP_INSTANCE_NAME", sandbox, 1);
  } else {
    unsetenv("SNAP_NAME");
    unsetenv("SNAP_INSTANCE_NAME");
  }
  if (debug) {
    setenv("QUOLLEX_DEBUG", "1", 1);
  } else {
    unsetenv("QUOLLEX_DEBUG");
  }
}

// Standard error goes to /dev/null while it lives: the diagnostics are
// written, but not into the test's output.
class quiet_stderr {
 public:
  quiet_stderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~quiet_stderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  quiet_stderr(const quiet_stderr &) = delete;
  quiet_stderr &operator=(const quiet_stderr &) = delete;

 private:
  int saved_;
};

const std::string long_name = "/" + std::string(240, 'n');

std::vector<road> roads() {
  using p = place;
  using c = call;
  using b = before;
  const std::string n = "/alloc-sem";
  const unsigned int too_large = static_cast<unsigned int>(SEM_VALUE_MAX) + 1U;
  return {
      // label, where, call, name, oflag, value, state before, our error, libc allocates
      {"pass_through_open", p::outside, c::open, n, 0, 0, b::file, 0, true},
      {"pass_through_create", p::outside, c::open, n, O_CREAT, 1, b::missing, 0, true},
      {"pass_through_unlink", p::outside, c::unlink, n, 0, 0, b::file, 0, false},
      {"open_inside", p::inside, c::open, n, 0, 0, b::file, 0, true},
      {"open_inside_already_mapped", p::inside, c::open, n, 0, 0, b::mapped, 0, false},
      {"open_inside_missing", p::inside, c::open, n, 0, 0, b::missing, ENOENT, false},
      {"open_inside_name_too_long", p::inside, c::open, long_name, 0, 0, b::missing, ENAMETOOLONG,
       false},
      {"open_inside_slash_in_name", p::inside, c::open, "/a/b", 0, 0, b::missing, EINVAL, false},
      {"create_inside", p::inside, c::open, n, O_CREAT, 1, b::missing, 0, true},
      {"create_inside_existing", p::inside, c::open, n, O_CREAT, 1, b::file, 0, true},
      {"create_inside_existing_mapped", p::inside, c::open, n, O_CREAT, 1, b::mapped, 0, false},
      {"create_inside_exclusive_existing", p::inside, c::open, n, O_CREAT | O_EXCL, 1, b::file,
       EEXIST, false},
      {"create_inside_value_too_large", p::inside, c::open, n, O_CREAT, too_large, b::missing,
       EINVAL, false},
      {"unlink_inside", p::inside, c::unlink, n, 0, 0, b::file, 0, false},
      {"unlink_inside_missing", p::inside, c::unlink, n, 0, 0, b::missing, ENOENT, false},
  };
}

class Heap : public testing::TestWithParam<std::tuple<road, bool>> {
 public:
  static void SetUpTestSuite() {
    const char *problem = quollex::test::find_definitions(ours, libc);
    ASSERT_EQ(problem, nullptr) << problem;
    // The first calls find the next definitions (dlsym may allocate there).
    ours.open("/alloc-first-call", 0);
    ours.unlink("/alloc-first-call");
  }
};

TEST_P(Heap, TheLibraryAddsNoAllocationToTheCLibrarysCall) {
  const road &r = std::get<0>(GetParam());
  const bool debug = std::get<1>(GetParam());
  ASSERT_NE(ours.open, libc.open);
  enter(r.where, debug);

  // Where hard links are denied, the C library cannot create a semaphore at
  // all; our create ends in its open of the file we made, which is therefore
  // the call to measure against.
  int libc_oflag = r.oflag;
  before libc_state = r.state;
  if ((r.oflag & O_CREAT) != 0 && r.state == before::missing && r.error == 0 && links_denied()) {
    libc_oflag &= ~O_CREAT;
    libc_state = before::file;
  }

  outcome mine;
  outcome theirs;
  {
    const quiet_stderr quiet;
    mine = take(r, ours, r.name, r.oflag, r.state);
    theirs = take(r, libc, handed_on(r.where, r.name), libc_oflag, libc_state);
  }

  EXPECT_EQ(mine.error, r.error) << strerror(mine.error);
  EXPECT_EQ(mine.heap.allocations, theirs.heap.allocations);
  EXPECT_EQ(mine.heap.bytes, theirs.heap.bytes);
  EXPECT_EQ(mine.heap.frees, theirs.heap.frees);
  if (r.libc_allocates) {
    // Else the counter missed the C library's own allocations, and equal
    // counts would prove nothing.
    EXPECT_GT(theirs.heap.allocations, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, Heap, testing::Combine(testing::ValuesIn(roads()), testing::Bool()),
                         [](const testing::TestParamInfo<Heap::ParamType> &info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_debug" : "_quiet");
                         });

}  // namespace
