// Runs the test fixtures as real processes, with the library under test
// preloaded the way a packager preloads it, and looks at the private
// /dev/shm each test runs in.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quollex::test {

// What LD_PRELOAD holds for the process.
enum class preload {
  none,      // the C library alone
  library,   // the library under test
  recorded,  // the library, then the recorder as its next definition
};

// What the fixture's standard error is.
enum class error_stream {
  captured,     // a pipe the harness reads
  broken_pipe,  // a pipe whose reader has gone: a write raises SIGPIPE
  closed,       // descriptor 2 is not open
};

struct invocation {
  std::vector<std::string> args;  // semclient operations
  std::vector<std::string> env;   // NAME=VALUE, the whole environment besides LD_PRELOAD
  enum preload preload = preload::recorded;
  std::vector<std::string> preload_ahead;  // libraries ahead of the library under test
  std::vector<std::string> deny;           // testbox denials, SYSCALL[/ARG]=ERRNO
  std::string fault;                       // recorder faults (QUOLLEX_FAULT)
  long fsize = -1;                         // file size limit, when not negative
  std::string snap_rules;                  // a snap instance whose /dev/shm rules apply
  bool links_denied = false;               // with snap_rules: the older rules, without links
  error_stream err_stream = error_stream::captured;
  bool as_ordinary_user = false;  // as root, the fixture runs as nobody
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

// Runs semclient as `inv` says and waits for it.
result run(const invocation &inv);

// Runs semclient once for each of `invs`, all at the same time, and waits
// for them all.
std::vector<result> run_together(const std::vector<invocation> &invs);

// Runs any command (absolute path first) with exactly `env` and waits for it.
result run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   error_stream err_stream = error_stream::captured, bool as_nobody = false);

// The entries of /dev/shm, sorted.
std::vector<std::string> shm_entries();

// Removes every entry of /dev/shm (the test's own private one).
void clear_shm();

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

// Paths of the built artefacts.
const char *library_path();
const char *recorder_path();
const char *nolookup_path();
const char *client_path();

// The mode bits and size of a file, or false when it does not exist.
bool file_mode(const std::string &path, unsigned *mode, long *size);

}  // namespace quollex::test
