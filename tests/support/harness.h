// Runs the test fixtures and real programs as real processes, with a library
// under test (semaphores, shared memory or files) preloaded the way a
// packager preloads it, optionally with that library's recorder as its next
// definition, under testbox's denials or a snap's rules, through the
// emulator of a cross build and with the sanitizers' runtime first where the
// build has one; and looks at the private /dev/shm each test runs in. One
// run() does all of it for every library; shm_harness.h and files_harness.h
// only add a library's defaults.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "private_shm.h"  // under_ci(), in_private_shm()
#include "quollex-test-libraries.h"

namespace quollex::test {

// The libraries under test, each with its client fixture and its recorder:
// the registered ones, in LD_PRELOAD order.
enum class library {
#define QUOLLEX_LIBRARY_ENUMERATOR(id, ...) id,
  QUOLLEX_TEST_LIBRARIES(QUOLLEX_LIBRARY_ENUMERATOR)
#undef QUOLLEX_LIBRARY_ENUMERATOR
};

// What LD_PRELOAD holds for the process, after `preload_ahead`.
enum class preload {
  none,      // nothing more: the C library alone, or what preload_ahead lists
  library,   // the library under test
  recorded,  // the library, then its recorder as its next definition
  recorder,  // its recorder alone (the library, when any, in preload_ahead)
};

// What the fixture's standard error is.
enum class error_stream {
  captured,     // a pipe the harness reads
  broken_pipe,  // a pipe whose reader has gone: a write raises SIGPIPE
  closed,       // descriptor 2 is not open
};

struct invocation {
  std::vector<std::string> args;     // operations of the library's client fixture
  std::vector<std::string> command;  // or, when not empty: a program (absolute path) and its
                                     // arguments, run in the client's place
  std::vector<std::string> env;      // NAME=VALUE, the whole environment besides LD_PRELOAD
  enum library library = library::semaphores;
  enum preload preload = preload::recorded;
  std::vector<std::string> preload_ahead;  // libraries ahead of the library under test
  std::vector<std::string> deny;           // testbox denials, SYSCALL[/ARG]=ERRNO
  std::string fault;                       // recorder faults (QUOLLEX_FAULT)
  long fsize = -1;                         // file size limit, when not negative
  std::string snap_rules;                  // a snap instance whose /dev/shm rules apply
  bool links_denied = false;               // with snap_rules: the older rules, without links
  std::vector<std::string> box;            // further testbox options
  bool unprivileged = false;               // through testbox --unprivileged (as nobody)
  error_stream err_stream = error_stream::captured;
  bool as_ordinary_user = false;  // as root, the fixture runs as nobody (without testbox)
  int silence_limit_s = 120;      // killed when it writes nothing for so long
};

struct result {
  int status = -1;                         // exit status, or 128 + signal
  std::string out;                         // standard output
  std::string err;                         // standard error
  std::vector<std::string> records;        // what the recorder saw, a line a call
  std::vector<std::string> refusals;       // under snap rules: "SYSCALL PATH" a refusal
  std::vector<std::string> lines() const;  // `out`, split into lines, less "fds" lines
  bool fds_balanced() const;               // every "fds" line reports the same count
};

// A way a sandbox treats the library's calls in /dev/shm.
struct road {
  const char *name;               // a test name's part, such as "LinksDeniedWithEPERM"
  std::vector<std::string> deny;  // seccomp denials, as another sandbox refuses links
  std::string snap_rules;         // a snap instance whose rules apply, or empty
  bool links_denied = false;      // hard links are refused on this road
  void apply(invocation &inv) const;
};

// Test parameters print as their names.
void PrintTo(const road &r, std::ostream *os);

// Hard links allowed, then refused with EPERM (as another sandbox refuses
// them), then a snap's rules with links allowed and with links refused;
// with `every`, also refused with EACCES.
std::vector<road> roads(bool every = false);

// The message the library writes when a hard link is refused.
extern const char fallback_message[];

// What the library writes for `r` when it builds a file: the fallback
// message where links are refused, nothing where they are allowed.
std::string fallback_for(const road &r);

// Makes a semaphore with the C library alone, as another program would.
void make_plain(const std::string &name, const std::string &mode, const std::string &value);

// The count of a semaphore as the C library alone sees it ("value N"), or
// "missing".
std::string plain_value(const std::string &name);

// The permission bits of /dev/shm/`file`, or 07777 when it does not exist.
unsigned mode_of(const std::string &file);

// The bytes of /dev/shm/`file`.
std::string shm_contents(const std::string &file);

// Under a snap's rules, the refused calls on names outside them: all of
// `res.refusals` but, where `r` refuses links, the refused hard links to
// the sandbox's own semaphore names (the rule itself, not a name outside it).
std::vector<std::string> refusals_outside_rules(const result &res, const road &r);

// What the recorder saw, less the dynamic linker's dlerror calls.
std::vector<std::string> calls(const result &res);

// Whether the tests run as root (and may mount, or hand files to nobody).
bool running_as_root();

// Runs the client (or the command) as `inv` says and waits for it. A testbox
// stands in front when `inv` asks for denials, a size limit, a snap's rules,
// further options or an ordinary user; LD_PRELOAD then reaches the command
// past it, not testbox itself. Under an emulator, LD_PRELOAD is handed to
// the emulated program alone. The emulator's and the sanitizers' settings
// (QEMU_*, ASAN_*, UBSAN_*, LSAN_*) are passed on unless `env` sets them, and
// the sanitizers' runtime (QUOLLEX_TEST_PRELOAD_FIRST) comes first in any
// LD_PRELOAD.
result run(const invocation &inv);

// Runs the client once for each of `invs`, all at the same time, and waits
// for them all.
std::vector<result> run_together(const std::vector<invocation> &invs);

// Runs any command (absolute path first) with exactly `env` and waits for it.
// It is killed when it writes nothing for `silence_limit_s` seconds.
result run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   error_stream err_stream = error_stream::captured, bool as_nobody = false,
                   int silence_limit_s = 120);

// The entries of /dev/shm, sorted.
std::vector<std::string> shm_entries();

// `env` with the leak check of a sanitized build turned off, for programs
// that do not free all they allocate before they exit (interpreters, tools):
// the sanitizers' runtime is preloaded into them with the libraries, which
// allocate nothing; every other check of the runtime stays on.
std::vector<std::string> leaks_unreported(std::vector<std::string> env);

// Removes every entry of /dev/shm (the test's own private one).
void clear_shm();

// Removes `path` and, for a directory, all below it; what is not there is
// left so.
void remove_tree(const std::string &path);

// Mounts a tmpfs with `options` over /dev/shm for the lifetime of the object.
class shm_mount {
 public:
  // `options` may set another mode than the usual 1777.
  explicit shm_mount(const std::string &options, bool read_only = false);
  ~shm_mount();
  shm_mount(const shm_mount &) = delete;
  shm_mount &operator=(const shm_mount &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Small helpers the harnesses share. setting: the environment's value of
// `name` when set and not empty, else `fallback` (builds that move things
// around override paths so). join leaves empty parts out.
const char *setting(const char *name, const char *fallback);
std::vector<std::string> words(const std::string &text);
std::string join(const std::vector<std::string> &parts, const char *sep);
std::string read_file(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);

// Paths of the built artefacts: each library, its recorder and its client
// fixture (QUOLLEX_TEST_<KEY>_LIBRARY, _RECORDER and _CLIENT in the
// environment put others in their place); the preloaded dlsym that finds
// nothing; the launcher.
const char *library_path(library which = library::semaphores);
const char *recorder_path(library which = library::semaphores);
const char *client_path(library which = library::semaphores);
// Every library, in LD_PRELOAD order (as the launcher preloads them all).
std::vector<std::string> every_library();
const char *nolookup_path();
const char *testbox_path();

// The testbox options that put a command under a snap's /dev/shm rules for
// the snap instance `instance`: names in /dev/shm other than the instance's
// fail with EACCES; with `links_denied`, hard links to its semaphore names
// too (as older snapd releases had it). `refusals`, when not empty, names a
// file in which the box counts what it refused.
std::vector<std::string> snap_rules(const std::string &instance, bool links_denied,
                                    const std::string &refusals = "");

// Whether testbox can enforce a snap's rules here; `why` says why not.
bool snap_rules_available(std::string *why);

// The mode bits and size of a file, or false when it does not exist.
bool file_mode(const std::string &path, unsigned *mode, long *size);

}  // namespace quollex::test

// Skips the test when `condition` does not hold, saying `why`; under CI,
// where a test that cannot run is a failure, fails it instead.
#define QUOLLEX_REQUIRE(condition, why)  \
  do {                                   \
    if (!(condition)) {                  \
      if (::quollex::test::under_ci()) { \
        FAIL() << (why) << " (CI=true)"; \
      }                                  \
      GTEST_SKIP() << (why);             \
    }                                    \
  } while (0)

// A client program that is not installed.
#define REQUIRE_PROGRAM(path) \
  QUOLLEX_REQUIRE(access(path, X_OK) == 0, std::string(path) + " is not installed")

// Testbox cannot apply a snap's rules.
#define REQUIRE_SNAP_RULES()                                          \
  do {                                                                \
    std::string why_not_;                                             \
    QUOLLEX_REQUIRE(::quollex::test::snap_rules_available(&why_not_), \
                    "snap rules unavailable: " + why_not_);           \
  } while (0)
