#!/usr/bin/python3
"""Checks a snapcraft recipe that ships quollex.

  check-snap-recipe.py RECIPE [--cmake CMAKE [--cmake-arg ARG]... [--emulator PROGRAM]]

Reads the recipe as YAML and checks the fields a packager needs: name, a
quoted version, base, confinement, a cmake part that builds the quollex tree
(a directory, or a source tarball such as the one `cmake --build build
--target package_source` makes), and apps that get the libraries through the
launcher in their command-chain or through LD_PRELOAD. With --cmake it also
pulls each part as `snapcraft --destructive-mode` does, builds and installs
the quollex part the way the cmake plugin does (its cmake-parameters,
DESTDIR), lays out the dump parts, and checks that every path the apps name
exists in that tree and that the launcher and LD_PRELOAD name the same
libraries. --emulator runs the built launcher through PROGRAM (qemu-user, for
a cross build).

In destructive mode snapcraft's work directories (parts/, stage/, prime/)
lie in the project directory, the one holding snap/snapcraft.yaml; pulling a
local source that contains the project directory leaves the project
directory out of the copy. The check copies a local source the same way, so
a recipe whose part's source is a directory above the project (the example's
`source: ..`) is built without it.

Exits 0 when the recipe passes, 1 when it does not, 77 (skipped) when PyYAML
is missing and CI is not set to true.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile

try:
    import yaml
except ImportError:
    print("check-snap-recipe: PyYAML is missing (Debian: python3-yaml)", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

LAUNCHER = "quollex-run"
LIBRARY = re.compile(r"^libquollex-[a-z-]+\.so$")
SNAP_NAME = re.compile(r"^(?=.*[a-z])[a-z0-9]+(-[a-z0-9]+)*$")


class Recipe:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        directory = os.path.dirname(self.path)
        # snap/snapcraft.yaml belongs to the directory above snap/.
        if os.path.basename(directory) == "snap":
            directory = os.path.dirname(directory)
        self.project = directory
        self.problems = []
        self.emulator = []
        with open(self.path, encoding="utf-8") as f:
            self.data = yaml.safe_load(f)

    def problem(self, text):
        self.problems.append(text)

    def source_dir(self, part):
        source = part.get("source")
        if not isinstance(source, str) or re.match(r"^[a-z+]+://", source):
            return None
        return os.path.normpath(os.path.join(self.project, source))

    def pull(self, source, dest):
        """Copies the local SOURCE (a directory or a tarball) to DEST as
        snapcraft's destructive mode pulls it; returns the tree to build."""
        if os.path.isfile(source):
            with tarfile.open(source) as tar:
                tar.extractall(dest)
            entries = os.listdir(dest)
            # A tarball with one top directory is built from inside it.
            if len(entries) == 1 and os.path.isdir(os.path.join(dest, entries[0])):
                return os.path.join(dest, entries[0])
            return dest
        project = os.path.realpath(self.project)
        real_source = os.path.realpath(source)
        skip = set()
        if os.path.commonpath([project, real_source]) == real_source:
            rel = os.path.relpath(project, real_source)
            if rel != ".":
                skip.add(rel)
        work = {"parts", "stage", "prime", ".snapcraft"}

        def ignore(directory, names):
            rel_dir = os.path.relpath(os.path.realpath(directory), real_source)
            left_out = []
            for name in names:
                rel = os.path.normpath(os.path.join(rel_dir, name))
                if rel in skip or (rel_dir == "." and (name in work or name.endswith(".snap"))):
                    left_out.append(name)
                # Unlike snapcraft, build trees inside the source are not
                # copied: they do not change the build, only its time.
                elif os.path.isfile(os.path.join(directory, name, "CMakeCache.txt")):
                    left_out.append(name)
            return left_out

        shutil.copytree(real_source, dest, symlinks=True, ignore=ignore)
        return dest

    def check_fields(self):
        d = self.data
        if not isinstance(d, dict):
            self.problem("the recipe is not a mapping")
            return
        name = d.get("name")
        if not isinstance(name, str) or len(name) > 40 or not SNAP_NAME.match(name):
            self.problem(f"name {name!r}: lower-case letters, digits and single hyphens, at most 40")
        if not isinstance(d.get("version"), str):
            self.problem(f"version {d.get('version')!r} must be a string (quote it)")
        if not isinstance(d.get("summary"), str) or len(d["summary"]) > 78:
            self.problem("summary: a string of at most 78 characters")
        if not isinstance(d.get("description"), str):
            self.problem("description: a string")
        if d.get("base") not in ("core20", "core22", "core24"):
            self.problem(f"base {d.get('base')!r}: core20, core22 or core24")
        if d.get("confinement") != "strict":
            self.problem(f"confinement {d.get('confinement')!r}: the library matters under strict")
        if "grade" in d and d["grade"] not in ("stable", "devel"):
            self.problem(f"grade {d['grade']!r}: stable or devel")
        self.check_parts(d.get("parts"))
        self.check_apps(d.get("apps"))

    def check_parts(self, parts):
        if not isinstance(parts, dict) or not parts:
            self.problem("parts: a non-empty mapping")
            return
        self.cmake_parts = []
        for pname, part in parts.items():
            if not isinstance(part, dict) or not isinstance(part.get("plugin"), str):
                self.problem(f"part {pname}: needs a plugin")
                continue
            if part["plugin"] == "cmake":
                self.check_cmake_part(pname, part)
            elif part["plugin"] == "dump":
                source = self.source_dir(part)
                if source is None or not os.path.isdir(source):
                    self.problem(f"part {pname}: source {part.get('source')!r} is not a directory")
                    continue
                for key in (part.get("organize") or {}):
                    if not os.path.exists(os.path.join(source, key)):
                        self.problem(f"part {pname}: organize names {key}, not in {source}")
        if not self.cmake_parts:
            self.problem("parts: no part with plugin cmake builds quollex")

    def check_cmake_part(self, pname, part):
        params = part.get("cmake-parameters", [])
        if not isinstance(params, list) or not all(isinstance(p, str) for p in params):
            self.problem(f"part {pname}: cmake-parameters must be a list of strings")
            return
        if "-DCMAKE_INSTALL_PREFIX=/usr" not in params:
            self.problem(f"part {pname}: needs -DCMAKE_INSTALL_PREFIX=/usr (the launcher "
                         "then lands in usr/bin)")
        source = self.source_dir(part)
        if source is None:
            # A remote source cannot be checked here; the apps still can.
            self.cmake_parts.append((pname, None, params))
            return
        if os.path.isfile(source):
            if not tarfile.is_tarfile(source):
                self.problem(f"part {pname}: source {source} is neither a directory nor a tarball")
                return
            with tarfile.open(source) as tar:
                lists = [m for m in tar.getnames() if re.match(r"^([^/]+/)?CMakeLists\.txt$", m)]
                member = tar.extractfile(lists[0]) if lists else None
                text = member.read().decode("utf-8") if member else ""
            if not lists:
                self.problem(f"part {pname}: tarball {source} has no CMakeLists.txt at its top")
                return
        else:
            lists = os.path.join(source, "CMakeLists.txt")
            try:
                with open(lists, encoding="utf-8") as f:
                    text = f.read()
            except OSError:
                self.problem(f"part {pname}: source {source} has no CMakeLists.txt")
                return
        if not re.search(r"^\s*project\(\s*quollex\b", text, re.M):
            self.problem(f"part {pname}: source {source} is not the quollex tree")
            return
        self.cmake_parts.append((pname, source, params))

    def check_apps(self, apps):
        self.uses = []  # (app, "chain" | "env", path relative to $SNAP)
        if not isinstance(apps, dict) or not apps:
            self.problem("apps: a non-empty mapping")
            return
        for aname, app in apps.items():
            if not isinstance(app, dict) or not isinstance(app.get("command"), str):
                self.problem(f"app {aname}: needs a command")
                continue
            chain = app.get("command-chain", [])
            if not isinstance(chain, list) or not all(isinstance(c, str) for c in chain):
                self.problem(f"app {aname}: command-chain must be a list of strings")
                chain = []
            for entry in chain:
                if entry.startswith("/") or "$" in entry:
                    self.problem(f"app {aname}: command-chain entry {entry} must be "
                                 "relative to the snap")
                elif os.path.basename(entry) == LAUNCHER:
                    self.uses.append((aname, "chain", entry))
            env = app.get("environment", {}) or {}
            preload = env.get("LD_PRELOAD") if isinstance(env, dict) else None
            if preload is not None:
                ours = []
                for entry in re.split(r"[: ]+", str(preload)):
                    if not LIBRARY.match(os.path.basename(entry)):
                        continue
                    if not entry.startswith("$SNAP/"):
                        self.problem(f"app {aname}: LD_PRELOAD entry {entry} must start "
                                     "with $SNAP/")
                    else:
                        ours.append(entry[len("$SNAP/"):])
                if ours:
                    self.uses.append((aname, "env", ":".join(ours)))
        if not self.uses:
            self.problem(f"apps: none runs {LAUNCHER} in its command-chain or has "
                         "a quollex library in LD_PRELOAD")

    def check_layout(self, cmake, cmake_args):
        """Builds the cmake parts and lays out the dump parts into one tree."""
        with tempfile.TemporaryDirectory(prefix="quollex-recipe.") as work:
            prime = os.path.join(work, "prime")
            for pname, source, params in self.cmake_parts:
                if source is None:
                    continue
                build = os.path.join(work, "parts", pname, "build")
                pulled = self.pull(source, os.path.join(work, "parts", pname, "src"))
                env = dict(os.environ, DESTDIR=prime)
                for step in ([cmake, "-S", pulled, "-B", build, *params, *cmake_args],
                             [cmake, "--build", build, "--parallel"],
                             [cmake, "--install", build]):
                    run = subprocess.run(step, env=env, capture_output=True, text=True)
                    if run.returncode != 0:
                        self.problem(f"part {pname}: {' '.join(step)} failed:\n"
                                     f"{run.stdout}{run.stderr}")
                        return
            for pname, part in self.data["parts"].items():
                if part.get("plugin") != "dump":
                    continue
                source = self.source_dir(part)
                organize = part.get("organize") or {}
                for root, _, files in os.walk(source):
                    for f in files:
                        rel = os.path.relpath(os.path.join(root, f), source)
                        dest = os.path.join(prime, organize.get(rel, rel))
                        os.makedirs(os.path.dirname(dest), exist_ok=True)
                        shutil.copy2(os.path.join(root, f), dest)

            for aname, app in self.data["apps"].items():
                for word in shlex.split(app["command"]):
                    if word.startswith("$SNAP/") and not os.path.exists(
                            os.path.join(prime, word[len("$SNAP/"):])):
                        self.problem(f"app {aname}: command names {word}, which no part "
                                     "installs")
            for aname, how, rels in self.uses:
                missing = [rel for rel in rels.split(":")
                           if not os.path.isfile(os.path.join(prime, rel))]
                if missing:
                    self.problem(f"app {aname}: {', '.join(missing)} not installed by the parts")
                    continue
                if how == "chain":
                    self.check_launcher(aname, prime, rels)

    def check_launcher(self, aname, prime, rel):
        """Runs the staged launcher; the libraries it preloads must be the ones
        LD_PRELOAD apps name, in the same order."""
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        # Under an emulator the launcher's command is a host program, which
        # cannot load the target's libraries; its dynamic linker says so on
        # standard error and goes on.
        run = subprocess.run([*self.emulator, os.path.join(prime, rel), "sh", "-c",
                              'printf %s "$LD_PRELOAD"'],
                             env=env, capture_output=True, text=True)
        real_prime = os.path.realpath(prime)
        if run.returncode != 0 or not run.stdout.startswith(real_prime + "/"):
            self.problem(f"app {aname}: the staged launcher failed: {run.stderr.strip()}")
            return
        libraries = ":".join(os.path.relpath(entry, real_prime)
                             for entry in run.stdout.split(":"))
        for other, how, paths in self.uses:
            if how == "env" and paths != libraries:
                self.problem(f"app {other}: LD_PRELOAD names {paths}, the launcher "
                             f"preloads {libraries} (relative to $SNAP)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("recipe")
    parser.add_argument("--cmake", help="build the cmake parts with this cmake")
    parser.add_argument("--cmake-arg", action="append", default=[],
                        help="extra argument for configuring the cmake parts")
    parser.add_argument("--emulator",
                        help="run the built launcher through this program (words split at spaces)")
    args = parser.parse_args()
    try:
        recipe = Recipe(args.recipe)
    except (OSError, yaml.YAMLError) as e:
        print(f"check-snap-recipe: {args.recipe}: {e}", file=sys.stderr)
        return 1
    if args.emulator:
        recipe.emulator = args.emulator.split()
    recipe.check_fields()
    if args.cmake and not recipe.problems:
        recipe.check_layout(args.cmake, args.cmake_arg)
    for text in recipe.problems:
        print(f"check-snap-recipe: {args.recipe}: {text}", file=sys.stderr)
    if recipe.problems:
        return 1
    uses = ", ".join(f"{a} ({'command-chain' if h == 'chain' else 'LD_PRELOAD'})"
                     for a, h, _ in recipe.uses)
    print(f"check-snap-recipe: {args.recipe}: ok; quollex used by {uses}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
