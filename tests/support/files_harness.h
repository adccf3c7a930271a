// Runs programs with the files library preloaded the way a packager preloads
// it, optionally with the files recorder as its next definition, as the
// caller or as an ordinary user, and looks at the private /dev/shm each test
// runs in.
#pragma once

#include <string>
#include <vector>

namespace quollex::test::files {

struct options {
  std::vector<std::string> env;      // NAME=VALUE, the whole environment besides LD_PRELOAD
  std::vector<std::string> preload;  // LD_PRELOAD, in order (the recorder is added last)
  bool record = false;               // the recorder after everything in `preload`
  bool ordinary_user = false;        // run as an ordinary user (testbox --unprivileged)
  std::vector<std::string> testbox;  // further testbox options (e.g. snap rules), when any
};

struct outcome {
  int status = -1;                         // exit status, or 128 + signal
  std::string out;                         // standard output
  std::string err;                         // standard error
  std::vector<std::string> records;        // what the recorder saw, a line a call
  std::vector<std::string> lines() const;  // `out`, split into lines
};

// Runs `argv` (an absolute path first) as `opts` says and waits for it.
outcome run(const std::vector<std::string> &argv, const options &opts);

// Runs the file client with `args` as `opts` says.
outcome client(const std::vector<std::string> &args, const options &opts);

// Paths of the built artefacts.
const char *files_library();
const char *semaphores_library();
const char *shared_memory_library();
const char *recorder();
const char *fileclient();
const char *testbox();

// The C library's entry point that the file client's call to `call` binds:
// `call` itself, or, in the client built with -D_FILE_OFFSET_BITS=64
// -D_TIME_BITS=64 on a machine with both sizes (QUOLLEX_FILECLIENT_TIME64),
// its 64-bit form (open64, __stat64_time64 ...).
std::string bound(const std::string &call);

// The entries of the private /dev/shm, sorted, and whether a path exists
// (lstat, no library in between).
std::vector<std::string> entries();
bool exists(const std::string &path);

// Removes everything in the private /dev/shm, directories included.
void clear();

// True when the test may run: /dev/shm is the private one testbox made.
bool in_private_shm();

}  // namespace quollex::test::files
