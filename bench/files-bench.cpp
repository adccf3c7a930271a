// The cost of the files library on the calls every program makes all the
// time: open + close and stat of a path outside /dev/shm, side by side with
// the C library's own definitions, in one process.
//
// Run with libquollex-files.so preloaded: then open, close and stat as the
// process sees them are the library's, while the C library's are fetched
// from its handle. Every road is registered twice, "<road>/libc" and
// "<road>/quollex"; run-files-bench.sh turns the medians into ratios. The
// process runs inside a sandbox (SNAP_NAME set), where the library maps
// /dev/shm paths: what it costs elsewhere is the test that tells them apart.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using open_fn = int (*)(const char *, int, ...);
using stat_fn = int (*)(const char *, struct stat *);

struct definitions {
  open_fn open = nullptr;
  stat_fn stat = nullptr;
};

definitions ours;
definitions libc;
std::string outside_path;  // a file outside /dev/shm
std::string device_path = "/dev/null";
std::string shm_path = "/dev/shm/quollex-bench-file";  // mapped by ours, not by libc

const char *find_definitions() {
  void *handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return "cannot find the C library";
  }
  libc.open = reinterpret_cast<open_fn>(dlsym(handle, "open"));
  libc.stat = reinterpret_cast<stat_fn>(dlsym(handle, "stat"));
  ours.open = reinterpret_cast<open_fn>(dlsym(RTLD_DEFAULT, "open"));
  ours.stat = reinterpret_cast<stat_fn>(dlsym(RTLD_DEFAULT, "stat"));
  if (libc.open == nullptr || libc.stat == nullptr || ours.open == nullptr ||
      ours.stat == nullptr) {
    return "cannot find open and stat";
  }
  if (ours.open == libc.open || ours.stat == libc.stat) {
    return "open and stat are the C library's: run with libquollex-files.so in LD_PRELOAD";
  }
  return nullptr;
}

void open_close(benchmark::State &state, const definitions *d, const std::string *path) {
  while (state.KeepRunning()) {
    const int fd = d->open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    close(fd);
  }
}

void stat_path(benchmark::State &state, const definitions *d, const std::string *path) {
  struct stat st {};
  while (state.KeepRunning()) {
    if (d->stat(path->c_str(), &st) != 0) {
      state.SkipWithError("stat failed");
      break;
    }
    benchmark::DoNotOptimize(st);
  }
}

void stat_device(benchmark::State &state, const definitions *d, const std::string *path) {
  stat_path(state, d, path);
}

void stat_shm(benchmark::State &state, const definitions *d, const std::string *path) {
  stat_path(state, d, path);
}

// The file the C library is handed for `shm_path` by ours, for its side.
std::string mapped_shm_path() { return "/dev/shm/snap.quollex-bench.quollex-bench-file"; }
std::string libc_shm_path;

}  // namespace

// Outside /dev/shm: the goal is the C library's own time.
BENCHMARK_CAPTURE(open_close, libc, &libc, &outside_path);
BENCHMARK_CAPTURE(open_close, quollex, &ours, &outside_path);
BENCHMARK_CAPTURE(stat_path, libc, &libc, &outside_path);
BENCHMARK_CAPTURE(stat_path, quollex, &ours, &outside_path);
// A path under /dev but not /dev/shm: looked at further, never mapped.
BENCHMARK_CAPTURE(stat_device, libc, &libc, &device_path);
BENCHMARK_CAPTURE(stat_device, quollex, &ours, &device_path);
// A path in /dev/shm inside the sandbox: the mapping's own cost (the C
// library is handed the mapped path).
BENCHMARK_CAPTURE(stat_shm, libc, &libc, &libc_shm_path);
BENCHMARK_CAPTURE(stat_shm, quollex, &ours, &shm_path);

int main(int argc, char **argv) {
  if (const char *problem = find_definitions()) {
    fprintf(stderr, "files-bench: %s\n", problem);
    return 1;
  }
  setenv("SNAP_NAME", "quollex-bench", 1);
  char tmpl[] = "/tmp/quollex-files-bench.XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) {
    perror("files-bench: mkstemp");
    return 1;
  }
  close(fd);
  outside_path = tmpl;
  libc_shm_path = mapped_shm_path();
  const int shm_fd = libc.open(libc_shm_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (shm_fd < 0) {
    perror("files-bench: cannot make the file in /dev/shm");
    unlink(tmpl);
    return 1;
  }
  close(shm_fd);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(tmpl);
  unlink(libc_shm_path.c_str());
  return 0;
}
