// The cost of the interposed sem_open and sem_unlink, side by side with the C
// library's own definitions, in one process.
//
// Run with libquollex-semaphores.so preloaded: then sem_open and sem_unlink as
// the process sees them are ours, while the C library's are fetched from its
// handle. Every road is registered twice, "<road>/libc" and "<road>/quollex";
// the C library's side is handed the name ours would hand it, so both sides
// open, create or remove the same file. run-bench.sh turns the medians into
// ratios.
//
// Every interposed call reads the environment, so each road runs in a
// realistic one of 40 variables, set with setenv when the road starts: a
// snap's for the roads inside the sandbox, a desktop session's outside it.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bench_environment.h"
#include "side_by_side.h"

namespace {

using quollex::test::definitions;
using quollex::test::place;
using quollex::test::sem_open_fn;
using quollex::test::sem_unlink_fn;

definitions ours;
definitions libc;
std::string preload;  // LD_PRELOAD as the process got it; kept in every environment

using quollex::bench::desktop_environment;
using quollex::bench::snap_environment;
constexpr const char *sandbox = quollex::bench::bench_sandbox;
constexpr const char shm_dir[] = "/dev/shm";

void enter(place where) {
  if (where == place::inside) {
    quollex::bench::set_environment(snap_environment, preload);
  } else {
    quollex::bench::set_environment(desktop_environment, preload);
  }
}

// The name the C library sees for the application's `name` in `where`.
std::string mapped(place where, const char *name) {
  return quollex::test::mapped_name(sandbox, where, name);
}

// One side of a comparison: whose definitions, and whether they map the name
// themselves (ours) or must be given the mapped one (the C library's).
struct side {
  const definitions *defs;
  bool maps;
};

const side libc_side{&libc, false};
const side our_side{&ours, true};

std::string name_for(const side &s, place where, const char *name) {
  return s.maps ? name : mapped(where, name);
}

bool links_denied() {
  return quollex::test::links_denied(std::string(shm_dir) + "/quollex-bench-link-probe");
}

constexpr const char held_name[] = "/quollex-held";
constexpr const char cycle_name[] = "/quollex-cycle";
constexpr const char unlink_name[] = "/quollex-unlink";

// Opening a semaphore the process already has mapped is the common case of
// "open an existing semaphore"; `oflag` is 0, or O_CREAT for a program that
// always asks for its semaphore to be created and mostly finds it there.
// "open an existing semaphore", and it leaves the C library's sem_close nothing
// but a count to drop: the time is the open's. The held reference is never
// closed.
void open_existing(benchmark::State &state, const side &s, place where, int oflag = 0) {
  enter(where);
  static sem_t *held[2] = {SEM_FAILED, SEM_FAILED};
  sem_t *&h = held[static_cast<int>(where)];
  const std::string target = mapped(where, held_name);
  if (h == SEM_FAILED) {
    h = libc.open(target.c_str(), O_CREAT, 0600, 0);
    if (h == SEM_FAILED) {
      state.SkipWithError("cannot create the semaphore to open");
      return;
    }
  }
  const std::string name = name_for(s, where, held_name);
  const sem_open_fn open_sem = s.defs->open;
  sem_close(open_sem(name.c_str(), oflag, 0600, 1));  // resolves the next definition on our side
  while (state.KeepRunning()) {
    sem_t *sem = open_sem(name.c_str(), oflag, 0600, 1);
    if (sem == SEM_FAILED) {
      state.SkipWithError(strerror(errno));
      break;
    }
    sem_close(sem);
  }
}

// sem_open with O_CREAT of a new semaphore, sem_close, sem_unlink: the whole
// life of a semaphore. `rename_road` says whether hard links are denied here.
void create_cycle(benchmark::State &state, const side &s, bool rename_road) {
  enter(place::inside);
  if (links_denied() != rename_road) {
    state.SkipWithError(rename_road ? "hard links are allowed here: run under testbox --deny "
                                      "link=EPERM --deny linkat=EPERM"
                                    : "hard links are denied here");
    return;
  }
  // The rename road reports the denial on standard error on every call; it
  // is written, to /dev/null, as part of the call.
  const int saved_stderr = rename_road ? dup(STDERR_FILENO) : -1;
  if (rename_road) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  const std::string name = name_for(s, place::inside, cycle_name);
  const sem_open_fn open_sem = s.defs->open;
  const sem_unlink_fn unlink_sem = s.defs->unlink;
  while (state.KeepRunning()) {
    sem_t *sem = open_sem(name.c_str(), O_CREAT, 0600, 1);
    if (sem == SEM_FAILED) {
      state.SkipWithError(strerror(errno));
      break;
    }
    sem_close(sem);
    if (unlink_sem(name.c_str()) != 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
  }
  if (saved_stderr >= 0) {
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
  }
}

// sem_unlink of an existing semaphore. Its file is made afresh with a plain
// open before each call, outside the measured time.
void unlink_existing(benchmark::State &state, const side &s, place where) {
  enter(where);
  const std::string target = mapped(where, unlink_name);
  const std::string file = quollex::test::semaphore_file(target);
  const std::string name = name_for(s, where, unlink_name);
  const sem_unlink_fn unlink_sem = s.defs->unlink;
  unlink_sem(name.c_str());  // resolves the next definition on our side
  while (state.KeepRunning()) {
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    close(fd);
    const auto start = std::chrono::steady_clock::now();
    const int rc = unlink_sem(name.c_str());
    const auto stop = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

// The stack one sem_open(O_CREAT) of a new semaphore uses inside the
// sandbox, measured by painting: a thread runs on a stack filled with a
// pattern, and the deepest byte it changed tells how much it used. An empty
// thread's use (the thread block the C library keeps at the top of the stack,
// its start routine) is taken off. Reported as the counter stack_bytes.
constexpr size_t painted_size = size_t{256} * 1024;
constexpr unsigned char paint = 0xa5;

struct stack_job {
  const side *s;
  bool create;
};

void *stack_job_thread(void *arg) {
  const auto *job = static_cast<const stack_job *>(arg);
  if (job->create) {
    const std::string name = name_for(*job->s, place::inside, cycle_name);
    sem_t *sem = job->s->defs->open(name.c_str(), O_CREAT, 0600, 1);
    if (sem != SEM_FAILED) {
      sem_close(sem);
      job->s->defs->unlink(name.c_str());
    }
  }
  return nullptr;
}

// Bytes of a painted stack that a thread running `job` changed, or 0.
size_t painted_use(const stack_job &job) {
  void *base =
      mmap(nullptr, painted_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    return 0;
  }
  memset(base, paint, painted_size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, base, painted_size);
  pthread_t thread;
  size_t used = 0;
  if (pthread_create(&thread, &attr, stack_job_thread, const_cast<stack_job *>(&job)) == 0) {
    pthread_join(thread, nullptr);
    const auto *bytes = static_cast<const unsigned char *>(base);
    size_t untouched = 0;
    while (untouched < painted_size && bytes[untouched] == paint) {
      ++untouched;
    }
    used = painted_size - untouched;
  }
  pthread_attr_destroy(&attr);
  munmap(base, painted_size);
  return used;
}

void create_stack(benchmark::State &state, const side *s) {
  enter(place::inside);
  const bool debug = state.range(0) != 0;
  if (debug) {
    setenv("QUOLLEX_DEBUG", "", 1);
  }
  // The debug lines go nowhere, as part of the call.
  const int saved_stderr = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDERR_FILENO);
  close(null);
  // Once before, so that the first call's lookups are not counted.
  painted_use({s, true});
  size_t used = 0;
  while (state.KeepRunning()) {
    const size_t with = painted_use({s, true});
    const size_t without = painted_use({s, false});
    used = with > without ? with - without : 0;
  }
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  unsetenv("QUOLLEX_DEBUG");
  state.counters["stack_bytes"] = static_cast<double>(used);
}

// The roads, each registered for both sides as "<road>/libc" and "<road>/quollex".

void pass_through_open(benchmark::State &state, const side *s) {
  open_existing(state, *s, place::outside);
}
void open_inside(benchmark::State &state, const side *s) {
  open_existing(state, *s, place::inside);
}
void open_inside_with_create(benchmark::State &state, const side *s) {
  open_existing(state, *s, place::inside, O_CREAT);
}
void create_cycle_link(benchmark::State &state, const side *s) { create_cycle(state, *s, false); }
void create_cycle_rename(benchmark::State &state, const side *s) { create_cycle(state, *s, true); }
void unlink_inside(benchmark::State &state, const side *s) {
  unlink_existing(state, *s, place::inside);
}
void pass_through_unlink(benchmark::State &state, const side *s) {
  unlink_existing(state, *s, place::outside);
}

BENCHMARK_CAPTURE(pass_through_open, libc, &libc_side);
BENCHMARK_CAPTURE(pass_through_open, quollex, &our_side);
BENCHMARK_CAPTURE(open_inside, libc, &libc_side);
BENCHMARK_CAPTURE(open_inside, quollex, &our_side);
BENCHMARK_CAPTURE(open_inside_with_create, libc, &libc_side);
BENCHMARK_CAPTURE(open_inside_with_create, quollex, &our_side);
BENCHMARK_CAPTURE(create_cycle_link, libc, &libc_side);
BENCHMARK_CAPTURE(create_cycle_link, quollex, &our_side);
// The C library cannot create a semaphore where hard links are denied: this
// road has our side only, and run-bench.sh sets it against the C library's
// create_cycle_link under a seccomp filter of the same size.
BENCHMARK_CAPTURE(create_cycle_rename, quollex, &our_side);
BENCHMARK_CAPTURE(unlink_inside, libc, &libc_side)->UseManualTime();
BENCHMARK_CAPTURE(unlink_inside, quollex, &our_side)->UseManualTime();
BENCHMARK_CAPTURE(pass_through_unlink, libc, &libc_side)->UseManualTime();
BENCHMARK_CAPTURE(pass_through_unlink, quollex, &our_side)->UseManualTime();
// Not a time: run alone by run-bench.sh (its "stack" run), debug off and on.
BENCHMARK_CAPTURE(create_stack, libc, &libc_side)->Arg(0)->Iterations(1);
BENCHMARK_CAPTURE(create_stack, quollex, &our_side)->Arg(0)->Arg(1)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  if (const char *problem = quollex::test::find_definitions(ours, libc)) {
    fprintf(stderr, "%s\n", problem);
    return 1;
  }
  if (const char *p = getenv("LD_PRELOAD")) {
    preload = p;
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
