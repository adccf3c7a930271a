#!/bin/sh
# What a packager builds from the source, as a packager does it, no root
# needed:
# - A reused build tree makes the same Debian package as a fresh one: the
#   README's own sequence (a plain build, then -DCMAKE_INSTALL_PREFIX=/usr on
#   the same tree, as cpack's refusal advises) against a tree configured for
#   /usr from the start. A package from the plain tree is refused, and a
#   changed CMAKE_INSTALL_LIBDIR moves the libraries, the launcher following.
# - Without libseccomp, -DQUOLLEX_REQUIRE_CHECK=ON fails configure and cpack
#   refuses a package that lacks the check.
# - The source package (cmake --build build --target package_source) holds
#   the tracked files, and a packager's own snap project that takes it as its
#   part's source passes the recipe check run from the unpacked source.
#
#   packager-test.sh [WORK_DIR]
#
# Needs cmake, cpack, dpkg-deb, a C++ compiler, the file program, and for the
# snap project python3 with PyYAML. The trees go to WORK_DIR (default: a
# fresh temporary directory, removed afterwards).
set -eu

here=$(cd "$(dirname "$0")" && pwd -P)
source_dir=$(cd "$here/../.." && pwd -P)
# shellcheck source=tests/support/verdicts.sh
. "$(dirname "$0")/../../tests/support/verdicts.sh"

if [ $# -ge 1 ]; then
  work=$1
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-reused.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
jobs=${QUOLLEX_JOBS:-2}

# build DIR [CMAKE ARG]...: configures and builds what a packager builds.
build() {
  dir=$1
  shift
  cmake -S "$source_dir" -B "$dir" -DBUILD_TESTING=OFF -DQUOLLEX_BENCHMARKS=OFF \
    -DQUOLLEX_WERROR=ON "$@" >>"$work/build.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$work/build.log" 2>&1
}
# package DIR: cpack -G DEB in DIR; its output in $work/cpack.log.
package() { (cd "$1" && cpack -G DEB) >"$work/cpack.log" 2>&1; }
# describe DEB: what a package is, less what differs between any two builds
# (times, and the bytes of the objects, whose build IDs hash the tree's path):
# each file's type, mode, owner and path, the control members and fields but
# the md5sums.
describe() {
  dpkg-deb -c "$1" | awk '{ print $1, $2, $NF }'
  dpkg-deb --ctrl-tarfile "$1" | tar -t | sort
  dpkg-deb -f "$1"
}

if ! { build "$work/fresh" -DCMAKE_INSTALL_PREFIX=/usr && package "$work/fresh"; }; then
  cat "$work/build.log" "$work/cpack.log" 2>/dev/null
  echo "the fresh tree's package failed" >&2
  exit 1
fi
fresh=$(find "$work/fresh" -maxdepth 1 -name 'quollex_*.deb')

# The plain build first: its package is refused, with what to do.
build "$work/reused" || {
  cat "$work/build.log"
  exit 1
}
if package "$work/reused"; then
  fail "a package from a tree not configured for /usr is refused" "cpack made one"
elif grep -q 'DCMAKE_INSTALL_PREFIX=/usr' "$work/cpack.log"; then
  pass "a package from a tree not configured for /usr is refused, saying why"
else
  fail "a package from a tree not configured for /usr is refused" "$(cat "$work/cpack.log")"
fi

# The same tree, reconfigured as the refusal says.
if build "$work/reused" -DCMAKE_INSTALL_PREFIX=/usr && package "$work/reused"; then
  reused=$(find "$work/reused" -maxdepth 1 -name 'quollex_*.deb')
  describe "$fresh" >"$work/fresh.txt"
  describe "$reused" >"$work/reused.txt"
  if cmp -s "$work/fresh.txt" "$work/reused.txt"; then
    pass "a reused tree and a fresh one make the same package ($(dpkg-deb -c "$fresh" | grep -c .) entries)"
  else
    fail "a reused tree and a fresh one make the same package" \
      "$(diff "$work/fresh.txt" "$work/reused.txt" || true)"
  fi
  # The launcher each package holds finds the libraries each package holds.
  for deb in "$fresh" "$reused"; do
    rm -rf "$work/unpacked"
    dpkg-deb -x "$deb" "$work/unpacked"
    out=$("$work/unpacked/usr/bin/quollex-run" --help)
    present=$(printf '%s\n' "$out" | grep -c " present  *$work/unpacked/usr/lib/[^/]*/quollex/libquollex-" || true)
    absent=$(printf '%s\n' "$out" | grep -Ec '^  [a-z-]+ +(missing|unreadable) ' || true)
    if [ "$present" -ge 1 ] && [ "$absent" -eq 0 ]; then
      pass "${deb#"$work"/}: its launcher finds its $present libraries"
    else
      fail "${deb#"$work"/}: its launcher finds its libraries" "$out"
    fi
  done
else
  fail "the reused tree reconfigured for /usr makes a package" "$(cat "$work/build.log" "$work/cpack.log")"
fi

# A changed libdir is followed, by the libraries and by the launcher.
if build "$work/reused" -DCMAKE_INSTALL_LIBDIR=lib64 &&
  cmake --install "$work/reused" --prefix "$work/stage" >"$work/install.log" 2>&1; then
  libraries=$(find "$work/stage" -name 'libquollex-*.so' | sort)
  elsewhere=$(printf '%s\n' "$libraries" | grep -v "^$work/stage/lib64/quollex/" || true)
  out=$("$work/stage/bin/quollex-run" --help)
  absent=$(printf '%s\n' "$out" | grep -Ec '^  [a-z-]+ +(missing|unreadable) ' || true)
  if [ -n "$libraries" ] && [ -z "$elsewhere" ] && [ "$absent" -eq 0 ]; then
    pass "-DCMAKE_INSTALL_LIBDIR=lib64 on a reused tree: libraries in lib64/quollex, found by the launcher"
  else
    fail "-DCMAKE_INSTALL_LIBDIR=lib64 on a reused tree" "libraries: $libraries" "$out"
  fi
else
  fail "-DCMAKE_INSTALL_LIBDIR=lib64 on a reused tree" "$(cat "$work/build.log" "$work/install.log")"
fi

# Without libseccomp the check cannot be built: asked for
# (-DQUOLLEX_REQUIRE_CHECK=ON, as debian/rules asks) that is a configure
# error naming the package; not asked for, the build leaves the check out and
# cpack refuses a package without it rather than make a smaller one.
if cmake -S "$source_dir" -B "$work/noseccomp" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DQUOLLEX_BENCHMARKS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Seccomp=ON -DQUOLLEX_REQUIRE_CHECK=ON \
  >"$work/noseccomp.log" 2>&1; then
  fail "-DQUOLLEX_REQUIRE_CHECK=ON without libseccomp is a configure error" "configure passed"
elif grep -q 'libseccomp-dev' "$work/noseccomp.log"; then
  pass "-DQUOLLEX_REQUIRE_CHECK=ON without libseccomp is a configure error naming libseccomp-dev"
else
  fail "-DQUOLLEX_REQUIRE_CHECK=ON without libseccomp" "$(cat "$work/noseccomp.log")"
fi
rm -rf "$work/noseccomp"
if build "$work/noseccomp" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_DISABLE_FIND_PACKAGE_Seccomp=ON; then
  if package "$work/noseccomp"; then
    fail "a package without quollex-check is refused" "cpack made one"
  elif grep -q 'quollex-check is missing' "$work/cpack.log"; then
    pass "a package without quollex-check is refused, saying why"
  else
    fail "a package without quollex-check is refused" "$(cat "$work/cpack.log")"
  fi
else
  fail "a build without libseccomp" "$(cat "$work/build.log")"
fi

# --- The source package, and a packager's snap project built from it ---------
version=$(sed -n 's/^project(quollex VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
tarball=$work/fresh/quollex-$version.tar.gz
if cmake --build "$work/fresh" --target package_source >"$work/source.log" 2>&1 && [ -f "$tarball" ]; then
  tar -tzf "$tarball" | grep -v '/$' | sed "s|^quollex-$version/||" | sort >"$work/tarball.txt"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source_dir" ls-files | sort >"$work/tracked.txt"
    if cmp -s "$work/tracked.txt" "$work/tarball.txt"; then
      pass "quollex-$version.tar.gz holds the $(grep -c . "$work/tracked.txt") tracked files, nothing else"
    else
      fail "quollex-$version.tar.gz holds the tracked files" \
        "$(diff "$work/tracked.txt" "$work/tarball.txt" || true)"
    fi
  else
    echo "skip comparing the source package with git ls-files (not a git checkout)"
  fi
  # A project of the packager's own: the example recipe with the tarball as
  # the quollex part's source, the demo program beside it.
  project=$work/myapp
  mkdir -p "$project/snap"
  cp "$tarball" "$project/"
  cp -R "$source_dir/packaging/snap/local" "$project/snap/local"
  sed "s|^    source: \.\.\$|    source: quollex-$version.tar.gz|" \
    "$source_dir/packaging/snap/snapcraft.yaml" >"$project/snap/snapcraft.yaml"
  mkdir "$work/unpacked-source"
  tar -xzf "$tarball" -C "$work/unpacked-source"
  check=$work/unpacked-source/quollex-$version/packaging/tests/check-snap-recipe.py
  python=$(command -v python3 || true)
  if [ -z "$python" ] || ! "$python" -c 'import yaml' 2>/dev/null; then
    if [ "${CI-}" = true ]; then
      fail "a packager's snap project from the source package" "needs python3 and PyYAML"
    else
      echo "skip a packager's snap project (needs python3 and PyYAML: Debian python3-yaml)"
    fi
  elif ! grep -q "source: quollex-$version.tar.gz" "$project/snap/snapcraft.yaml"; then
    fail "a packager's snap project from the source package" "the example recipe has no 'source: ..'"
  elif (cd "$project" && "$python" "$check" snap/snapcraft.yaml --cmake cmake \
    --cmake-arg=-DQUOLLEX_WERROR=ON) >"$work/check.log" 2>&1; then
    pass "a packager's snap project with the source package as its part: the recipe check passes"
  else
    fail "a packager's snap project from the source package" "$(cat "$work/check.log")"
  fi
else
  fail "cmake --build --target package_source makes quollex-$version.tar.gz" "$(cat "$work/source.log")"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
