// Ordinary tools and scripts at work in /dev/shm, each run side by side: with the C
// library alone in a private /dev/shm (the reference) and under a snap's
// rules (testbox --snap-rules, hard links allowed and denied) with the three
// libraries preloaded as the launcher preloads them, and once more started
// by the launcher itself. Their output, exit
// status and what they leave in /dev/shm (seen as the sandbox sees it: each
// name the sandbox's, shown without the prefix) are the reference's, and
// the rules refused nothing: every name that reached the kernel was the
// sandbox's.
#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "files_harness.h"

namespace quollex::test::files {
namespace {

using strings = std::vector<std::string>;

const char python[] = "/usr/bin/python3";
const char sqlite[] = "/usr/bin/sqlite3";
const char inotifywait[] = "/usr/bin/inotifywait";

struct tool_case {
  const char *label;
  const char *script;  // for /bin/sh; $T is a directory of its own outside /dev/shm
};

void PrintTo(const tool_case &c, std::ostream *os) { *os << c.label; }

// Python one-liners, run by the distribution's interpreter.
#define PY(code) "/usr/bin/python3 -I -c '" code "'"

const tool_case tools[] = {
    {"cp", "printf 'hi\\n' > $T/f && cp $T/f /dev/shm/ && cp -p $T/f /dev/shm/g && cat /dev/shm/f"},
    {"mv", "echo a > /dev/shm/a && mv /dev/shm/a /dev/shm/b && cat /dev/shm/b"},
    {"rm_r",
     "mkdir -p /dev/shm/r/s && touch /dev/shm/r/s/t /dev/shm/u && rm -r /dev/shm/r && ls /dev/shm"},
    {"mkdir_p", "mkdir -p /dev/shm/p/q/r && mkdir -p /dev/shm/p/q && ls -R /dev/shm/p"},
    {"ln",
     "echo a > /dev/shm/a && ln /dev/shm/a /dev/shm/h && ln -s /dev/shm/a /dev/shm/s && "
     "cat /dev/shm/h && readlink /dev/shm/s && rm /dev/shm/s /dev/shm/h"},
    // A relative text that climbs from a mapped directory back into /dev/shm
    // ("../a" in /dev/shm/d) leads to the unmapped name: not in this table.
    {"ln_s",
     "echo a > /dev/shm/a && mkdir /dev/shm/d && ln -s a /dev/shm/r && ln -s /dev/shm/a /dev/shm/s "
     "&& "
     "ln -s /dev/shm/d /dev/shm/e && echo b > /dev/shm/e/f && cat /dev/shm/r /dev/shm/s "
     "/dev/shm/d/f && "
     "readlink /dev/shm/r /dev/shm/s /dev/shm/e && "
     "ls -l /dev/shm | grep -- '->' | awk '{ print $(NF - 2), $(NF - 1), $NF }' && "
     "cd /dev/shm && cat r s && readlink -f r s e/f"},
    // An absolute text in a directory below a mapped name leads to the
    // mapped file when the link is followed.
    {"ln_s_below",
     "echo a > /dev/shm/a && mkdir -p /dev/shm/d/e && ln -s /dev/shm/a /dev/shm/d/l && "
     "ln -s /dev/shm/a /dev/shm/d/e/m && cat /dev/shm/d/l /dev/shm/d/e/m && "
     "readlink /dev/shm/d/l /dev/shm/d/e/m && cd /dev/shm/d && cat l e/m"},
    // Names the kernel gives back: the working directory, links of its own,
    // a link's size.
    {"names_back",
     "mkdir -p /dev/shm/d/e && echo x > /dev/shm/f && cd /dev/shm/d && pwd -P && /bin/pwd -P && "
     "realpath . e ../f && " PY(
         "import os\n"
         "print(os.getcwd(), os.path.realpath(\".\"))\n"
         "fd = os.open(\"/dev/shm/f\", os.O_RDONLY)\n"
         "p = \"/proc/self/fd/%d\" % fd\n"
         "print(os.readlink(p), os.readlink(p), os.path.realpath(p))") " && "
                                                                       "exec 3</dev/shm/f && "
                                                                       "readlink /proc/self/fd/3 "
                                                                       "/dev/fd/3 && realpath "
                                                                       "/proc/self/fd/3 && "
                                                                       "ln -s f /dev/shm/l && ln "
                                                                       "-s /dev/shm/f /dev/shm/d/m "
                                                                       "&& stat -c '%s %N' "
                                                                       "/dev/shm/l "
                                                                       "/dev/shm/d/m && ls -l "
                                                                       "/dev/shm/l /dev/shm/d/m | "
                                                                       "awk '{ print $5, $(NF - 2) "
                                                                       "}' && cd /dev/shm "
                                                                       "&& find . -type l -printf "
                                                                       "'%s %p\\n' | sort"},
    // A program that names its files with the sandbox's prefix itself and
    // looks for them by it.
    {"snap_aware",
     "echo m > /dev/shm/snap.app.mine && echo n > /dev/shm/snap.app.next && "
     "ls -d /dev/shm/snap.app.* && " PY(
         "import glob, os\n"
         "open(\"/dev/shm/snap.app.py\", \"w\").write(\"p\")\n"
         "print(sorted(glob.glob(\"/dev/shm/snap.app.*\")))\n"
         "print(sorted(n for n in os.listdir(\"/dev/shm\") if "
         "n.startswith(\"snap.app.\")))\n"
         "[os.unlink(p) for p in glob.glob(\"/dev/shm/snap.app.*\")]\n"
         "print(os.listdir(\"/dev/shm\"))")},
    // inotifywait waits for the name it was given, which another process
    // makes once the watch is set.
    {"inotifywait",
     "watch() { rm -f $T/events $T/said; inotifywait -t 20 \"$@\" /dev/shm > $T/events "
     "2> $T/said & w=$!; i=0; "
     "until grep -qs established $T/said || [ $i -ge 400 ]; do sleep 0.05; i=$((i + 1)); done; } "
     "&& watch -e create --include '/ready$' && touch /dev/shm/other /dev/shm/ready && wait $w; "
     "cat $T/events && watch -e delete && rm /dev/shm/ready /dev/shm/other && wait $w; "
     "cat $T/events"},
    {"gzip",
     "echo data > /dev/shm/g && gzip /dev/shm/g && ls /dev/shm && gunzip /dev/shm/g.gz && "
     "cat /dev/shm/g"},
    {"tar_x",
     "mkdir $T/t && echo x > $T/t/f && ln -s f $T/t/l && tar cf $T/a.tar -C $T t && "
     "tar xf $T/a.tar -C /dev/shm && cat /dev/shm/t/l && find /dev/shm | sort"},
    {"find",
     "mkdir -p /dev/shm/d/e && touch /dev/shm/d/e/f /dev/shm/x && find /dev/shm | sort && "
     "cd /dev/shm && find . -name f && find . -type d | sort"},
    {"ls_l",
     "echo abc > /dev/shm/l && mkdir /dev/shm/m && ls -l /dev/shm | awk 'NR > 1 { print $1, $NF }' "
     "&& "
     "cd /dev/shm && ls -d l m"},
    {"sort",
     "printf 'b\\na\\n' > /dev/shm/s && sort /dev/shm/s && sort -o /dev/shm/s2 /dev/shm/s && "
     "cat /dev/shm/s2"},
    {"test",
     "touch /dev/shm/t && chmod 600 /dev/shm/t && /usr/bin/test -r /dev/shm/t && "
     "/usr/bin/test -w /dev/shm/t && ! /usr/bin/test -x /dev/shm/t && /usr/bin/test -f /dev/shm/t "
     "&& "
     "echo yes"},
    {"touch_d", "touch -d '2001-02-03 04:05:06' /dev/shm/t && TZ=UTC0 stat -c %Y /dev/shm/t"},
    {"shell_cd",
     "cd /dev/shm && echo x > f && mkdir d && echo * && mv f d/ && ls d && rm -r d && ls"},
    {"sqlite3_wal",
     "/usr/bin/sqlite3 /dev/shm/db 'PRAGMA journal_mode=WAL; CREATE TABLE t(x); "
     "INSERT INTO t VALUES (1), (2); SELECT sum(x) FROM t;' && ls /dev/shm"},
    // A child started in another working directory (subprocess with cwd=,
    // which the child enters after vfork) leaves the parent's where it was.
    {"python_subprocess_cwd_shm", PY("import os, subprocess\n"
                                     "os.chdir(os.environ[\"T\"])\n"
                                     "subprocess.run([\"pwd\"], cwd=\"/dev/shm\", check=True)\n"
                                     "open(\"out.txt\", \"w\").write(\"x\")\n"
                                     "print(os.listdir(\".\"), os.listdir(\"/dev/shm\"))")},
    {"python_subprocess_cwd_back",
     PY("import os, subprocess\n"
        "os.chdir(\"/dev/shm\")\n"
        "subprocess.run([\"true\"], cwd=os.environ[\"T\"], check=True)\n"
        "open(\"back.txt\", \"w\").write(\"x\")\n"
        "print(os.listdir(\".\"), os.listdir(os.environ[\"T\"]))")},
    {"python_shutil",
     PY("import os, shutil\n"
        "open(\"/dev/shm/f\", \"w\").write(\"x\")\n"
        "shutil.copy2(\"/dev/shm/f\", \"/dev/shm/g\")\n"
        "os.makedirs(\"/dev/shm/d/e\"); open(\"/dev/shm/d/e/h\", \"w\").write(\"y\")\n"
        "shutil.copytree(\"/dev/shm/d\", \"/dev/shm/c\")\n"
        "shutil.move(\"/dev/shm/c\", \"/dev/shm/m\")\n"
        "shutil.move(\"/dev/shm/g\", \"/dev/shm/m/g\")\n"
        "print(sorted(os.listdir(\"/dev/shm/m\")))\n"
        "shutil.rmtree(\"/dev/shm/d\")\n"
        "print(sorted(os.listdir(\"/dev/shm\")))")},
    {"python_listing",
     PY("import os, glob\n"
        "for n in (\"g1.txt\", \"g2.txt\", \"h.txt\"): open(\"/dev/shm/\" + n, \"w\").write(n)\n"
        "os.makedirs(\"/dev/shm/w/v\")\n"
        "print(sorted(os.listdir(\"/dev/shm\")))\n"
        "print(sorted(e.name for e in os.scandir(\"/dev/shm\")))\n"
        "print([(r, sorted(d), sorted(f)) for r, d, f in os.walk(\"/dev/shm\")])\n"
        "print(sorted(glob.glob(\"/dev/shm/g*.txt\")))\n"
        "print([open(\"/dev/shm/\" + n).read() for n in sorted(os.listdir(\"/dev/shm\")) if "
        "n.endswith(\".txt\")])\n"
        "fd = os.open(\"/dev/shm\", os.O_RDONLY)\n"
        "print(sorted(os.listdir(fd))); os.unlink(\"h.txt\", dir_fd=fd)\n"
        "print(os.path.exists(\"/dev/shm/h.txt\"), os.path.realpath(\"/dev/shm/w/v\"))")},
    {"python_tempdir", PY("import os, tempfile\n"
                          "with tempfile.TemporaryDirectory(dir=\"/dev/shm\") as d:\n"
                          "    open(os.path.join(d, \"f\"), \"w\").write(\"x\")\n"
                          "    os.mkdir(os.path.join(d, \"e\"))\n"
                          "    print(os.path.dirname(d), sorted(os.listdir(d)))\n"
                          "print(os.listdir(\"/dev/shm\"))")},
    // joblib's parallel backend with its memmapping folder in /dev/shm: the
    // workers find the folder by listing /dev/shm, the parent removes it.
    {"joblib",
     PY("import os, numpy\n"
        "from joblib import Parallel, delayed\n"
        "def work(a):\n"
        "    seen = os.listdir(\"/dev/shm\")\n"
        "    return float(a.sum()), any(n.startswith(\"joblib_memmapping_folder_\") for n in "
        "seen)\n"
        "data = numpy.arange(100000, dtype=numpy.float64)\n"
        "print(Parallel(n_jobs=2, backend=\"loky\", temp_folder=\"/dev/shm\", max_nbytes=\"1K\")"
        "(delayed(work)(data) for _ in range(3)))\n"
        // The parent removes the folder, or its resource tracker does once
        // the workers are gone: wait for that (up to 30 s, for a loaded
        // machine's slow tracker), then list.
        "import time\n"
        "for _ in range(300):\n"
        "    left = [n for n in os.listdir(\"/dev/shm\") if not n.startswith(\"sem.loky-\")]\n"
        "    if not any(n.startswith(\"joblib_memmapping_folder_\") for n in left): break\n"
        "    time.sleep(0.1)\n"
        "print(left)")},
    {"unix_socket",
     PY("import os, socket\n"
        "s = socket.socket(socket.AF_UNIX); s.bind(\"/dev/shm/sock\"); s.listen(1)\n"
        "c = socket.socket(socket.AF_UNIX); c.connect(\"/dev/shm/sock\")\n"
        "a, _ = s.accept(); c.sendall(b\"ping\"); print(a.recv(4))\n"
        "d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); d.bind(\"/dev/shm/dgram\")\n"
        "e = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); e.sendto(b\"pong\", "
        "\"/dev/shm/dgram\")\n"
        "print(d.recv(4), sorted(os.listdir(\"/dev/shm\")))\n"
        "e.sendmsg([b\"pang\"], [], 0, \"/dev/shm/dgram\"); print(d.recv(4))\n"
        "print(s.getsockname(), c.getpeername(), d.getsockname())\n"
        "f = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); f.bind(\"/dev/shm/from\")\n"
        "f.sendto(b\"x\", \"/dev/shm/dgram\"); print(d.recvfrom(1))\n"
        "f.sendto(b\"y\", \"/dev/shm/dgram\"); print(d.recvmsg(1)[3])\n"
        "g = socket.socket(socket.AF_UNIX); g.bind(\"/dev/shm/client\"); "
        "g.connect(\"/dev/shm/sock\")\n"
        "h, peer = s.accept(); print(peer, h.getpeername(), h.getsockname())\n"
        "for n in (\"sock\", \"dgram\", \"from\", \"client\"): os.unlink(\"/dev/shm/\" + n)")},
    // Programs that live in /dev/shm, run by every road: their path, a
    // relative one from /dev/shm, PATH, scripts whose interpreter lies there
    // too (two deep), Python's subprocess, posix_spawnp and fexecve (os.execve
    // of a descriptor), exec in the end.
    {"exec_family",
     "mkdir /dev/shm/bin && cp /bin/echo /bin/sh /dev/shm/bin/ && "
     "printf '#!/bin/sh\\necho script \"$@\"\\n' > /dev/shm/bin/s && "
     "printf '#!/dev/shm/bin/sh -e\\necho inner \"$@\"\\n' > /dev/shm/bin/t && "
     "printf '#! /dev/shm/bin/t\\n' > /dev/shm/bin/u && chmod +x /dev/shm/bin/s /dev/shm/bin/t "
     "/dev/shm/bin/u && /dev/shm/bin/echo a && /dev/shm/bin/s b && /dev/shm/bin/t c && "
     "/dev/shm/bin/u d && PATH=/dev/shm/bin:$PATH t e && (cd /dev/shm && bin/echo f && ./bin/t g) "
     "&& "
     "PATH=/dev/shm/bin:$PATH " PY(
         "import os, subprocess, sys\n"
         "subprocess.run([\"/dev/shm/bin/t\", \"h\"]); subprocess.run([\"t\", \"i\"])\n"
         "os.waitpid(os.posix_spawnp(\"t\", [\"t\", \"j\"], os.environ), 0)\n"
         "os.waitpid(os.posix_spawn(\"/dev/shm/bin/s\", [\"s\", \"k\"], os.environ), 0)\n"
         "fd = os.open(\"/dev/shm/bin/t\", os.O_RDONLY); os.set_inheritable(fd, True)\n"
         "pid = os.fork()\n"
         "if pid == 0: os.execve(fd, [\"t\", \"m\"], os.environ)\n"
         "os.waitpid(pid, 0)\n"
         "sys.stdout.flush(); os.execvp(\"t\", [\"t\", \"l\"])")},
    // make builds a program in /dev/shm and runs it, from the directory and
    // from /dev/shm itself.
    {"make",
     "mkdir /dev/shm/build && printf 'int main(void) { return 3; }\\n' > /dev/shm/build/prog.c && "
     "printf 'prog: prog.c\\n\\tcc -o prog prog.c\\nrun: prog\\n\\t./prog || echo $$?\\n' > "
     "/dev/shm/build/Makefile && make -s -C /dev/shm/build run && make -s -C /dev/shm/build run && "
     "cd /dev/shm && printf 'build/two: build/prog.c\\n\\tcc -o $@ $<\\n\\t./build/two || echo "
     "$$?\\n' "
     "> two.mk && make -s -f two.mk && ls /dev/shm /dev/shm/build"},
    // A library in /dev/shm, loaded by its path and by a relative one from
    // /dev/shm.
    {"dlopen",
     "mkdir /dev/shm/lib && printf 'int q(void) { return 7; }\\n' > $T/q.c && "
     "cc -shared -fPIC -o /dev/shm/lib/libq.so $T/q.c && cd /dev/shm && " PY(
         "import ctypes\n"
         "print(ctypes.CDLL(\"/dev/shm/lib/libq.so\").q(), ctypes.CDLL(\"./lib/libq.so\").q())\n"
         "print(open(\"/proc/self/maps\").read().count(\"libq.so\") > 0)")},
    // A virtual environment in /dev/shm: ensurepip runs the venv's python,
    // pip's interpreter line names it, and a C extension module built into
    // the venv is imported from it.
    {"venv",
     "python3 -m venv /dev/shm/venv && /dev/shm/venv/bin/pip --version && "
     "printf '#include <Python.h>\\nstatic struct PyModuleDef d = {PyModuleDef_HEAD_INIT, "
     "\"qext\"};\\nPyMODINIT_FUNC PyInit_qext(void) { return PyModule_Create(&d); }\\n' > "
     "$T/qext.c "
     "&& d=$(echo /dev/shm/venv/lib/python3*/site-packages) && cc -shared -fPIC "
     "-I$(python3 -c 'import sysconfig; print(sysconfig.get_paths()[\"include\"])') "
     "-o $d/qext$(python3 -c 'import sysconfig; "
     "print(sysconfig.get_config_var(\"EXT_SUFFIX\"))') $T/qext.c && "
     "/dev/shm/venv/bin/python -c 'import sys, qext; print(sys.prefix, qext.__file__)' && "
     "ls /dev/shm"},
};

struct mode {
  const char *label;
  strings testbox;  // besides --snap-rules app and --refusals
  bool launcher;    // started by the launcher, as a snap's command is
};

void PrintTo(const mode &m, std::ostream *os) { *os << m.label; }

const mode modes[] = {{"links_allowed", {}, false},
                      {"links_denied", {"--links", "denied"}, false},
                      {"launcher", {}, true}};

struct run_result {
  int status;
  std::string out;
  std::string err;
  strings left;
};

class Tools : public testing::TestWithParam<std::tuple<tool_case, mode>> {
 protected:
  void SetUp() override {
    QUOLLEX_REQUIRE(access(python, X_OK) == 0,
                    std::string(python) + " is missing (Debian: python3)");
    QUOLLEX_REQUIRE(access(sqlite, X_OK) == 0,
                    std::string(sqlite) + " is missing (Debian: sqlite3)");
    QUOLLEX_REQUIRE(access(inotifywait, X_OK) == 0,
                    std::string(inotifywait) + " is missing (Debian: inotify-tools)");
    QUOLLEX_REQUIRE(
        run({python, "-I", "-c", "import joblib, numpy"}, options{}).status == 0,
        "joblib or numpy is missing for /usr/bin/python3 (Debian: python3-joblib python3-numpy)");
    options probe;
    probe.testbox = {"--snap-rules", "app"};
    QUOLLEX_REQUIRE(run({"/bin/true"}, probe).status == 0, "this testbox has no --snap-rules");
    clear();
    char dir[] = "/tmp/quollex-tools.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch_ = dir;
  }
  void TearDown() override {
    clear();
    if (!scratch_.empty()) {
      run({"/bin/rm", "-rf", scratch_}, options{});
    }
  }

  run_result go(const tool_case &c, const options &base, bool launcher = false) {
    run({"/bin/rm", "-rf", scratch_ + "/w"}, options{});
    run({"/bin/mkdir", "-m", "777", scratch_ + "/w"}, options{});
    options o = base;
    o.env.insert(o.env.end(),
                 {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC0", "T=" + scratch_ + "/w"});
    o.env = leaks_unreported(o.env);
    strings argv = {"/bin/sh", "-c", c.script};
    if (launcher) {
      argv.insert(argv.begin(), QUOLLEX_TOOLS_LAUNCHER);
    }
    const outcome res = run(argv, o);
    run_result r{res.status, res.out, res.err, entries()};
    clear();
    return r;
  }

  std::string scratch_;
};

// The entries of /dev/shm as the sandbox shows them; a name that is not the
// sandbox's is kept as it is, prefixed with '!'.
strings as_the_sandbox_sees(const strings &left) {
  strings seen;
  for (const std::string &name : left) {
    if (name.rfind("snap.app.", 0) == 0) {
      seen.push_back(name.substr(9));
    } else if (name.rfind("sem.snap.app.", 0) == 0) {
      seen.push_back("sem." + name.substr(13));
    } else {
      seen.push_back("!" + name);
    }
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST_P(Tools, GiveTheReferencesResultUnderTheSnapsRules) {
  const tool_case &c = std::get<0>(GetParam());
  const mode &m = std::get<1>(GetParam());

  if (m.launcher && std::string(QUOLLEX_TOOLS_LAUNCHER).empty()) {
    GTEST_SKIP() << "no launcher staged with the libraries in this build";
  }
  const run_result reference = go(c, options{});
  ASSERT_EQ(reference.status, 0) << "the reference run fails: " << reference.err;

  const std::string refusals = scratch_ + "/refusals";
  run({"/bin/rm", "-f", refusals}, options{});
  options o;
  o.env = {"SNAP_NAME=app"};
  if (!m.launcher) {
    o.preload = every_library();
  }
  o.testbox = {"--snap-rules", "app", "--refusals", refusals};
  o.testbox.insert(o.testbox.end(), m.testbox.begin(), m.testbox.end());
  const run_result ours = go(c, o, m.launcher);

  EXPECT_EQ(ours.status, reference.status) << ours.err;
  EXPECT_EQ(ours.out, reference.out) << ours.err;
  strings left = reference.left;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(as_the_sandbox_sees(ours.left), left);
  // Every name the rules refused is the sandbox's: a refusal of one is the
  // link rule answering the semaphore library's first try (links denied).
  // mkdir -p asks for /dev/shm itself, which exists: testbox notes it, and
  // answers EEXIST as the kernel does before any rule is looked at.
  std::ifstream noted(refusals);
  strings refused;
  for (std::string line; std::getline(noted, line);) {
    std::istringstream words(line);
    std::string call;
    words >> call;
    for (std::string name; words >> name;) {
      const bool sandboxs =
          name.rfind("/dev/shm/snap.app.", 0) == 0 || name.rfind("/dev/shm/sem.snap.app.", 0) == 0;
      if (!sandboxs && line != "mkdir /dev/shm") {
        refused.push_back(line);
      }
    }
  }
  EXPECT_EQ(refused, strings{}) << "names the rules refused";
}

INSTANTIATE_TEST_SUITE_P(Table, Tools,
                         testing::Combine(testing::ValuesIn(tools), testing::ValuesIn(modes)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

}  // namespace
}  // namespace quollex::test::files
