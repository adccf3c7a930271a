// The files library's defaults for the one harness (harness.h): programs run
// with the libraries a test lists preloaded, in its order, optionally with
// the files recorder after them all, as the caller or as an ordinary user.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace quollex::test::files {

struct options {
  std::vector<std::string> env;      // NAME=VALUE, the whole environment besides LD_PRELOAD
  std::vector<std::string> preload;  // LD_PRELOAD, in order (the recorder is added last)
  bool record = false;               // the files recorder after everything in `preload`
  bool ordinary_user = false;        // run as an ordinary user (testbox --unprivileged)
  std::vector<std::string> testbox;  // further testbox options (e.g. snap rules), when any
  int silence_limit_s = 120;         // killed when it writes nothing for so long
};

// What run() gives back: the harness's one result.
using outcome = result;

// The invocation that runs `argv` (an absolute path first) as `opts` says.
inline invocation as_invocation(const std::vector<std::string> &argv, const options &opts) {
  invocation inv;
  inv.command = argv;
  inv.env = opts.env;
  inv.library = library::files;
  inv.preload_ahead = opts.preload;
  inv.preload = opts.record ? preload::recorder : preload::none;
  inv.unprivileged = opts.ordinary_user;
  inv.box = opts.testbox;
  inv.silence_limit_s = opts.silence_limit_s;
  return inv;
}

// Runs `argv` (an absolute path first) as `opts` says and waits for it.
inline outcome run(const std::vector<std::string> &argv, const options &opts) {
  return ::quollex::test::run(as_invocation(argv, opts));
}

// Runs the file client with `args` as `opts` says.
// The file client the tests drive: the ordinary one or, in a test program
// built with QUOLLEX_FILECLIENT_TIME64 (machines with both sizes of time_t),
// the one built with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64.
inline const char *fileclient() {
#ifdef QUOLLEX_FILECLIENT_TIME64
  return QUOLLEX_FILECLIENT_TIME64;
#else
  return client_path(library::files);
#endif
}

// The C library's entry point that the file client's call to `call` binds:
// `call` itself, or, in the client built with -D_FILE_OFFSET_BITS=64
// -D_TIME_BITS=64 on a machine with both sizes (QUOLLEX_FILECLIENT_TIME64),
// its 64-bit form (open64, __stat64_time64 ...), as readelf --dyn-syms shows
// them.
inline std::string bound(const std::string &call) {
#ifdef QUOLLEX_FILECLIENT_TIME64
  static const char *const forms[][2] = {
      {"open", "open64"},
      {"openat", "openat64"},
      {"creat", "creat64"},
      {"fopen", "fopen64"},
      {"freopen", "freopen64"},
      {"stat", "__stat64_time64"},
      {"stat64", "__stat64_time64"},
      {"lstat", "__lstat64_time64"},
      {"lstat64", "__lstat64_time64"},
      {"fstatat", "__fstatat64_time64"},
      {"fstatat64", "__fstatat64_time64"},
      {"truncate", "truncate64"},
      {"mkstemp", "mkstemp64"},
      {"mkostemp", "mkostemp64"},
      {"mkstemps", "mkstemps64"},
      {"mkostemps", "mkostemps64"},
  };
  for (const auto &form : forms) {
    if (call == form[0]) {
      return form[1];
    }
  }
#endif
  return call;
}

inline outcome client(const std::vector<std::string> &args, const options &opts) {
  std::vector<std::string> argv = {fileclient()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, opts);
}

// Paths of the built artefacts.
inline const char *files_library() { return library_path(library::files); }
inline const char *semaphores_library() { return library_path(library::semaphores); }
inline const char *shared_memory_library() { return library_path(library::shared_memory); }
inline const char *recorder() { return recorder_path(library::files); }
inline const char *testbox() { return testbox_path(); }

// The entries of the private /dev/shm, sorted, and whether a path exists
// (lstat, no library in between).
inline std::vector<std::string> entries() { return shm_entries(); }
bool exists(const std::string &path);

// Removes everything in the private /dev/shm, directories included.
void clear();

}  // namespace quollex::test::files
