// The cost of the interposed shm_open and shm_unlink, side by side with the
// C library's own definitions, in one process.
//
// Run with libquollex-shared-memory.so preloaded: then shm_open and
// shm_unlink as the process sees them are ours, while the C library's are
// fetched from its handle. Every road is registered twice, "<road>/libc" and
// "<road>/quollex"; the C library's side is handed the name ours would hand
// it, so both sides open or remove the same object. run-shm-bench.sh turns
// the medians into ratios.
//
// Each road runs in an environment of 40 variables (bench_environment.h):
// a snap's inside the sandbox, a desktop session's outside it.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bench_environment.h"

namespace {

using shm_open_fn = int (*)(const char *, int, mode_t);
using shm_unlink_fn = int (*)(const char *);

struct definitions {
  shm_open_fn open = nullptr;
  shm_unlink_fn unlink = nullptr;
};

definitions ours;
definitions libc;
std::string preload;  // LD_PRELOAD as the process got it; kept in every environment

enum class place { outside, inside };

void enter(place where) {
  if (where == place::inside) {
    quollex::bench::set_environment(quollex::bench::snap_environment, preload);
  } else {
    quollex::bench::set_environment(quollex::bench::desktop_environment, preload);
  }
}

// The name the C library sees for the application's `name` in `where`.
std::string mapped(place where, const char *name) {
  if (where == place::outside) {
    return name;
  }
  return std::string("/snap.") + quollex::bench::bench_sandbox + "." + (name + 1);
}

struct side {
  const definitions *defs;
  bool maps;  // ours maps the name itself; the C library must be given the mapped one
};

const side libc_side{&libc, false};
const side our_side{&ours, true};

std::string name_for(const side &s, place where, const char *name) {
  return s.maps ? name : mapped(where, name);
}

constexpr const char held_name[] = "/quollex-held";
constexpr const char unlink_name[] = "/quollex-unlink";

// shm_open of an existing object and close of its descriptor: how a second
// process attaches to what the first made.
void open_existing(benchmark::State &state, const side &s, place where) {
  enter(where);
  const std::string target = mapped(where, held_name);
  const int made = libc.open(target.c_str(), O_CREAT | O_RDWR, 0600);
  if (made < 0 || ftruncate(made, 4096) != 0) {
    state.SkipWithError("cannot create the object to open");
    return;
  }
  close(made);
  const std::string name = name_for(s, where, held_name);
  const shm_open_fn open_shm = s.defs->open;
  close(open_shm(name.c_str(), O_RDWR, 0));  // resolves the next definition on our side
  while (state.KeepRunning()) {
    const int fd = open_shm(name.c_str(), O_RDWR, 0);
    if (fd < 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    close(fd);
  }
}

// shm_unlink of an existing object, made afresh with the C library's
// shm_open before each call, outside the measured time.
void unlink_existing(benchmark::State &state, const side &s, place where) {
  enter(where);
  const std::string target = mapped(where, unlink_name);
  const std::string name = name_for(s, where, unlink_name);
  const shm_unlink_fn unlink_shm = s.defs->unlink;
  unlink_shm(name.c_str());  // resolves the next definition on our side
  while (state.KeepRunning()) {
    const int fd = libc.open(target.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    close(fd);
    const auto start = std::chrono::steady_clock::now();
    const int rc = unlink_shm(name.c_str());
    const auto stop = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError(strerror(errno));
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

void pass_through_open(benchmark::State &state, const side *s) {
  open_existing(state, *s, place::outside);
}
void open_inside(benchmark::State &state, const side *s) {
  open_existing(state, *s, place::inside);
}
void pass_through_unlink(benchmark::State &state, const side *s) {
  unlink_existing(state, *s, place::outside);
}
void unlink_inside(benchmark::State &state, const side *s) {
  unlink_existing(state, *s, place::inside);
}

BENCHMARK_CAPTURE(pass_through_open, libc, &libc_side);
BENCHMARK_CAPTURE(pass_through_open, quollex, &our_side);
BENCHMARK_CAPTURE(open_inside, libc, &libc_side);
BENCHMARK_CAPTURE(open_inside, quollex, &our_side);
BENCHMARK_CAPTURE(pass_through_unlink, libc, &libc_side)->UseManualTime();
BENCHMARK_CAPTURE(pass_through_unlink, quollex, &our_side)->UseManualTime();
BENCHMARK_CAPTURE(unlink_inside, libc, &libc_side)->UseManualTime();
BENCHMARK_CAPTURE(unlink_inside, quollex, &our_side)->UseManualTime();

// Fills both sets of definitions; null, or what is wrong.
const char *find_definitions() {
  void *handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return "cannot find the C library";
  }
  libc.open = reinterpret_cast<shm_open_fn>(dlsym(handle, "shm_open"));
  libc.unlink = reinterpret_cast<shm_unlink_fn>(dlsym(handle, "shm_unlink"));
  ours.open = reinterpret_cast<shm_open_fn>(dlsym(RTLD_DEFAULT, "shm_open"));
  ours.unlink = reinterpret_cast<shm_unlink_fn>(dlsym(RTLD_DEFAULT, "shm_unlink"));
  if (libc.open == nullptr || libc.unlink == nullptr || ours.open == nullptr ||
      ours.unlink == nullptr) {
    return "cannot find shm_open and shm_unlink";
  }
  if (ours.open == libc.open || ours.unlink == libc.unlink) {
    return "shm_open and shm_unlink are the C library's: run with "
           "libquollex-shared-memory.so in LD_PRELOAD";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *problem = find_definitions()) {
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
