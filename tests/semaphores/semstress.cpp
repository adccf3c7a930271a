// semstress: many processes, each with several threads, hammer a small set of
// shared semaphore names for a bounded time with the library preloaded, and
// check what every call answers against what the situation explains.
//
//   semstress [--processes N] [--threads N] [--seconds S] [--label TEXT]
//
// Run it with a sandbox name (SNAP_NAME or SNAP_INSTANCE_NAME) in a private
// /dev/shm; with link and linkat denied it takes the rename road. Three kinds
// of names:
//
//   /stress.x<i>  only ever created with O_CREAT|O_EXCL, and removed only by
//                 the creator that won: a win while another winner still
//                 holds the name is a second winner in one generation, and
//                 the winner's own sem_unlink must never find the name gone.
//                 The winner's semaphore must carry the value it asked for.
//   /stress.b<i>  created with plain O_CREAT (never ENOENT, never EEXIST),
//                 opened without it (ENOENT explained), removed by anybody
//                 (ENOENT explained); every user posts, then waits, which
//                 can never block for good while the counts add up.
//   /stress.e<n>  one name per tenth of a second, that every thread creates
//                 with O_CREAT and value 1 as its tenth comes, all at once,
//                 and uses as a lock. Removed only at the end. Two files
//                 under one name would let two holders in at once; at the
//                 end each must be back at 1.
//
// The library's rename-road message on standard error is counted, not shown.
// At the end no temporary file (snap.<sandbox>.stress...XXXXXX) may be left,
// and nothing of the run may remain in /dev/shm. Exit status 0 when nothing
// unexplained happened, 1 otherwise.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_shm.h"

namespace {

constexpr int exclusive_names = 4;
constexpr int churn_names = 4;
constexpr int max_epochs = 4096;
constexpr int epoch_ms = 100;
constexpr int wait_limit_s = 20;  // a wait this long means a lost post

enum op {
  op_excl,
  op_excl_won,
  op_excl_exists,
  op_create,
  op_open,
  op_open_missing,
  op_unlink,
  op_unlink_missing,
  op_post,
  op_wait,
  op_lock,
  op_count
};
const char *const op_names[op_count] = {"O_CREAT|O_EXCL", "won",    "EEXIST", "O_CREAT",
                                        "open",           "ENOENT", "unlink", "ENOENT",
                                        "post",           "wait",   "locked"};

enum fault {
  unexplained_error,
  second_winner,
  wrong_initial_value,
  exclusion_broken,
  wait_timed_out,
  wrong_final_value,
  temporary_left,
  name_left,
  fault_count
};
const char *const fault_names[fault_count] = {
    "unexplained errors",   "second winners in a generation",
    "wrong initial values", "locks held twice",
    "waits timed out",      "wrong final values",
    "temporary files left", "names left"};

struct shared_state {
  std::atomic<unsigned long> ops[op_count];
  std::atomic<unsigned long> faults[fault_count];
  std::atomic<int> owner[exclusive_names];  // thread token of the current winner, or 0
  std::atomic<int> holders[max_epochs];     // threads inside each epoch's lock
  std::atomic<unsigned char> used[max_epochs];
  std::atomic<int> reports;
};

shared_state *state = nullptr;
int report_fd = STDERR_FILENO;
timespec start_time;
double run_seconds = 3;

void count(op o) { state->ops[o].fetch_add(1, std::memory_order_relaxed); }

void flag(fault f, const char *what, const std::string &name, int error) {
  state->faults[f].fetch_add(1, std::memory_order_relaxed);
  if (state->reports.fetch_add(1) < 20) {
    dprintf(report_fd, "semstress: %s: %s on %s (%s), pid %d\n", fault_names[f], what, name.c_str(),
            error != 0 ? strerrorname_np(error) : "-", getpid());
  }
}

double elapsed() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start_time.tv_sec) +
         static_cast<double>(now.tv_nsec - start_time.tv_nsec) / 1e9;
}

bool timed_wait(sem_t *sem) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += wait_limit_s;
  while (sem_timedwait(sem, &deadline) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string exclusive_name(int i) { return "/stress.x" + std::to_string(i); }
std::string churn_name(int i) { return "/stress.b" + std::to_string(i); }
std::string epoch_name(int e) { return "/stress.e" + std::to_string(e); }

void exclusive_round(std::mt19937 &rng, int token) {
  const int i = static_cast<int>(rng() % exclusive_names);
  const std::string name = exclusive_name(i);
  const unsigned value = rng() % 4;
  count(op_excl);
  sem_t *sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, value);
  if (sem == SEM_FAILED) {
    if (errno == EEXIST) {
      count(op_excl_exists);
    } else {
      flag(unexplained_error, "sem_open O_CREAT|O_EXCL", name, errno);
    }
    return;
  }
  count(op_excl_won);
  const int previous = state->owner[i].exchange(token);
  if (previous != 0) {
    flag(second_winner, "O_EXCL won while another winner held the name", name, 0);
  }
  int got = -1;
  if (sem_getvalue(sem, &got) != 0 || got != static_cast<int>(value)) {
    flag(wrong_initial_value, "fresh semaphore", name, 0);
  }
  for (unsigned k = rng() % 3; k > 0; --k) {
    count(op_post);
    sem_post(sem);
    count(op_wait);
    if (!timed_wait(sem)) {
      flag(wait_timed_out, "sem_wait after own post", name, errno);
    }
  }
  sem_close(sem);
  // Give the name up before removing it: from here on a new winner is
  // legitimate, and until the name is gone every O_EXCL must see EEXIST.
  int expected = token;
  state->owner[i].compare_exchange_strong(expected, 0);
  count(op_unlink);
  if (sem_unlink(name.c_str()) != 0) {
    flag(unexplained_error, "winner's sem_unlink", name, errno);
  }
}

void exclusive_peek(std::mt19937 &rng) {
  const std::string name = exclusive_name(static_cast<int>(rng() % exclusive_names));
  count(op_open);
  sem_t *sem = sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) {
    if (errno == ENOENT) {
      count(op_open_missing);
    } else {
      flag(unexplained_error, "sem_open", name, errno);
    }
    return;
  }
  sem_close(sem);
}

void churn_round(std::mt19937 &rng) {
  const std::string name = churn_name(static_cast<int>(rng() % churn_names));
  const unsigned pick = rng() % 3;
  if (pick == 2) {
    count(op_unlink);
    if (sem_unlink(name.c_str()) != 0) {
      if (errno == ENOENT) {
        count(op_unlink_missing);
      } else {
        flag(unexplained_error, "sem_unlink", name, errno);
      }
    }
    return;
  }
  const bool create = pick == 0;
  count(create ? op_create : op_open);
  sem_t *sem = create ? sem_open(name.c_str(), O_CREAT, 0600, 0) : sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) {
    if (!create && errno == ENOENT) {
      count(op_open_missing);
    } else {
      flag(unexplained_error, create ? "sem_open O_CREAT" : "sem_open", name, errno);
    }
    return;
  }
  count(op_post);
  sem_post(sem);
  count(op_wait);
  if (!timed_wait(sem)) {
    flag(wait_timed_out, "sem_wait after own post", name, errno);
  }
  sem_close(sem);
}

void epoch_round(int epoch) {
  const std::string name = epoch_name(epoch);
  state->used[epoch].store(1, std::memory_order_relaxed);
  count(op_create);
  sem_t *sem = sem_open(name.c_str(), O_CREAT, 0600, 1);
  if (sem == SEM_FAILED) {
    flag(unexplained_error, "sem_open O_CREAT", name, errno);
    return;
  }
  count(op_wait);
  if (!timed_wait(sem)) {
    flag(wait_timed_out, "lock", name, errno);
  } else {
    count(op_lock);
    if (state->holders[epoch].fetch_add(1) != 0) {
      flag(exclusion_broken, "two holders inside", name, 0);
    }
    std::this_thread::yield();
    state->holders[epoch].fetch_sub(1);
    count(op_post);
    sem_post(sem);
  }
  sem_close(sem);
}

void worker(int token) {
  std::mt19937 rng(
      static_cast<std::mt19937::result_type>(static_cast<unsigned>(token) * 2654435761U));
  int last_epoch = -1;
  for (double t; (t = elapsed()) < run_seconds;) {
    const int epoch = static_cast<int>(t * 1000) / epoch_ms;
    if (epoch != last_epoch && epoch < max_epochs) {
      last_epoch = epoch;
      epoch_round(epoch);
      continue;
    }
    const unsigned pick = rng() % 8;
    if (pick < 3) {
      exclusive_round(rng, token);
    } else if (pick < 4) {
      exclusive_peek(rng);
    } else {
      churn_round(rng);
    }
  }
}

void child(int index, int threads) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(worker, index * 1000 + t + 1);
  }
  for (auto &t : pool) {
    t.join();
  }
}

// Counts the library's rename-road lines in the captured standard error, and
// shows the first few other lines.
unsigned long count_fallbacks(FILE *captured) {
  const std::string fallback =
      "sem_open() wrapper: hard linking tempfile denied. Falling back to rename()\n";
  unsigned long n = 0;
  int shown = 0;
  rewind(captured);
  char line[1024];
  while (fgets(line, sizeof line, captured) != nullptr) {
    if (fallback == line) {
      ++n;
    } else if (shown++ < 20) {
      dprintf(report_fd, "semstress: stderr: %s", line);
    }
  }
  return n;
}

std::vector<std::string> shm_names() {
  std::vector<std::string> out;
  if (DIR *dir = opendir("/dev/shm")) {
    while (const dirent *e = readdir(dir)) {
      if (e->d_name[0] != '.') {
        out.emplace_back(e->d_name);
      }
    }
    closedir(dir);
  }
  return out;
}

void final_checks(const std::string &sandbox) {
  const std::string ours = "snap." + sandbox + ".stress.";
  for (const auto &entry : shm_names()) {
    if (entry.compare(0, ours.size(), ours) == 0) {
      flag(temporary_left, "left in /dev/shm", entry, 0);
      unlink(("/dev/shm/" + entry).c_str());
    }
  }
  for (int e = 0; e < max_epochs; ++e) {
    if (state->used[e].load() == 0) {
      continue;
    }
    const std::string name = epoch_name(e);
    sem_t *sem = sem_open(name.c_str(), 0);
    int value = -1;
    if (sem == SEM_FAILED) {
      flag(unexplained_error, "sem_open at the end", name, errno);
      continue;
    }
    if (sem_getvalue(sem, &value) != 0 || value != 1) {
      flag(wrong_final_value, "lock at the end", name, 0);
    }
    sem_close(sem);
    if (sem_unlink(name.c_str()) != 0) {
      flag(unexplained_error, "sem_unlink at the end", name, errno);
    }
  }
  for (int i = 0; i < churn_names; ++i) {
    sem_unlink(churn_name(i).c_str());  // present or not, either is explained
  }
  const std::string sem_ours = "sem." + ours;
  for (const auto &entry : shm_names()) {
    if (entry.compare(0, sem_ours.size(), sem_ours) == 0) {
      flag(name_left, "left in /dev/shm", entry, 0);
      unlink(("/dev/shm/" + entry).c_str());
    }
  }
}

[[noreturn]] void usage() {
  fputs("usage: semstress [--processes N] [--threads N] [--seconds S] [--label TEXT]\n", stderr);
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  quollex::test::require_private_shm(argv[0]);
  int processes = 8;
  int threads = 4;
  std::string label = "run";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      usage();
    }
    if (arg == "--processes") {
      processes = atoi(argv[++i]);
    } else if (arg == "--threads") {
      threads = atoi(argv[++i]);
    } else if (arg == "--seconds") {
      run_seconds = atof(argv[++i]);
    } else if (arg == "--label") {
      label = argv[++i];
    } else {
      usage();
    }
  }
  if (processes < 1 || threads < 1 || run_seconds <= 0 ||
      run_seconds * 1000 / epoch_ms >= max_epochs) {
    usage();
  }
  const char *sandbox = getenv("SNAP_INSTANCE_NAME");
  if (sandbox == nullptr) {
    sandbox = getenv("SNAP_NAME");
  }
  if (sandbox == nullptr) {
    fputs("semstress: needs a sandbox name (SNAP_NAME or SNAP_INSTANCE_NAME)\n", stderr);
    return 2;
  }

  void *mem = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    perror("semstress: mmap");
    return 1;
  }
  state = new (mem) shared_state();

  // Keep our own reports on the real standard error; the library's lines
  // go to a file that is counted at the end.
  report_fd = dup(STDERR_FILENO);
  FILE *captured = tmpfile();
  if (report_fd < 0 || captured == nullptr) {
    perror("semstress: stderr");
    return 1;
  }
  dup2(fileno(captured), STDERR_FILENO);

  clock_gettime(CLOCK_MONOTONIC, &start_time);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      child(p + 1, threads);
      fflush(stderr);
      _exit(0);
    }
    children.push_back(pid);
  }
  int crashed = 0;
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++crashed;
    }
  }
  const double took = elapsed();
  final_checks(sandbox);
  fflush(stderr);
  const unsigned long fallbacks = count_fallbacks(captured);

  unsigned long calls = 0;
  for (const op o : {op_excl, op_create, op_open, op_unlink, op_post, op_wait}) {
    calls += state->ops[o].load();
  }
  unsigned long faults = 0;
  for (const auto &f : state->faults) {
    faults += f.load();
  }
  dprintf(report_fd,
          "semstress %s: %d processes x %d threads, %.1f s, %lu calls, %lu rename fallbacks\n",
          label.c_str(), processes, threads, took, calls, fallbacks);
  std::string line = "semstress " + label + ":";
  for (int o = 0; o < op_count; ++o) {
    line += std::string(" ") + op_names[o] + " " + std::to_string(state->ops[o].load()) +
            (o + 1 < op_count ? "," : "");
  }
  dprintf(report_fd, "%s\n", line.c_str());
  line = "semstress " + label + ":";
  for (int f = 0; f < fault_count; ++f) {
    line += std::string(" ") + fault_names[f] + " " + std::to_string(state->faults[f].load()) + ",";
  }
  dprintf(report_fd, "%s processes failed %d\n", line.c_str(), crashed);
  const bool ok = faults == 0 && crashed == 0 && state->ops[op_excl_won].load() > 0 &&
                  state->ops[op_lock].load() > 0;
  dprintf(report_fd, "semstress %s: %s\n", label.c_str(), ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
