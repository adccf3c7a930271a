#!/usr/bin/env python3
"""The output the documents quote, produced again and compared.

Every fenced block without a language in README.md and docs/packaging.md is
output that a command printed. For each one the table below says which
command: where the block follows a ```sh block, the last line of that block,
run as the document writes it; otherwise the command in the table (a
program inside a snap, here under the replica of a snap's rules). Each runs
in a private, empty /dev/shm (testbox), from a directory where build/ is this
build tree, stage/ its install (cmake --install, made here) and examples/
the source's, with
stage/bin first on PATH and Debian's python3 next. The output (standard
output and standard error together) must be the block, or its first or last
lines where the table says so, once the parts that differ from run to run
are set aside: the random parts of Python's names (mp-XXXXXXXX,
psm_XXXXXXXX), the C library's temporary names (.XXXXXX) and the project's
version.

A block that no entry claims fails the test, and so does an entry that finds
no block: a document cannot quote output that nobody checks.

  doc-output-test.py SOURCE_DIR BUILD_DIR CMAKE TESTBOX
  doc-output-test.py SOURCE_DIR --literal CMAKE TESTBOX

With --literal the build/ and stage/ are those the guide's quick start
makes, its build and install commands run as written in a copy of the
source's tracked files (a git checkout).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE, BUILD, CMAKE, TESTBOX = sys.argv[1:5]

# A Python program in a snap that makes a Lock, as the guide's first section
# shows it failing.
LOCK = "python3 -c 'import multiprocessing; multiprocessing.Lock()'"

# doc, the block's first line, the command (None: the ```sh block before it),
# how the block is compared (all, head, tail), the snap whose rules apply
# (None: none).
CASES = [
    ("README.md", 'jobs: 3 workers opened "/jobs" by name and posted', None, "all", None),
    ("README.md", "QUOLLEX: rewritten name: snap.myapp.jobs", None, "all", None),
    ("README.md", 'jobs: 3 workers opened "/jobs" by name and posted', None, "all", None),
    ("README.md", "shared.py: 3 workers counted 3, the shared block holds 3", None, "all", None),
    ("README.md", "QUOLLEX: sem_open()", None, "all", None),
    ("docs/packaging.md", '  File "/usr/lib/python3.11/multiprocessing/synchronize.py", line 57, in __init__',
     LOCK, "tail", "myapp"),
    ("docs/packaging.md", 'jobs: 3 workers opened "/jobs" by name and posted', None, "all", None),
    ("docs/packaging.md", "QUOLLEX: rewritten name: snap.myapp.jobs", None, "all", None),
    ("docs/packaging.md", 'jobs: 3 workers opened "/jobs" by name and posted', None, "all", None),
    ("docs/packaging.md", "shared.py: 3 workers counted 3, the shared block holds 3", None, "all", None),
    ("docs/packaging.md", "Usage: quollex-run [--only NAME[,NAME...]] [--without NAME[,NAME...]] [--] COMMAND [ARG]...",
     "quollex-run --help", "head", None),
    ("docs/packaging.md", "QUOLLEX: sem_open()", None, "all", None),
    ("docs/packaging.md", "QUOLLEX: sem_open()", None, "all", None),
    ("docs/packaging.md", "QUOLLEX: shm_open()", None, "all", None),
    ("docs/packaging.md", "QUOLLEX: fstatat()", None, "all", None),
]

RANDOM = [
    (re.compile(r"mp-[a-z0-9_]{8}"), "mp-<random>"),
    (re.compile(r"psm_[0-9a-f]{8}"), "psm_<random>"),
    (re.compile(r"(QUOLLEX: tmp name: \S+)\.[A-Za-z0-9]{6}$", re.M), r"\1.<random>"),
]


def blocks(path):
    """The fenced blocks of a document: (line, language, text, end line)."""
    found, lines = [], open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^( *)```(\S*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        indent, language, start, body = len(m.group(1)), m.group(2), i + 1, []
        i += 1
        while i < len(lines) and not re.match(r"^ *```\s*$", lines[i]):
            body.append(lines[i][indent:])
            i += 1
        found.append((start, language, "\n".join(body), i))
        i += 1
    return found


def lines_of(doc):
    return open(os.path.join(SOURCE, doc), encoding="utf-8").read().split("\n")


def last_command(text):
    """The last command of a ```sh block (a line continued with \\ joined)."""
    commands, current = [], ""
    for line in text.split("\n"):
        current += line
        if current.endswith("\\"):
            current = current[:-1] + "\n"
            continue
        if current.strip() and not current.lstrip().startswith("#"):
            commands.append(current)
        current = ""
    return commands[-1] if commands else None


def normalise(text, version):
    for pattern, replacement in RANDOM:
        text = pattern.sub(replacement, text)
    return text.replace(version, "<version>").rstrip("\n")


def run(command, snap, work):
    env = {
        "PATH": f"{work}/stage/bin:/usr/bin:/bin",
        "HOME": work,
        "LC_ALL": "C.UTF-8",
    }
    box = [TESTBOX, "--private-shm"]
    if snap:
        box += ["--snap-rules", snap]
    done = subprocess.run(box + ["--", "/bin/bash", "-c", command + " 2>&1"], cwd=work, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return done.stdout.decode("utf-8", "replace")


def literal(work):
    """The guide's quick start as a packager follows it: the source's tracked
    files copied out, and the commands of its first block but the last (the
    build and the install) run as written, in bash, one after the other."""
    tracked = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], stdout=subprocess.PIPE,
                             check=True).stdout.decode().split("\0")
    for name in filter(None, tracked):
        os.makedirs(os.path.join(work, os.path.dirname(name)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), os.path.join(work, name))
    lines = lines_of("docs/packaging.md")
    start = lines.index("## Quick start")
    block = next(b for b in blocks(os.path.join(SOURCE, "docs/packaging.md"))
                 if b[0] > start and b[1] == "sh")
    commands = block[2].split("\n")[:-1]
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("QUOLLEX_JOBS", "2"))
    with open(os.path.join(work, "quick-start.log"), "w") as log:
        for command in commands:
            print(f"quick start: {command}", flush=True)
            if subprocess.run(["/bin/bash", "-c", command], cwd=work, env=env, stdout=log,
                              stderr=subprocess.STDOUT).returncode != 0:
                sys.exit(f"the quick start's command failed: {command}\n"
                         + open(os.path.join(work, "quick-start.log")).read()[-4000:])


def main():
    version = re.search(r"project\(quollex VERSION ([0-9.]+)",
                        open(os.path.join(SOURCE, "CMakeLists.txt")).read()).group(1)
    work = tempfile.mkdtemp(prefix="quollex-docs.")
    if BUILD == "--literal":
        literal(work)
    else:
        os.symlink(os.path.abspath(BUILD), os.path.join(work, "build"))
        subprocess.run([CMAKE, "--install", BUILD, "--prefix", os.path.join(work, "stage")],
                       stdout=subprocess.DEVNULL, check=True)
        os.symlink(os.path.join(SOURCE, "examples"), os.path.join(work, "examples"))
    passed = failed = 0

    def verdict(ok, what, *details):
        nonlocal passed, failed
        if ok:
            passed += 1
            print(f"ok   {what}")
        else:
            failed += 1
            print(f"FAIL {what}")
            for detail in details:
                print("\n".join("     " + line for line in detail.split("\n")))

    claimed = set()
    for doc, first, command, compare, snap in CASES:
        found = blocks(os.path.join(SOURCE, doc))
        # The first unclaimed output block that begins with this line.
        index = next((i for i, (line, language, text, _) in enumerate(found)
                      if language == "" and text.split("\n")[0] == first
                      and (doc, i) not in claimed), None)
        if index is None:
            verdict(False, f"{doc}: a block of output that begins with {first!r}",
                    "there is none (left over from a table entry)")
            continue
        claimed.add((doc, index))
        line, _, quoted, _ = found[index]
        if command is None:
            # The ```sh block before it, with no heading in between.
            before = found[index - 1] if index > 0 else None
            between = lines_of(doc)[before[3] + 1:line - 1] if before else []
            if before and before[1] == "sh" and not any(b.startswith("#") for b in between):
                command = last_command(before[2])
            if command is None:
                verdict(False, f"{doc}:{line}: the output follows the command that prints it",
                        "no ```sh block right before it in its section")
                continue
        out = normalise(run(command, snap, work), version).split("\n")
        want = normalise(quoted, version).split("\n")
        got = {"all": out, "head": out[:len(want)], "tail": out[-len(want):]}[compare]
        verdict(got == want, f"{doc}:{line}: {command}",
                "the document quotes:", "\n".join(want), "the command printed:", "\n".join(out))

    for doc in sorted({case[0] for case in CASES} | {"README.md", "docs/packaging.md"}):
        for i, (line, language, text, _) in enumerate(blocks(os.path.join(SOURCE, doc))):
            if language == "" and (doc, i) not in claimed:
                verdict(False, f"{doc}:{line}: quoted output that no check runs", text)
    subprocess.run(["rm", "-rf", work], check=False)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
