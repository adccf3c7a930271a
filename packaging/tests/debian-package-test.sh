#!/bin/sh
# The Debian source package (debian/) as a Debian packager builds it: the
# tracked tree copied out, built with dpkg-buildpackage (source and binary
# packages, the debug symbols package debhelper makes beside them), checked
# with lintian --pedantic, installed with dpkg, used through its launcher and
# its check, and purged again.
#
#   debian-package-test.sh [WORK_DIR]
#
# Needs root (dpkg -i), dpkg-buildpackage with debhelper, lintian, cmake, a
# C++ compiler, libseccomp-dev and python3.
set -eu

here=$(cd "$(dirname "$0")" && pwd -P)
source_dir=$(cd "$here/../.." && pwd -P)
# shellcheck source=tests/support/verdicts.sh
. "$(dirname "$0")/../../tests/support/verdicts.sh"
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../../tests/support/libraries.sh"
die() {
  printf 'debian-package-test: %s\n' "$*" >&2
  failed=$((failed + 1))
  summary
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "must run as root (it installs the packages with dpkg)"
for tool in dpkg-buildpackage dh lintian dpkg-deb cmake unshare mount python3; do
  command -v "$tool" >/dev/null 2>&1 || die "missing $tool"
done
for file in /usr/bin/quollex-run /usr/bin/quollex-check; do
  if [ -e "$file" ] && ! dpkg -S "$file" >/dev/null 2>&1; then
    die "$file exists and belongs to no package; remove it first"
  fi
done

keep=
if [ $# -ge 1 ]; then
  work=$1
  keep=yes
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-debian.XXXXXX")
fi
installed_by_us=
cleanup() {
  if [ -n "$installed_by_us" ]; then
    dpkg --purge quollex-dbgsym quollex >/dev/null 2>&1 || true
  fi
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The version is declared once, in CMakeLists.txt; debian/changelog's top
# entry must name the same.
version=$(sed -n 's/^project(quollex VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
changelog_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
if [ "$changelog_version" = "$version" ]; then
  pass "debian/changelog names the project's version, $version"
else
  fail "debian/changelog's version" "it is $changelog_version, CMakeLists.txt says $version"
fi

# --- Build -------------------------------------------------------------------
# The tree a packager unpacks: the tracked files, nothing of any build.
tree=$work/quollex-$version
mkdir -p "$tree"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$tree")
else
  (cd "$source_dir" && tar -cf - --exclude='./build*' --exclude=./.git .) | tar -xf - -C "$tree"
fi
arch=$(dpkg --print-architecture)
if (cd "$tree" && DEB_BUILD_OPTIONS="parallel=${QUOLLEX_JOBS:-2}" dpkg-buildpackage -us -uc) \
  >"$work/build.log" 2>&1; then
  pass "dpkg-buildpackage built the source and binary packages"
else
  tail -n 40 "$work/build.log"
  die "dpkg-buildpackage failed (the whole log: $work/build.log)"
fi
deb=$work/quollex_${version}_$arch.deb
dbgsym=$work/quollex-dbgsym_${version}_$arch.deb
changes=$work/quollex_${version}_$arch.changes
problem=
for file in "$deb" "$dbgsym" "$changes" "$work/quollex_$version.dsc"; do
  [ -f "$file" ] || problem="$problem ${file##*/} missing;"
done
[ -z "$problem" ] || die "packages missing:$problem"

# --- What was built ----------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
problem=
[ "$(field "$deb" Section)" = utils ] || problem="Section is '$(field "$deb" Section)';"
case $(field "$deb" Homepage) in https://*) ;; *) problem="$problem no https Homepage;" ;; esac
[ -n "$(field "$deb" Maintainer)" ] || problem="$problem no Maintainer;"
case $(field "$deb" Depends) in
  *libc6*) ;; *) problem="$problem Depends lacks libc6;" ;;
esac
case $(field "$deb" Depends) in
  *libseccomp2*) ;; *) problem="$problem Depends lacks libseccomp2 (quollex-check);" ;;
esac
if [ -z "$problem" ]; then
  pass "quollex: Section $(field "$deb" Section), Homepage $(field "$deb" Homepage), Depends: $(field "$deb" Depends)"
else
  fail "quollex's control fields" "$problem"
fi

dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -v '/$' | sed 's|^\./|/|' | sort >"$work/contents"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libraries=$tree/obj-$multiarch/quollex-libraries.txt
# shellcheck disable=SC2046 # one word a library
for file in /usr/bin/quollex-run /usr/bin/quollex-check \
  $(library_file_names "$libraries" " " | tr ' ' '\n' | sed "s|^|/usr/lib/$multiarch/quollex/|") \
  /usr/share/man/man1/quollex-run.1.gz /usr/share/man/man1/quollex-check.1.gz \
  /usr/share/doc/quollex/copyright /usr/share/doc/quollex/changelog.gz \
  /usr/share/doc/quollex/examples/jobs.c /usr/share/doc/quollex/examples/shared.py; do
  grep -qx "$file" "$work/contents" || problem="$problem $file;"
done
if [ -z "$problem" ]; then
  pass "quollex holds the launcher, the check, the three libraries, both manual pages and the examples"
else
  fail "quollex's files" "missing:$problem" "$(cat "$work/contents")"
fi
# The copyright file is debian/copyright, in the machine-readable format.
if dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/quollex/copyright |
  cmp -s - "$source_dir/debian/copyright"; then
  pass "the copyright file is debian/copyright"
else
  fail "the copyright file" "it differs from debian/copyright"
fi

# Built with Debian's flags (hardening among them), each packaged library
# still exports only its calls, needs the C library alone and has no
# initialisers: the registered libraries, as the package's build lists them.
rm -rf "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
problem=
while read -r name library _ calls; do
  packaged=$work/unpacked/usr/lib/$multiarch/quollex/${library##*/}
  out=$(sh "$source_dir/tests/check-library.sh" "$packaged" "$calls" 2>&1) ||
    problem="$problem$name: $out
"
done <"$tree/obj-$multiarch/quollex-libraries.txt"
if [ -z "$problem" ]; then
  pass "the packaged libraries: their own calls alone exported, the C library alone needed"
else
  fail "the packaged libraries' shape" "$problem"
fi

# One file of debug information for each object, found by its build ID.
# The programs, the libraries and the loader of statically linked programs.
objects=$(grep -c -e '^/usr/bin/' -e '\.so$' -e '/quollex/quollex-load$' "$work/contents")
ids=$(dpkg-deb -c "$dbgsym" | grep -c '/usr/lib/debug/\.build-id/.*\.debug$' || true)
if [ "$ids" -eq "$objects" ]; then
  pass "quollex-dbgsym: debug information for all $objects objects"
else
  fail "quollex-dbgsym" "$ids files of debug information for $objects objects"
fi

# lintian at its most exacting, informational tags too. The one override,
# for the statically linked launcher, is installed by the build itself
# (launcher/CMakeLists.txt), for this package and the CPack one alike.
if lintian --allow-root --pedantic --display-info --fail-on error,warning,info,pedantic \
  "$changes" >"$work/lintian.log" 2>&1; then
  pass "lintian --pedantic --display-info: no tags on the source, quollex and quollex-dbgsym"
else
  fail "lintian --pedantic --display-info" "$(cat "$work/lintian.log")"
fi

# --- Installed ---------------------------------------------------------------
installed_by_us=yes
if dpkg -i "$deb" "$dbgsym" >"$work/dpkg.log" 2>&1; then
  pass "dpkg -i quollex quollex-dbgsym"
else
  fail "dpkg -i" "$(cat "$work/dpkg.log")"
  summary
  exit 1
fi
out=$(/usr/bin/quollex-run --version 2>&1 || true)
if [ "$out" = "quollex-run $version" ]; then
  pass "installed launcher: $out"
else
  fail "installed launcher --version" "$out"
fi

# The installed example through the installed launcher, in an empty private
# /dev/shm: it works, every name it made is the snap's, nothing is left.
set +e
# shellcheck disable=SC2016
out=$(unshare -m sh -c '
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 125
  SNAP_NAME=debpkg QUOLLEX_DEBUG= /usr/bin/quollex-run python3 /usr/share/doc/quollex/examples/shared.py 2>"$1"
  status=$?
  echo "left: $(ls -A /dev/shm)"
  exit $status' sh "$work/err")
status=$?
set -e
names=$(sed -n 's/^QUOLLEX: rewritten [a-z]*: //p' "$work/err" | sed 's|^/dev/shm/||; s|^/||' | cut -d. -f1-2 | sort -u)
case $status:$out:$names in
  "0:shared.py: 3 workers counted 3, the shared block holds 3"*"left: ":snap.debpkg)
    pass "the installed example through the installed launcher: every name under snap.debpkg, none left"
    ;;
  *) fail "the installed example through the installed launcher" "status $status" "$out" \
    "names: $names" "$(cat "$work/err")" ;;
esac

# The installed check, reporting only: without the libraries the C
# library's semaphore files are refused (status 99), with them none.
set +e
# shellcheck disable=SC2016
unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 125
  exec /usr/bin/quollex-check --instance debpkg --report "$1" \
    --without "$2" -- python3 /usr/share/doc/quollex/examples/shared.py' \
  sh "$work/without" "$(library_names "$libraries" ,)" >/dev/null 2>&1
without=$?
# shellcheck disable=SC2016
unshare -m sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 125
  exec /usr/bin/quollex-check --instance debpkg --report "$1" \
    -- python3 /usr/share/doc/quollex/examples/shared.py' sh "$work/with" >/dev/null 2>&1
with=$?
set -e
if [ "$without" -eq 99 ] && [ "$with" -eq 0 ]; then
  pass "the installed check: status 99 without the libraries, 0 with them"
else
  fail "the installed check" "status $without without the libraries, $with with them" \
    "$(cat "$work/without" "$work/with" 2>/dev/null)"
fi

# --- Purged ------------------------------------------------------------------
if dpkg --purge quollex-dbgsym quollex >"$work/dpkg.log" 2>&1 &&
  [ ! -e /usr/bin/quollex-run ] && [ ! -e /usr/share/doc/quollex ] &&
  [ ! -e "/usr/lib/$multiarch/quollex" ]; then
  installed_by_us=
  pass "dpkg --purge leaves nothing behind"
else
  fail "dpkg --purge" "$(cat "$work/dpkg.log")"
fi

summary
[ "$failed" -eq 0 ]
