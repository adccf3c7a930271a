#!/bin/sh
# Installed-layout test: builds the Debian package, installs it into this
# machine with dpkg, runs a real program (Python's multiprocessing) through
# the installed /usr/bin/quollex-run under a snap name in a private /dev/shm
# and the installed /usr/bin/quollex-check on it, with and without the libraries,
# then removes the package and checks that nothing of it is left.
#
#   installed-test.sh [BUILD_DIR]
#
# Needs root (dpkg, mount namespaces), cmake, cpack, a C++ compiler,
# libseccomp-dev (for the project's testbox) and /usr/bin/python3.
# BUILD_DIR defaults to a fresh temporary directory. Exits non-zero on any
# failure.
set -eu

here=$(cd "$(dirname "$0")" && pwd -P)
source_dir=$(cd "$here/../.." && pwd -P)
demo=$source_dir/packaging/snap/local/semdemo.py
python=/usr/bin/python3
snap=quollextest
launcher=/usr/bin/quollex-run
check=/usr/bin/quollex-check

# shellcheck source=tests/support/verdicts.sh
. "$(dirname "$0")/../../tests/support/verdicts.sh"
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../../tests/support/libraries.sh"
die() {
  printf 'installed-test: %s\n' "$*" >&2
  failed=$((failed + 1))
  summary
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "must run as root (it installs a package with dpkg)"
for tool in cmake cpack dpkg dpkg-deb lintian unshare mount "$python"; do
  command -v "$tool" >/dev/null 2>&1 || die "missing $tool"
done
if command -v dpkg-architecture >/dev/null 2>&1; then
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
else
  multiarch=$(${CC:-cc} -print-multiarch)
fi
[ -n "$multiarch" ] || die "cannot tell the multiarch triplet"
libdir=/usr/lib/$multiarch/quollex
docfile=/usr/share/doc/quollex/packaging.md
copyright=/usr/share/doc/quollex/copyright
changelog=/usr/share/doc/quollex/changelog.gz
manpage=/usr/share/man/man1/quollex-run.1.gz
check_manpage=/usr/share/man/man1/quollex-check.1.gz
# lintian's note that the launcher is statically linked on purpose.
overrides=/usr/share/lintian/overrides/quollex

# A file of the same name that dpkg does not know would be overwritten by the
# install and deleted by the removal: refuse rather than damage the machine.
refuse_strangers() {
  for file in "$@"; do
    if [ -e "$file" ] && ! dpkg -S "$file" >/dev/null 2>&1; then
      die "$file exists and belongs to no package; remove it first"
    fi
  done
}
refuse_strangers "$launcher" "$check"

work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-installed.XXXXXX")
build=${1:-$work/build}
installed_by_us=
cleanup() {
  if [ -n "$installed_by_us" ] && dpkg -s quollex >/dev/null 2>&1; then
    dpkg --purge quollex >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- Build the package, as a packager would -----------------------------------
echo "building in $build"
if ! {
  cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUOLLEX_BENCHMARKS=OFF \
    -DQUOLLEX_WERROR=ON -DQUOLLEX_REQUIRE_CHECK=ON &&
    cmake --build "$build" --parallel &&
    (cd "$build" && cpack -G DEB)
} >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  die "building the package failed"
fi
deb=$(find "$build" -maxdepth 1 -name 'quollex_*.deb' | head -n 1)
[ -n "$deb" ] || die "cpack made no quollex_*.deb in $build"
pass "cpack -G DEB built ${deb##*/}"
# The libraries, as the build lists them, where the package installs them.
libraries=$(library_file_names "$build/quollex-libraries.txt" | tr ' ' '\n' | sed "s|^|$libdir/|")
[ -n "$libraries" ] || die "the build lists no libraries"
# shellcheck disable=SC2086 # one word a library
refuse_strangers $libraries

# The project's testbox, built on its own: it denies hard links the way a
# snap's confinement does.
if ! {
  cmake -S "$source_dir/testbox" -B "$build/testbox" &&
    cmake --build "$build/testbox"
} >"$work/testbox.log" 2>&1; then
  cat "$work/testbox.log"
  die "building testbox failed"
fi
testbox=$build/testbox/testbox

# --- The package as built ---------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
problem=
[ "$(field Package)" = quollex ] || problem="Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  problem="Architecture is '$(field Architecture)'"
# The C library, and libseccomp for the check (with the C++ runtime it uses).
case $(field Depends) in
  libc6*libseccomp2* | *libseccomp2*libc6*) ;;
  *) problem="Depends is '$(field Depends)', expected libc6 and libseccomp2" ;;
esac
[ -n "$(field Maintainer)" ] || problem="no Maintainer"
[ -n "$(field Description)" ] || problem="no Description"
if [ -z "$problem" ]; then
  pass "control fields: $(field Package) $(field Version) $(field Architecture), Depends: $(field Depends)"
else
  fail "control fields" "$problem"
fi

# The guide names every package this one depends on (docs/packaging.md,
# "Quick start"), and no other.
depends=$(field Depends | tr ',' '\n' | sed 's/(.*//; s/ //g' | grep . | sort)
# shellcheck disable=SC2016
named=$(sed -n '/^The package `quollex` (section/,/^$/p' "$source_dir/docs/packaging.md" |
  tr -s ' \n' '  ' | sed -n 's/.*depends on \(.*\), each with its minimum version.*/\1/p' |
  grep -o '`[a-z0-9.+-]*`' | tr -d '`' | sort)
if [ -n "$depends" ] && [ "$depends" = "$named" ]; then
  pass "the guide names the package's dependencies: $(printf '%s\n' "$depends" | paste -sd ' ' -)"
else
  fail "the guide names the package's dependencies" "Depends: $(field Depends)" \
    "the guide names: $(printf '%s\n' "$named" | paste -sd ' ' -)"
fi

# Exactly these files, nothing under /usr/local, no stray build products.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$work/contents"
# The loader of statically linked programs, where the build makes one (x86_64).
loader=
[ "$(field Architecture)" = amd64 ] && loader=/usr/lib/$multiarch/quollex/quollex-load
# shellcheck disable=SC2086 # one word a library
printf '%s\n' "$launcher" "$check" $libraries "$docfile" \
  "$copyright" "$changelog" "$manpage" "$check_manpage" "$overrides" ${loader:+"$loader"} | sort >"$work/expected"
if cmp -s "$work/contents" "$work/expected"; then
  pass "package holds $(paste -sd' ' "$work/expected")"
else
  fail "package contents" "$(diff "$work/expected" "$work/contents" || true)"
fi

# The licence travels as Debian's copyright file.
if dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$copyright" | cmp -s - "$source_dir/LICENSE"; then
  pass "copyright file is the project's LICENSE"
else
  fail "copyright file" "$copyright in the package differs from LICENSE"
fi

# lintian: no errors; every warning it may give is explained in docs/packaging.md.
if lintian --allow-root --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian: no errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings"
  grep '^W:' "$work/lintian.log" | sed 's/^/     /' || true
else
  fail "lintian" "$(cat "$work/lintian.log")"
fi

# --- Install --------------------------------------------------------------------
installed_by_us=yes
if dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  pass "dpkg -i"
else
  fail "dpkg -i" "$(cat "$work/dpkg.log")"
  summary
  exit 1
fi
problem=
# shellcheck disable=SC2086 # one word a library
for file in "$launcher" "$check" $libraries "$docfile" \
  "$copyright" "$changelog" "$manpage" "$check_manpage" "$overrides"; do
  [ -f "$file" ] || problem="$problem $file missing;"
  dpkg -L quollex | grep -qx "$file" || problem="$problem $file not listed by dpkg -L;"
done
[ -x "$launcher" ] || problem="$problem $launcher not executable;"
[ -x "$check" ] || problem="$problem $check not executable;"
if [ -z "$problem" ]; then pass "installed files in place"; else fail "installed files" "$problem"; fi

out=$("$launcher" --version 2>&1) || true
if [ "$out" = "quollex-run $(field Version)" ]; then
  pass "installed launcher: $out"
else
  fail "installed launcher --version" "$out"
fi

# --- A real program through the installed launcher -------------------------------
# shm CMD...: runs CMD in a mount namespace with an empty tmpfs on /dev/shm;
# sets status, out and err, and listing to what /dev/shm holds afterwards.
shm() {
  set +e
  # shellcheck disable=SC2016
  unshare -m sh -c '
    listing=$1; shift
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 125
    "$@"
    status=$?
    ls -A /dev/shm >"$listing"
    exit $status' sh "$work/listing" "$@" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  listing=$(cat "$work/listing" 2>/dev/null || echo "(no listing)")
}

start_methods=$("$python" -c 'import multiprocessing as m; print(" ".join(m.get_all_start_methods()))')
expected_out=$(for m in $start_methods; do echo "semdemo: $m: ok"; done)

# Each case: label, environment assignments, the confinement in force (none;
# a snap's /dev/shm rules, "snap"; or those of older snapd, which also refuse
# the hard link to sem.snap.*, "old-snap"), whether the launcher is used, and
# the sandbox name every mapped name must carry (the debug lines show them).
while IFS='|' read -r label environment rules use_launcher sandbox; do
  [ -n "$label" ] || continue
  # The assignments are words of their own.
  # shellcheck disable=SC2086
  set -- env $environment
  : >"$work/refusals"
  case $rules in
    snap) set -- "$@" "$testbox" --snap-rules "$snap" --refusals "$work/refusals" -- ;;
    old-snap)
      set -- "$@" "$testbox" --snap-rules "$snap" --links denied --refusals "$work/refusals" --
      ;;
  esac
  if [ "$use_launcher" = launcher ]; then
    set -- "$@" "$launcher"
  fi
  shm "$@" "$python" "$demo"
  problem=
  if [ "$use_launcher" != launcher ]; then
    # Without the libraries the C library's temporary file sem.XXXXXX is
    # refused: the failure the launcher exists to cure, as a snap user meets it.
    case $err in
      *"PermissionError: [Errno 13] Permission denied"*) ;;
      *) problem="expected PermissionError without the launcher; status $status" ;;
    esac
    grep -q ' /dev/shm/sem\.' "$work/refusals" || problem="$problem no refusal of sem.*;"
  else
    [ "$status" -eq 0 ] || problem="exit status $status"
    [ "$out" = "$expected_out" ] || problem="$problem output differs;"
    # Python reports leaked semaphores (a sem_unlink that missed its file)
    # and failures in children on stderr.
    stray=$(printf '%s\n' "$err" | grep -i -e traceback -e error -e warning -e leaked || true)
    [ -z "$stray" ] || problem="$problem unexpected stderr;"
    # The fallback notice appears exactly where hard links are refused.
    case $rules:$err in
      old-snap:*"Falling back to rename()"*) ;;
      old-snap:*) problem="$problem no rename fallback notice;" ;;
      *"Falling back to rename()"*) problem="$problem a fallback notice where links work;" ;;
    esac
    # Where links are refused, the library's own link is the one refusal
    # expected: it is how the library learns to move the file instead.
    tried=$(grep -v -E "^(link|linkat) /dev/shm/sem\.snap\.$snap\." "$work/refusals" || true)
    [ "$rules" = old-snap ] || tried=$(cat "$work/refusals")
    [ -z "$tried" ] || problem="$problem names outside the snap's rules tried: $tried;"
    # The debug lines of concurrent processes interleave, but each name is
    # written whole: every mapped name must carry this sandbox name.
    names=$(printf '%s\n' "$err" | grep -o 'snap\.[A-Za-z0-9_-]*\.mp-' | sort -u)
    [ "$names" = "snap.$sandbox.mp-" ] ||
      problem="$problem mapped names carry '$names', expected snap.$sandbox.mp-;"
  fi
  [ -z "$listing" ] || problem="$problem /dev/shm not empty afterwards: $listing"
  if [ -z "$problem" ]; then
    pass "$label"
  else
    fail "$label" "$problem" "stdout: $out" "stderr: $err"
  fi
done <<CASES
multiprocessing under SNAP_NAME|SNAP_NAME=$snap QUOLLEX_DEBUG=|none|launcher|$snap
multiprocessing under SNAP_INSTANCE_NAME|SNAP_INSTANCE_NAME=${snap}_two SNAP_NAME=$snap QUOLLEX_DEBUG=|none|launcher|${snap}_two
a snap's rules, no launcher: Permission denied|SNAP_NAME=$snap|snap|direct|
a snap's rules, through the launcher|SNAP_NAME=$snap QUOLLEX_DEBUG=|snap|launcher|$snap
older snapd's rules (no hard links), through the launcher|SNAP_NAME=$snap QUOLLEX_DEBUG=|old-snap|launcher|$snap
CASES

# While semaphores are alive (the spawn start method keeps them by name until
# the end) /dev/shm holds only sem.snap.<name>.*, which a program without the
# libraries lists; the program itself sees its own names (sem.mp-*) through
# the files library. The debug lines show every name the library handed on
# and every temporary file it made.
live='
import multiprocessing, os, subprocess
ctx = multiprocessing.get_context("spawn")
keep = [ctx.Lock(), ctx.Semaphore(3), ctx.Event()]
print("\n".join("seen " + n for n in sorted(os.listdir("/dev/shm"))))
subprocess.run(["/bin/ls", "-1", "/dev/shm"], env={"PATH": "/usr/bin:/bin"}, check=True)
'
shm env SNAP_INSTANCE_NAME="${snap}_live" QUOLLEX_DEBUG= "$launcher" "$python" -c "$live"
problem=
[ "$status" -eq 0 ] || problem="exit status $status;"
files=$(printf '%s\n' "$out" | grep -v -e '^$' -e '^seen ' || true)
seen=$(printf '%s\n' "$out" | sed -n 's/^seen //p')
[ "$(printf '%s\n' "$files" | grep -c .)" -ge 3 ] || problem="$problem fewer than 3 semaphore files;"
outside=$(printf '%s\n' "$files" | grep -v -e '^$' -e "^sem\\.snap\\.${snap}_live\\." || true)
[ -z "$outside" ] || problem="$problem files outside sem.snap.${snap}_live.*: $outside;"
[ "$seen" = "$(printf '%s\n' "$files" | sed "s/^sem\\.snap\\.${snap}_live\\./sem./")" ] ||
  problem="$problem the program's own listing is not its names as it wrote them: $seen;"
names=$(printf '%s\n' "$err" | sed -n 's/^QUOLLEX: rewritten name: //p')
tmps=$(printf '%s\n' "$err" | sed -n 's/^QUOLLEX: tmp name: //p')
[ -n "$names" ] && [ -n "$tmps" ] || problem="$problem no debug lines;"
bad=$(printf '%s\n' "$names" | grep -v "^snap\\.${snap}_live\\.mp-" || true)
bad=$bad$(printf '%s\n' "$tmps" | grep -v "^/dev/shm/snap\\.${snap}_live\\.mp-" || true)
[ -z "$bad" ] || problem="$problem names outside the snap's namespace: $bad;"
[ -z "$listing" ] || problem="$problem /dev/shm not empty afterwards: $listing"
if [ -z "$problem" ]; then
  pass "live semaphores only under sem.snap.<name>.*, debug names agree"
else
  fail "live semaphores" "$problem" "stdout: $out" "stderr: $err"
fi

# Shared memory, attached by name from a spawned child, and the
# multiprocessing heap (a file Python makes in /dev/shm) under a snap's rules:
# refused without the launcher, kept in the snap's names through it.
shared='
import multiprocessing as mp
from multiprocessing import shared_memory
def child(name, total):
    block = shared_memory.SharedMemory(name=name)
    block.buf[0] = 42
    block.close()
    total.value += 1
if __name__ == "__main__":
    mp.set_start_method("spawn")
    block = shared_memory.SharedMemory(create=True, size=64)
    total = mp.Value("i", 0)
    p = mp.Process(target=child, args=(block.name, total))
    p.start()
    p.join()
    print("shared", block.buf[0], total.value)
    block.close()
    block.unlink()
'
printf '%s\n' "$shared" >"$work/shared.py"
for use_launcher in direct launcher; do
  : >"$work/refusals"
  if [ "$use_launcher" = launcher ]; then
    shm env SNAP_NAME="$snap" "$testbox" --snap-rules "$snap" --refusals "$work/refusals" -- \
      "$launcher" "$python" "$work/shared.py"
  else
    shm env SNAP_NAME="$snap" "$testbox" --snap-rules "$snap" --refusals "$work/refusals" -- \
      "$python" "$work/shared.py"
  fi
  problem=
  if [ "$use_launcher" = launcher ]; then
    [ "$status" -eq 0 ] && [ "$out" = "shared 42 1" ] || problem="status $status, output '$out';"
    [ ! -s "$work/refusals" ] || problem="$problem names outside the rules tried: $(cat "$work/refusals");"
  else
    case $err in
      *"PermissionError: [Errno 13] Permission denied"*) ;;
      *) problem="expected PermissionError without the launcher; status $status" ;;
    esac
  fi
  [ -z "$listing" ] || problem="$problem /dev/shm not empty afterwards: $listing"
  if [ -z "$problem" ]; then
    pass "shared memory and the multiprocessing heap under a snap's rules, $use_launcher"
  else
    fail "shared memory and the multiprocessing heap, $use_launcher" "$problem" "stderr: $err"
  fi
done

# --- The packager's check, as installed ---------------------------------------
# Reporting only, in an empty /dev/shm: with the libraries nothing is
# refused; without them the C library's semaphore files are, each attributed
# to the semaphores library, and the status says so.
for libraries in all none; do
  : >"$work/report"
  if [ "$libraries" = all ]; then
    shm env SNAP_NAME="$snap" "$check" --report "$work/report" -- "$python" "$demo"
  else
    shm env SNAP_NAME="$snap" "$check" --report "$work/report" \
      --without "$(library_names "$build/quollex-libraries.txt" ,)" -- "$python" "$demo"
  fi
  report=$(cat "$work/report")
  problem=
  if [ "$libraries" = all ]; then
    [ "$status" -eq 0 ] || problem="exit status $status;"
    [ "$out" = "$expected_out" ] || problem="$problem output differs;"
    case $report in
      *" 0 refused; the command exited with status 0") ;;
      *) problem="$problem refusals reported;" ;;
    esac
  else
    [ "$status" -eq 99 ] || problem="exit status $status, expected 99;"
    printf '%s\n' "$report" | grep -q "^      /dev/shm/sem\..* would be kept by the semaphores library$" ||
      problem="$problem no semaphore file attributed to the semaphores library;"
  fi
  [ -z "$listing" ] || problem="$problem /dev/shm not empty afterwards: $listing"
  if [ -z "$problem" ]; then
    pass "installed quollex-check, libraries: $libraries"
  else
    fail "installed quollex-check, libraries: $libraries" "$problem" "report: $report" "stderr: $err"
  fi
done

# --- Remove -------------------------------------------------------------------
if dpkg -r quollex >"$work/dpkg.log" 2>&1; then
  pass "dpkg -r"
else
  fail "dpkg -r" "$(cat "$work/dpkg.log")"
fi
problem=
# shellcheck disable=SC2086 # one word a library
for file in "$launcher" "$check" $libraries "$docfile" \
  "$copyright" "$changelog" "$manpage" "$check_manpage" "$overrides" /usr/share/doc/quollex "$libdir"; do
  if [ -e "$file" ]; then problem="$problem $file left behind;"; fi
  if dpkg -L quollex 2>/dev/null | grep -qx "$file"; then problem="$problem dpkg still lists $file;"; fi
done
case $(dpkg-query -W -f '${db:Status-Status}' quollex 2>/dev/null || true) in
  "" | not-installed | config-files) ;;
  *) problem="$problem package still installed;" ;;
esac
if [ -z "$problem" ]; then pass "package removed cleanly"; else fail "package removal" "$problem"; fi

# The package's maintainer scripts stay registered until a purge.
if dpkg --purge quollex >"$work/dpkg.log" 2>&1 &&
  ! dpkg-query -W -f '${db:Status-Status}' quollex 2>/dev/null | grep -qv '^not-installed$'; then
  pass "dpkg --purge leaves nothing registered"
else
  fail "dpkg --purge" "$(cat "$work/dpkg.log")" "$(dpkg -s quollex 2>&1 | head -n 2)"
fi

summary
[ "$failed" -eq 0 ]
