// Real programs, unmodified, with the library preloaded under a sandbox
// name: Python's multiprocessing and concurrent.futures under the fork, spawn
// and forkserver start methods, Apache httpd with its mutexes on POSIX
// semaphores, and a Boost.Interprocess program. Each runs on four roads:
// unconfined (the reference), under another sandbox that denies hard links
// with EPERM, and under a snap's /dev/shm rules as testbox enforces them, with
// hard links allowed (current snapd) and refused (older snapd). strace
// records every file call, and every path a program touches in /dev/shm must
// lie in the sandbox's names; under the snap's rules the supervisor's list of
// refusals says the same. Nothing may be left behind. The same programs
// without the library fail where a sandbox confines /dev/shm, with the error
// their users meet there (in a snap: EACCES, at the C library's temporary
// file); that is what the library is for, and it shows the confinement bites.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace quollex::test {
namespace {

using strings = std::vector<std::string>;

const char python[] = "/usr/bin/python3";  // the distribution's, whatever PATH says
const char strace[] = "/usr/bin/strace";
const char apache[] = "/usr/sbin/apache2";
const char sandbox_sem_prefix[] = "/dev/shm/sem.snap.app.";
const char sandbox_tmp_prefix[] = "/dev/shm/snap.app.";
const strings link_denied = {"link=EPERM", "linkat=EPERM"};
const char fallback_message[] =
    "sem_open() wrapper: hard linking tempfile denied. Falling back to rename()";

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One file call strace saw that names something in /dev/shm.
struct shm_call {
  std::string pid;
  std::string syscall;
  strings paths;
  bool succeeded = false;
  std::string line;
};

// Reads the per-process traces "<prefix>.<pid>" that strace -ff writes, and
// removes them.
std::vector<shm_call> read_traces(const std::string &dir, const std::string &prefix) {
  std::vector<shm_call> calls;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return calls;
  }
  strings files;
  while (const dirent *entry = readdir(d)) {
    if (starts_with(entry->d_name, prefix + ".")) {
      files.emplace_back(entry->d_name);
    }
  }
  closedir(d);
  for (const auto &file : files) {
    std::string path = dir;
    path += "/";
    path += file;
    std::istringstream in(read_file(path));
    unlink(path.c_str());
    for (std::string line; std::getline(in, line);) {
      shm_call call;
      call.pid = file.substr(prefix.size() + 1);
      call.syscall = line.substr(0, line.find('('));
      for (size_t at = line.find("\"/dev/shm"); at != std::string::npos;
           at = line.find("\"/dev/shm", at + 1)) {
        const size_t end = line.find('"', at + 1);
        call.paths.push_back(line.substr(at + 1, end - at - 1));
        at = end;
      }
      const size_t result = line.rfind(") = ");
      call.succeeded = result != std::string::npos && line.compare(result + 4, 2, "-1") != 0;
      if (!call.paths.empty()) {
        call.line = call.pid + " " + line;
        calls.push_back(std::move(call));
      }
    }
  }
  return calls;
}

// What a traced run did with /dev/shm.
struct shm_usage {
  size_t calls = 0;
  size_t linked = 0;        // semaphore files placed by link
  size_t moved = 0;         // semaphore files placed by renameat2
  size_t opened_other = 0;  // opens of an existing semaphore by another process than its maker
  strings strays;           // calls naming a path outside the sandbox's names
};

shm_usage examine(const std::vector<shm_call> &calls) {
  shm_usage usage;
  std::map<std::string, std::string> maker;  // semaphore path -> pid that placed it
  for (const auto &call : calls) {
    ++usage.calls;
    for (const auto &path : call.paths) {
      if (!starts_with(path, sandbox_sem_prefix) && !starts_with(path, sandbox_tmp_prefix)) {
        usage.strays.push_back(call.line);
      }
    }
    if (!call.succeeded || call.paths.size() != 2) {
      continue;
    }
    if (call.syscall == "link" || call.syscall == "linkat") {
      ++usage.linked;
      maker[call.paths[1]] = call.pid;
    } else if (call.syscall == "renameat2") {
      ++usage.moved;
      maker[call.paths[1]] = call.pid;
    }
  }
  for (const auto &call : calls) {
    if (call.syscall == "openat" && call.succeeded &&
        call.line.find("O_CREAT") == std::string::npos && maker.count(call.paths[0]) != 0 &&
        maker[call.paths[0]] != call.pid) {
      ++usage.opened_other;
    }
  }
  return usage;
}

std::string stray_list(const shm_usage &usage) {
  std::string out;
  for (const auto &s : usage.strays) {
    out += s + "\n";
  }
  return out;
}

// Built paths, each overridable from the environment (for copies of them
// that an ordinary user can reach: testbox/as-ordinary-user.sh).
const char *setting(const char *name, const char *built) {
  const char *value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : built;
}
const char *clients_dir() { return setting("QUOLLEX_TEST_CLIENTS_DIR", QUOLLEX_CLIENTS_DIR); }
const char *boost_client() { return setting("QUOLLEX_TEST_BOOST_CLIENT", QUOLLEX_BOOST_CLIENT); }

const char *testbox_path() { return setting("QUOLLEX_TEST_TESTBOX", QUOLLEX_TESTBOX_PATH); }

const strings client_env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/tmp", "SNAP_NAME=app"};

// Where a program runs: the sandbox around it.
struct road {
  const char *name;
  strings deny;            // seccomp denials: another sandbox
  const char *snap_links;  // under the snap's rules: "allowed" or "denied"; nullptr: not
  bool links_refused() const {
    return !deny.empty() || (snap_links != nullptr && strcmp(snap_links, "denied") == 0);
  }
};
const road roads[] = {
    {"Unconfined", {}, nullptr},
    {"LinksDeniedBySeccomp", link_denied, nullptr},
    {"Snap", {}, "allowed"},
    {"OlderSnap", {}, "denied"},
};

void PrintTo(const road &r, std::ostream *os) { *os << r.name; }

// The command line that runs `argv` on road `r`: traced by strace into
// `trace_prefix` unless it is empty, with or without the library, and under
// the snap's rules with their refusals written to `refusals`.
strings on_road(const road &r, const strings &argv, const std::string &trace_prefix,
                const std::string &refusals, bool preloaded) {
  strings cmd;
  if (!r.deny.empty() || r.snap_links != nullptr) {
    cmd.emplace_back(testbox_path());
    for (const auto &d : r.deny) {
      cmd.emplace_back("--deny");
      cmd.push_back(d);
    }
    if (r.snap_links != nullptr) {
      cmd.insert(cmd.end(),
                 {"--snap-rules", "app", "--links", r.snap_links, "--refusals", refusals});
    }
    cmd.emplace_back("--");
  }
  const std::string preload = std::string("LD_PRELOAD=") + library_path();
  if (!trace_prefix.empty()) {
    cmd.insert(cmd.end(),
               {strace, "-ff", "-qq", "-s", "4096", "-o", trace_prefix, "-e", "trace=%file"});
    if (preloaded) {
      cmd.insert(cmd.end(), {"-E", preload});
    }
    cmd.emplace_back("--");
  } else if (preloaded) {
    cmd.insert(cmd.end(), {"/usr/bin/env", preload});
  }
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

strings split_lines(const std::string &text) {
  strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// With the library, what the snap's rules refused: nothing where links are
// allowed; where they are refused, only the library's hard links to the
// sandbox's semaphore names, each of which it then moves into place instead.
void expect_no_stray_refusals(const road &r, const std::string &refusals) {
  if (r.snap_links == nullptr) {
    return;
  }
  const strings lines = split_lines(read_file(refusals));
  if (!r.links_refused()) {
    EXPECT_EQ(lines, strings());
    return;
  }
  EXPECT_FALSE(lines.empty());
  for (const auto &line : lines) {
    const bool link = starts_with(line, "link ") || starts_with(line, "linkat ");
    EXPECT_TRUE(link && line.find(std::string(" ") + sandbox_sem_prefix) != std::string::npos &&
                line.find(' ', line.find(' ') + 1) == std::string::npos)
        << line;
  }
}

// Without the library under the snap's rules: the C library's sem_open fails
// at its first file, the temporary sem.XXXXXX, before any link.
void expect_refused_at_the_temporary_file(const road &r, const std::string &refusals) {
  if (r.snap_links == nullptr) {
    return;
  }
  const strings lines = split_lines(read_file(refusals));
  ASSERT_FALSE(lines.empty());
  for (const auto &line : lines) {
    EXPECT_FALSE(starts_with(line, "link")) << line;
  }
  const bool temporary = std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return (starts_with(line, "openat /dev/shm/sem.") || starts_with(line, "open /dev/shm/sem.")) &&
           line.find("sem.snap.") == std::string::npos;
  });
  EXPECT_TRUE(temporary) << read_file(refusals);
}

void expect_sandboxed(const road &r, const shm_usage &usage, const std::string &err,
                      const std::string &refusals) {
  EXPECT_TRUE(usage.strays.empty()) << stray_list(usage);
  if (!r.links_refused()) {
    EXPECT_GT(usage.linked, 0U);
    EXPECT_EQ(usage.moved, 0U);
    EXPECT_EQ(err.find(fallback_message), std::string::npos);
  } else {
    EXPECT_EQ(usage.linked, 0U);
    EXPECT_GT(usage.moved, 0U);
    EXPECT_NE(err.find(fallback_message), std::string::npos);
  }
  expect_no_stray_refusals(r, refusals);
  EXPECT_EQ(shm_entries(), strings());
}

// A directory of its own for one run's traces and files, removed afterwards.
class scratch_dir {
 public:
  scratch_dir() {
    char dir[] = "/tmp/quollex-clients.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << strerror(errno);
      return;
    }
    path_ = dir;
    chmod(path_.c_str(), 0755);  // a server's children may run as nobody
  }
  ~scratch_dir() {
    if (path_.empty()) {
      return;
    }
    if (DIR *d = opendir(path_.c_str())) {
      strings names;
      while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
          names.push_back(name);
        }
      }
      closedir(d);
      for (const auto &n : names) {
        const std::string p = path_ + "/" + n;
        if (unlink(p.c_str()) != 0) {
          rmdir(p.c_str());
        }
      }
    }
    rmdir(path_.c_str());
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// What a run covered, for the record.
void report(const std::string &what, const shm_usage &usage) {
  printf(
      "[ figures  ] %s: %zu calls on /dev/shm, %zu semaphores linked, %zu moved, %zu opened "
      "by name in another process\n",
      what.c_str(), usage.calls, usage.linked, usage.moved, usage.opened_other);
}

// ---- Python

const strings python_answers = {"lock [False, True]", "queue 380", "pool 328350",
                                "executor 328350"};

strings python_client(const char *start_method) {
  return {python, "-I", std::string(clients_dir()) + "/multiprocessing_client.py", start_method};
}

// A test case's directory for traces, the server's files and the refusals.
std::string refusals_in(const scratch_dir &dir) { return dir.path() + "/refusals"; }

using python_case = std::tuple<const char *, road>;

class PythonClient : public ::testing::TestWithParam<python_case> {};

TEST_P(PythonClient, MultiprocessingAndProcessPoolKeepToTheSandbox) {
  REQUIRE_PROGRAM(python);
  REQUIRE_PROGRAM(strace);
  const char *method = std::get<0>(GetParam());
  const road &r = std::get<1>(GetParam());
  clear_shm();
  const scratch_dir dir;
  const result res = run_command(
      on_road(r, python_client(method), dir.path() + "/trace", refusals_in(dir), true), client_env);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(split_lines(res.out), python_answers) << res.err;
  const shm_usage usage = examine(read_traces(dir.path(), "trace"));
  expect_sandboxed(r, usage, res.err, refusals_in(dir));
  if (std::string(method) != "fork") {
    // Children started afresh find the parent's semaphores by name.
    EXPECT_GT(usage.opened_other, 0U);
  }
  report(std::string("python ") + method + ", " + r.name, usage);
}

// Without the library the same program fails wherever /dev/shm is confined:
// in a snap with the PermissionError its users meet there.
TEST_P(PythonClient, WithoutTheLibraryFailsAsInTheSandbox) {
  REQUIRE_PROGRAM(python);
  const char *method = std::get<0>(GetParam());
  const road &r = std::get<1>(GetParam());
  clear_shm();
  const scratch_dir dir;
  const result res =
      run_command(on_road(r, python_client(method), "", refusals_in(dir), false), client_env);
  if (r.deny.empty() && r.snap_links == nullptr) {
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(split_lines(res.out), python_answers);
  } else if (r.snap_links != nullptr) {
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("PermissionError: [Errno 13] Permission denied"), std::string::npos)
        << res.err;
    expect_refused_at_the_temporary_file(r, refusals_in(dir));
  } else {
    // Another sandbox's EPERM, at the C library's hard link.
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("PermissionError: [Errno 1] Operation not permitted"), std::string::npos)
        << res.err;
  }
  clear_shm();  // the C library leaves its temporary file where the link failed
}

INSTANTIATE_TEST_SUITE_P(StartMethods, PythonClient,
                         ::testing::Combine(::testing::Values("fork", "spawn", "forkserver"),
                                            ::testing::ValuesIn(roads)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- Apache httpd, its accept mutex on POSIX semaphores

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// GET /index.html from 127.0.0.1:port; the whole answer, or "" when nothing listens.
std::string http_get(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  const timeval limit = {10, 0};  // a server that accepts and says nothing fails the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

struct apache_run {
  int status = -1;
  int served = 0;  // requests answered with the page
  std::string error_log;
  std::string err;
  std::vector<shm_call> calls;
};

apache_run run_apache(const road &r, bool preloaded, const std::string &refusals) {
  apache_run out;
  const scratch_dir dir;
  const std::string &root = dir.path();
  mkdir((root + "/htdocs").c_str(), 0755);
  std::ofstream(root + "/htdocs/index.html") << "quollex page\n";
  const int ports[2] = {free_port(), free_port()};
  std::ofstream(root + "/httpd.conf")
      << "ServerRoot " << root << "\nServerName localhost\n"
      << "LoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so\n"
      << "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so\n"
      // Two listeners: the children take turns under the accept mutex.
      << "Listen 127.0.0.1:" << ports[0] << "\nListen 127.0.0.1:" << ports[1] << "\n"
      << "Mutex posixsem default\n"
      << "PidFile " << root << "/httpd.pid\nErrorLog " << root << "/error.log\n"
      << "DocumentRoot " << root << "/htdocs\n"
      << "User nobody\nGroup nogroup\nStartServers 3\n";

  const strings argv = on_road(r, {apache, "-f", root + "/httpd.conf", "-DFOREGROUND"},
                               preloaded ? root + "/trace" : "", refusals, preloaded);
  std::vector<char *> cargv;
  for (const auto &a : argv) {
    cargv.push_back(const_cast<char *>(a.c_str()));
  }
  cargv.push_back(nullptr);
  std::vector<char *> cenv;
  for (const auto &e : client_env) {
    cenv.push_back(const_cast<char *>(e.c_str()));
  }
  cenv.push_back(nullptr);
  const std::string err_path = root + "/stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    // The server signals its whole process group when it stops: a session of its own.
    setsid();
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }

  // Serve until both listeners have answered, or give up after a minute.
  int status = 0;
  bool exited = false;
  for (int tries = 0; tries < 600 && out.served < 2; ++tries) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    int served = 0;
    for (const int port : ports) {
      if (http_get(port).find("quollex page") != std::string::npos) {
        ++served;
      }
    }
    out.served = served;
    if (served < 2) {
      poll(nullptr, 0, 100);
    }
  }
  if (!exited) {
    const pid_t server = static_cast<pid_t>(atol(read_file(root + "/httpd.pid").c_str()));
    kill(server > 0 ? server : pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.error_log = read_file(root + "/error.log");
  out.err = read_file(err_path);
  out.calls = read_traces(root, "trace");
  unlink((root + "/htdocs/index.html").c_str());
  return out;
}

class ApacheClient : public ::testing::TestWithParam<road> {};

TEST_P(ApacheClient, PosixSemaphoreMutexesKeepToTheSandbox) {
  REQUIRE_PROGRAM(apache);
  REQUIRE_PROGRAM(strace);
  const road &r = GetParam();
  clear_shm();
  const scratch_dir dir;
  const apache_run run = run_apache(r, true, refusals_in(dir));
  EXPECT_EQ(run.served, 2) << run.err << run.error_log;
  EXPECT_EQ(run.status, 0) << run.err << run.error_log;
  EXPECT_EQ(run.error_log.find(":error]"), std::string::npos) << run.error_log;
  const shm_usage usage = examine(run.calls);
  expect_sandboxed(r, usage, run.err, refusals_in(dir));
  report(std::string("apache, ") + r.name, usage);
}

TEST_P(ApacheClient, WithoutTheLibraryTheServerDoesNotStart) {
  REQUIRE_PROGRAM(apache);
  const road &r = GetParam();
  clear_shm();
  const scratch_dir dir;
  const apache_run run = run_apache(r, false, refusals_in(dir));
  if (r.deny.empty() && r.snap_links == nullptr) {
    EXPECT_EQ(run.served, 2) << run.err << run.error_log;
    EXPECT_EQ(run.status, 0) << run.err << run.error_log;
  } else {
    EXPECT_EQ(run.served, 0);
    EXPECT_NE(run.status, 0);
    const std::string said = run.err + run.error_log;
    EXPECT_NE(said.find("mutex"), std::string::npos) << said;
    if (r.snap_links != nullptr) {
      EXPECT_NE(said.find("(13)Permission denied"), std::string::npos) << said;
      expect_refused_at_the_temporary_file(r, refusals_in(dir));
    }
  }
  clear_shm();
}

INSTANTIATE_TEST_SUITE_P(Roads, ApacheClient, ::testing::ValuesIn(roads),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Boost.Interprocess: named_semaphore and named_mutex

const strings boost_answers = {"semaphore posted by the other process",
                               "mutex shared with the other process", "removed both"};

class BoostClient : public ::testing::TestWithParam<road> {};

TEST_P(BoostClient, NamedSemaphoreAndMutexKeepToTheSandbox) {
  REQUIRE_PROGRAM(strace);
  if (std::string(boost_client()).empty()) {
    if (under_ci()) {
      FAIL() << "the Boost client was not built (Debian: libboost-dev)";
    }
    GTEST_SKIP() << "the Boost client was not built (Debian: libboost-dev)";
  }
  const road &r = GetParam();
  clear_shm();
  const scratch_dir dir;
  const result res = run_command(
      on_road(r, {boost_client()}, dir.path() + "/trace", refusals_in(dir), true), client_env);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(split_lines(res.out), boost_answers) << res.err;
  const shm_usage usage = examine(read_traces(dir.path(), "trace"));
  expect_sandboxed(r, usage, res.err, refusals_in(dir));
  EXPECT_GT(usage.opened_other, 0U);
  report(std::string("boost, ") + r.name, usage);
}

TEST_P(BoostClient, WithoutTheLibraryFailsAsInTheSandbox) {
  if (std::string(boost_client()).empty()) {
    if (under_ci()) {
      FAIL() << "the Boost client was not built (Debian: libboost-dev)";
    }
    GTEST_SKIP() << "the Boost client was not built (Debian: libboost-dev)";
  }
  const road &r = GetParam();
  clear_shm();
  const scratch_dir dir;
  const result res =
      run_command(on_road(r, {boost_client()}, "", refusals_in(dir), false), client_env);
  if (r.deny.empty() && r.snap_links == nullptr) {
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(split_lines(res.out), boost_answers);
  } else {
    EXPECT_EQ(res.status, 1);
    const char *said = r.snap_links != nullptr ? "interprocess_exception: Permission denied"
                                               : "interprocess_exception: Operation not permitted";
    EXPECT_NE(res.err.find(said), std::string::npos) << res.err;
    expect_refused_at_the_temporary_file(r, refusals_in(dir));
  }
  clear_shm();
}

INSTANTIATE_TEST_SUITE_P(Roads, BoostClient, ::testing::ValuesIn(roads),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quollex::test
