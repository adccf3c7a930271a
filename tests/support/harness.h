// Runs the test fixtures as real processes, with the library under test
// preloaded the way a packager preloads it, and looks at the private
// /dev/shm each test runs in.
#pragma once

#include <string>
#include <vector>

namespace quollex::test {

// What LD_PRELOAD holds for the process.
enum class preload {
  none,      // the C library alone
  library,   // the library under test
  recorded,  // the library, then the recorder as its next definition
};

struct invocation {
  std::vector<std::string> args;  // semclient operations
  std::vector<std::string> env;   // NAME=VALUE, the whole environment besides LD_PRELOAD
  enum preload preload = preload::recorded;
  std::vector<std::string> preload_ahead;  // libraries ahead of the library under test
  std::vector<std::string> deny;           // testbox denials, SYSCALL[/ARG]=ERRNO
  std::string fault;                       // recorder faults (QUOLLEX_FAULT)
  long fsize = -1;                         // file size limit, when not negative
};

struct result {
  int status = -1;                         // exit status, or 128 + signal
  std::string out;                         // standard output
  std::string err;                         // standard error
  std::vector<std::string> records;        // what the recorder saw, a line a call
  std::vector<std::string> lines() const;  // `out`, split into lines, less "fds" lines
  bool fds_balanced() const;               // every "fds" line reports the same count
};

// Runs semclient as `inv` says and waits for it.
result run(const invocation &inv);

// Runs semclient once for each of `invs`, all at the same time, and waits
// for them all.
std::vector<result> run_together(const std::vector<invocation> &invs);

// Runs any command (absolute path first) with exactly `env` and waits for it.
result run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env);

// The entries of /dev/shm, sorted.
std::vector<std::string> shm_entries();

// Removes every entry of /dev/shm (the test's own private one).
void clear_shm();

// Mounts a tmpfs with `options` over /dev/shm for the lifetime of the object.
class shm_mount {
 public:
  explicit shm_mount(const std::string &options, bool read_only = false);
  ~shm_mount();
  shm_mount(const shm_mount &) = delete;
  shm_mount &operator=(const shm_mount &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Paths of the built artefacts.
const char *library_path();
const char *recorder_path();
const char *nolookup_path();
const char *client_path();

// The mode bits and size of a file, or false when it does not exist.
bool file_mode(const std::string &path, unsigned *mode, long *size);

}  // namespace quollex::test
