#!/bin/sh
# Tests quollex-run as installed: stages an install of the build tree into a
# temporary prefix and runs the staged launcher.
#
#   launcher-test.sh CMAKE BUILD_DIR VERSION WITH_ENVIRON [TESTBOX]
#
# WITH_ENVIRON is the fixture that runs a program with an exact environment
# (packaging/tests/with-environ.c). TESTBOX (the project's test launcher) is
# used for the case that lets a preloaded program create a semaphore, so that
# it gets a private /dev/shm, and for the one run as an ordinary user.
# Commands for the launched shell are single-quoted on purpose.
# shellcheck disable=SC2016
set -eu

if [ $# -lt 4 ]; then
  echo "usage: $0 CMAKE BUILD_DIR VERSION WITH_ENVIRON [TESTBOX]" >&2
  exit 2
fi
cmake=$1
build=$2
version=$3
with_environ=$4
testbox=${5-}

# shellcheck source=tests/support/verdicts.sh
. "$(dirname "$0")/../../tests/support/verdicts.sh"
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../../tests/support/libraries.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-launcher.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  echo "cannot stage an install of $build" >&2
  exit 1
}
launcher=$stage/bin/quollex-run
library=$(find "$stage" -name 'libquollex-semaphores*.so' -type f | head -n 1)
if [ ! -x "$launcher" ] || [ -z "$library" ]; then
  echo "staged install lacks the launcher or the library:" >&2
  find "$stage" >&2
  exit 1
fi
library=$(cd "${library%/*}" && pwd -P)/${library##*/}
# Every library the build made, in the order the launcher preloads them.
all=
for name in $(library_file_names "$build/quollex-libraries.txt"); do
  file=$(find "$stage" -name "$name" -type f | head -n 1)
  [ -z "$file" ] || all="${all:+$all:}$(cd "${file%/*}" && pwd -P)/${file##*/}"
done

# run LABEL CMD...: runs CMD, keeping status, stdout and stderr for checks.
run() {
  set +e
  "$@" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# --- LD_PRELOAD composition ---------------------------------------------------
# Two real shared objects to stand in for another preload, so that the
# dynamic linker accepts the list and the test can see all of them mapped.
mkdir "$work/pre"
a=$work/pre/liba.so
b=$work/pre/libb.so
cp "$library" "$a"
cp "$library" "$b"

# Each case: existing LD_PRELOAD ("-" for unset), then the expected value.
while IFS='|' read -r label existing expected; do
  [ -n "$label" ] || continue
  existing=$(printf '%s' "$existing" | sed "s|@A@|$a|g; s|@B@|$b|g; s|@L@|$library|g")
  expected=$(printf '%s' "$expected" | sed "s|@A@|$a|g; s|@B@|$b|g; s|@L@|$all|g")
  if [ "$existing" = "-" ]; then
    run env -u LD_PRELOAD "$launcher" sh -c 'printf "%s\n" "$LD_PRELOAD"; cat /proc/$$/maps'
  else
    run env LD_PRELOAD="$existing" "$launcher" sh -c 'printf "%s\n" "$LD_PRELOAD"; cat /proc/$$/maps'
  fi
  got=$(printf '%s\n' "$out" | sed -n 1p)
  maps=$(printf '%s\n' "$out" | sed 1d)
  problem=
  [ "$status" -eq 0 ] || problem="exit status $status"
  [ "$got" = "$expected" ] || problem="LD_PRELOAD is '$got', expected '$expected'"
  [ -z "$err" ] || problem="unexpected stderr: $err"
  old_ifs=$IFS
  IFS=:
  for object in $expected; do
    case $maps in
      *"$object"*) ;;
      *) problem="$object is not mapped in the command" ;;
    esac
  done
  IFS=$old_ifs
  if [ -z "$problem" ]; then
    pass "LD_PRELOAD $label"
  else
    fail "LD_PRELOAD $label" "$problem"
  fi
done <<'CASES'
unset|-|@L@
empty||@L@
one entry|@A@|@L@:@A@
colon-separated|@A@:@B@|@L@:@A@:@B@
space-separated|@A@ @B@|@L@:@A@:@B@
spaces around and between|  @A@   @B@  |@L@:@A@:@B@
empty entries|:@A@::@B@:|@L@:@A@:@B@
library already listed|@A@ @L@:@B@|@L@:@A@:@B@
CASES

# --- The environment, passed on exactly ---------------------------------------------
# The command sees the launcher's environment entry for entry, byte for byte
# and in order (its /proc/self/environ is compared with what was given), with
# LD_PRELOAD alone changed: the libraries first, then the inherited entries
# (of the last definition, the one the dynamic linker reads) split at colons
# and spaces as the dynamic linker splits them, less empty entries and every
# copy of a quollex library, whatever its spelling; at the place of the first
# definition, or last when there was none.
cat_program=$(command -v cat)
ln -s "$stage" "$work/stage-link"
linked=$(printf '%s' "$library" | sed "s#^$(cd "$stage" && pwd -P)/#$work/stage-link/#")
slashes=$(printf '%s' "$library" | sed 's#/#//#g')
huge=$(head -c 100000 /dev/zero | tr '\0' x)
# environ_case LABEL GIVEN... -- EXPECTED...: each an entry; @L@ in EXPECTED
# stands for every library's path, colon-separated.
environ_case() {
  label=$1
  shift
  : >"$work/given"
  while [ "$1" != -- ]; do
    printf '%s\0' "$1" >>"$work/given"
    shift
  done
  shift
  : >"$work/expected"
  for entry in "$@"; do
    case $entry in
      *@L@*) entry="${entry%%@L@*}$all${entry#*@L@}" ;;
    esac
    printf '%s\0' "$entry" >>"$work/expected"
  done
  set +e
  "$with_environ" "$work/given" "$launcher" "$cat_program" /proc/self/environ >"$work/got" 2>"$work/err"
  status=$?
  set -e
  if [ "$status" -eq 0 ] && cmp -s "$work/got" "$work/expected" && [ ! -s "$work/err" ]; then
    pass "environment: $label"
  else
    fail "environment: $label" "status $status; given, expected, got (NUL shown as |):" \
      "$(tr '\0' '|' <"$work/given" | cut -c1-400)" "$(tr '\0' '|' <"$work/expected" | cut -c1-400)" \
      "$(tr '\0' '|' <"$work/got" | cut -c1-400)" "$(cat "$work/err")"
  fi
}
environ_case "names no shell keeps" my.var=1 my-var=2 1X=3 'a b=4' 'ü=5' -- \
  my.var=1 my-var=2 1X=3 'a b=4' 'ü=5' LD_PRELOAD=@L@
environ_case "empty values, '=' and newlines in values" EMPTY= 'EQ==a=b' 'NL=one
two' -- EMPTY= 'EQ==a=b' 'NL=one
two' LD_PRELOAD=@L@
environ_case "duplicates, in order" A=1 B=x A=2 A=1 -- A=1 B=x A=2 A=1 LD_PRELOAD=@L@
environ_case "entries without '=' and an empty name" NOEQUALS =value '' Z=1 -- \
  NOEQUALS =value '' Z=1 LD_PRELOAD=@L@
environ_case "a 100000-byte value" "BIG=$huge" OTHER=1 -- "BIG=$huge" OTHER=1 LD_PRELOAD=@L@
environ_case "no PATH, shell variables as they are" IFS=, PPID=1 OPTIND=7 PWD=/nowhere -- \
  IFS=, PPID=1 OPTIND=7 PWD=/nowhere LD_PRELOAD=@L@
environ_case "names like LD_PRELOAD that are not it" LD_PRELOADX=1 LD_PRELOAD_PATH=2 LD_PRELOAD -- \
  LD_PRELOADX=1 LD_PRELOAD_PATH=2 LD_PRELOAD LD_PRELOAD=@L@
environ_case "LD_PRELOAD keeps its place" X=1 "LD_PRELOAD=$a" Y=2 -- X=1 "LD_PRELOAD=@L@:$a" Y=2
environ_case "LD_PRELOAD empty" LD_PRELOAD= X=1 -- LD_PRELOAD=@L@ X=1
environ_case "LD_PRELOAD with spaces and empty entries" X=1 "LD_PRELOAD= :$a  $b:: " -- \
  X=1 "LD_PRELOAD=@L@:$a:$b"
environ_case "LD_PRELOAD twice: the first place, the last value" "LD_PRELOAD=$a" X=1 "LD_PRELOAD=$b" -- \
  "LD_PRELOAD=@L@:$b" X=1
environ_case "inherited copies dropped by identity" \
  "LD_PRELOAD=$linked $slashes:$a:$library" -- "LD_PRELOAD=@L@:$a"

# --- Where the launcher finds the library ---------------------------------------
# Through a symbolic link in another directory, and after the whole installed
# tree has moved.
mkdir "$work/elsewhere"
ln -s "$launcher" "$work/elsewhere/quollex-run"
cp -R "$stage" "$work/moved"
# Every library the build made, each found in the moved tree.
moved_all=$(printf '%s' "$all" | sed "s#$(cd "$stage" && pwd -P)/#$(cd "$work/moved" && pwd -P)/#g")
found() {
  run env -u LD_PRELOAD "$2" sh -c 'printf "%s" "$LD_PRELOAD"'
  if [ "$status" -eq 0 ] && [ "$out" = "$3" ]; then
    pass "library found $1"
  else
    fail "library found $1" "status $status, LD_PRELOAD '$out', expected '$3'" "$err"
  fi
}
found "through a symbolic link" "$work/elsewhere/quollex-run" "$all"
found "after the tree moved" "$work/moved/bin/quollex-run" "$moved_all"

# --- Failures ------------------------------------------------------------------
mkdir -p "$work/lonely/bin"
cp "$launcher" "$work/lonely/bin/"
printf 'plain text\n' >"$work/not-executable"
mkdir "$work/unrunnable"
printf 'plain text\n' >"$work/unrunnable/quollex-unrunnable"
marker=$work/ran
# A library that is there but cannot be read: a directory in its place.
cp -R "$stage" "$work/dirlib"
dir_library=$(find "$work/dirlib" -name 'libquollex-semaphores.so' -type f)
rm "$dir_library"
mkdir "$dir_library"
all_names=$(printf '%s' "$all" | tr ':' '\n' | sed 's|.*/libquollex-||; s|\.so$||' | paste -sd, -)
# Each case: label, expected status, expected text on stderr, the arguments.
while IFS='|' read -r label want_status want_err args; do
  [ -n "$label" ] || continue
  rm -f "$marker"
  eval "set -- $args"
  run "$@"
  if [ "$status" -eq "$want_status" ] && [ ! -e "$marker" ] && [ -z "$out" ] &&
    case $err in *"$want_err"*) true ;; *) false ;; esac then
    pass "$label"
  else
    fail "$label" "status $status (expected $want_status), stdout '$out'" \
      "stderr: $err" "expected on stderr: $want_err"
  fi
done <<CASES
library missing|1|cannot find the quollex library semaphores at $work/lonely/lib|"$work/lonely/bin/quollex-run" touch "$marker"
command missing by path|127|command not found: /nonexistent/quollex-prog|"$launcher" /nonexistent/quollex-prog
command missing on PATH|127|command not found: quollex-no-such-command|"$launcher" quollex-no-such-command
shell builtin without a program|127|command not found: cd|"$launcher" cd /
only an unrunnable file on PATH|126|cannot run quollex-unrunnable|env PATH="$work/unrunnable" "$launcher" quollex-unrunnable
command not executable|126|cannot run $work/not-executable|"$launcher" "$work/not-executable"
command is a directory|126|cannot run $work|"$launcher" "$work"
no command|2|no command given|"$launcher"
only the separator|2|no command given|"$launcher" --
unknown option|2|unknown option: --frobnicate|"$launcher" --frobnicate touch "$marker"
an option that begins as --only|2|unknown option: --onlyx|"$launcher" --onlyx files touch "$marker"
an option that begins as --without|2|unknown option: --without-files|"$launcher" --without-files touch "$marker"
unknown library|2|unknown library: nope|"$launcher" --only nope touch "$marker"
library list missing|2|--without needs a list of libraries|"$launcher" --without
empty library list|2|--only needs a list of libraries|"$launcher" --only= touch "$marker"
a comma alone|2|--only: an empty library name in ','|"$launcher" --only , touch "$marker"
an empty name in the list|2|--without: an empty library name in 'files,'|"$launcher" --without files, touch "$marker"
without every library|2|--only and --without leave no library to preload|"$launcher" --without "$all_names" touch "$marker"
only and without the same|2|--only and --without leave no library to preload|"$launcher" --only files --without=files touch "$marker"
library is a directory|1|cannot read the quollex library semaphores at $dir_library: Is a directory|"$work/dirlib/bin/quollex-run" touch "$marker"
CASES

# The check finds and checks the libraries as the launcher does, and refuses
# in the same words, with its own status (125).
checker=$stage/bin/quollex-check
if [ -x "$checker" ]; then
  cp "$checker" "$work/lonely/bin/"
  while IFS='|' read -r label want_err program; do
    [ -n "$label" ] || continue
    rm -f "$marker"
    run "$program" --instance app -- touch "$marker"
    if [ "$status" -eq 125 ] && [ ! -e "$marker" ] &&
      case $err in *"quollex-check: $want_err"*) true ;; *) false ;; esac then
      pass "the check: $label"
    else
      fail "the check: $label" "status $status (expected 125)" "stderr: $err" "expected: $want_err"
    fi
  done <<CASES
library missing|cannot find the quollex library semaphores at $work/lonely/lib|$work/lonely/bin/quollex-check
library is a directory|cannot read the quollex library semaphores at $dir_library: Is a directory|$work/dirlib/bin/quollex-check
CASES
fi

# A library its user may not read: reported as unreadable, with the cause.
# Run as an ordinary user (root reads any file), from a copy anybody reaches.
open=$(mktemp -d "${TMPDIR:-/tmp}/quollex-launcher-open.XXXXXX")
chmod 0755 "$open"
cp -R "$stage" "$open/stage"
locked=$(find "$open/stage" -name 'libquollex-shared-memory.so' -type f)
chmod 0000 "$locked"
as_user=
if [ "$(id -u)" -ne 0 ]; then
  as_user="env"
elif [ -n "$testbox" ]; then
  cp "$testbox" "$open/testbox"
  chmod 0755 "$open/testbox"
  as_user="$open/testbox --unprivileged --"
fi
if [ -n "$as_user" ]; then
  rm -f "$marker"
  # The runner's words are split on purpose.
  # shellcheck disable=SC2086
  run $as_user "$open/stage/bin/quollex-run" true
  case $err in
    *"cannot read the quollex library shared-memory at $locked: Permission denied"*)
      if [ "$status" -eq 1 ] && [ -z "$out" ]; then pass "library unreadable"; else fail "library unreadable" "status $status" "$err"; fi ;;
    *) fail "library unreadable" "status $status" "stderr: $err" ;;
  esac
  run $as_user "$open/stage/bin/quollex-run" --help
  case $out in
    *"shared-memory  unreadable $locked (Permission denied)"*) pass "--help: an unreadable library" ;;
    *) fail "--help: an unreadable library" "status $status" "$out" "$err" ;;
  esac
  if [ -x "$open/stage/bin/quollex-check" ]; then
    run $as_user "$open/stage/bin/quollex-check" --instance app -- true
    case $err in
      *"quollex-check: cannot read the quollex library shared-memory at $locked: Permission denied"*)
        if [ "$status" -eq 125 ]; then pass "the check: library unreadable"; else fail "the check: library unreadable" "status $status" "$err"; fi ;;
      *) fail "the check: library unreadable" "status $status" "stderr: $err" ;;
    esac
  fi
elif [ "${CI-}" = true ]; then
  fail "library unreadable" "needs testbox to run as an ordinary user"
else
  echo "skip library unreadable (root without testbox)"
fi
rm -rf "$open"

# --- Command line ----------------------------------------------------------------
run "$launcher" --help
case $out in
  *"Usage: quollex-run [--only NAME[,NAME...]] [--without NAME[,NAME...]] [--] COMMAND [ARG]..."*"$library"*)
    if [ "$status" -eq 0 ] && [ -z "$err" ]; then pass "--help"; else fail "--help" "status $status" "$err"; fi ;;
  *) fail "--help" "status $status, output: $out" ;;
esac

# Each library listed with what the launcher finds: present, or missing.
run "$launcher" --help
problem=
for path in $(printf '%s' "$all" | tr ':' ' '); do
  name=${path##*/libquollex-}
  name=${name%.so}
  printf '%s\n' "$out" | grep -Eq "^  $name +present +$path\$" || problem="$problem $name not listed present at $path;"
done
[ -z "$problem" ] || fail "--help: libraries present" "$problem" "$out"
[ -n "$problem" ] || pass "--help: libraries present"
run "$work/lonely/bin/quollex-run" --help
missing_lines=$(printf '%s\n' "$out" | grep -Ec '^  [a-z-]+ +missing +/')
if [ "$status" -eq 0 ] && [ "$missing_lines" -eq "$(printf '%s' "$all" | tr ':' '\n' | grep -c .)" ] &&
  ! printf '%s\n' "$out" | grep -q ' present '; then
  pass "--help: libraries missing"
else
  fail "--help: libraries missing" "status $status" "$out"
fi
run "$work/dirlib/bin/quollex-run" --help
case $out in
  *"semaphores     unreadable $dir_library (Is a directory)"*) pass "--help: a directory for a library" ;;
  *) fail "--help: a directory for a library" "$out" ;;
esac

run "$launcher" --version
if [ "$status" -eq 0 ] && [ "$out" = "quollex-run $version" ] && [ -z "$err" ]; then
  pass "--version"
else
  fail "--version" "status $status, output '$out', expected 'quollex-run $version'"
fi

# Arguments reach the command untouched (blanks, empty, glob characters, an
# option-looking first argument after --), and its exit status comes back.
run "$launcher" -- sh -c 'printf "[%s]" "$@"; exit 42' sh 'a  b' '' '*' --help
if [ "$status" -eq 42 ] && [ "$out" = '[a  b][][*][--help]' ]; then
  pass "arguments and exit status pass through"
else
  fail "arguments and exit status pass through" "status $status, output '$out'" "$err"
fi

# The launcher becomes the command: a signal that ends the command ends it
# the same way for the caller (a shell reports 128 + the signal number).
run sh -c '"$1" sh -c "kill -TERM \$\$"; echo "status $?"' sh "$launcher"
if [ "$out" = "status $((128 + 15))" ]; then
  pass "a command ended by SIGTERM: its caller sees the signal"
else
  fail "a command ended by SIGTERM: its caller sees the signal" "output '$out'" "$err"
fi

# What the launcher needs at run time: nothing, statically linked (the
# default), or the C library alone (no libstdc++, no unwinder), as the
# preload libraries; either way no C++ runtime in it.
needed=$(readelf -d "$launcher" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ' -)
cxx=$(nm "$launcher" 2>/dev/null | awk '{ print $NF }' |
  grep -E '^(_Zn|_Zd|_ZT|__cxa_(allocate|throw|begin|end|guard|pure|rethrow)|__gxx_personality)' || true)
interpreter=$(readelf -l "$launcher" | grep -c 'Requesting program interpreter' || true)
# A launcher built with the sanitizers (QUOLLEX_SANITIZE_TOOLS) needs their
# runtimes too.
if [ -n "${QUOLLEX_TOOLS_SANITIZED-}" ]; then
  # One name a line: the words of $needed are split on purpose.
  # shellcheck disable=SC2086
  needed=$(printf '%s\n' $needed | grep -v -e '^libasan\.' -e '^libubsan\.' -e '^libstdc++\.' \
    -e '^libm\.' -e '^libgcc_s\.' -e '^libpthread\.' -e '^libdl\.' -e '^librt\.' | paste -sd' ' -)
  cxx=
fi
if [ -z "$needed" ] && [ "$interpreter" -eq 0 ] && [ -z "$cxx" ]; then
  pass "the launcher is statically linked, without a C++ runtime"
  # It only ever execs: an inherited LD_PRELOAD reaches the command alone,
  # never the launcher itself (the dynamic linker would say so once for each
  # process it loads the list into).
  run env LD_PRELOAD=/nonexistent/quollex-none.so "$launcher" true
  loaded=$(printf '%s\n' "$err" | grep -c 'quollex-none.so' || true)
  if [ "$status" -eq 0 ] && [ "$loaded" -eq 1 ]; then
    pass "an inherited LD_PRELOAD reaches the command, not the launcher"
  else
    fail "an inherited LD_PRELOAD reaches the command, not the launcher" "status $status" "$err"
  fi
elif [ "$needed" = libc.so.6 ] && [ -z "$cxx" ]; then
  pass "the launcher needs libc.so.6 alone"
else
  fail "the launcher needs nothing or libc.so.6 alone" "needs '$needed'" "C++ runtime symbols: $cxx"
fi

# --- Finding the command ----------------------------------------------------------
# As env(1) finds it: the programs behind shell builtins, the first runnable
# file along PATH past one that cannot run, an empty PATH entry for the
# current directory. Each case: label, expected output, the arguments.
mkdir "$work/path-a" "$work/path-b"
printf 'plain text\n' >"$work/path-a/quollex-twice"
printf '#!/bin/sh\necho second\n' >"$work/path-b/quollex-twice"
chmod +x "$work/path-b/quollex-twice"
cp "$work/path-b/quollex-twice" "$work/path-b/quollex-here"
while IFS='|' read -r label want args; do
  [ -n "$label" ] || continue
  eval "set -- $args"
  run "$@"
  if [ "$status" -eq 0 ] && [ "$out" = "$want" ] && [ -z "$err" ]; then
    pass "command found: $label"
  else
    fail "command found: $label" "status $status, stdout '$out' (expected '$want')" "stderr: $err"
  fi
done <<CASES
echo, a shell builtin|hi|"$launcher" echo hi
printf, a shell builtin|a-b|"$launcher" printf '%s-%s' a b
true, a shell builtin||"$launcher" true
pwd, a shell builtin|$work|sh -c 'cd "\$1" && shift && exec "\$@"' sh "$work" "$launcher" pwd
past an unrunnable file on PATH|second|env PATH="$work/path-a:$work/path-b:/usr/bin:/bin" "$launcher" quollex-twice
an empty PATH entry is the current directory|second|sh -c 'cd "\$1" && shift && exec "\$@"' sh "$work/path-b" env PATH=":/usr/bin:/bin" "$launcher" quollex-here
CASES

# --- Choosing the libraries -----------------------------------------------------------
# --only and --without pick among the libraries, and an inherited copy of a
# left-out library goes too.
chosen() {
  label=$1
  want=$2
  shift 2
  run "$@" sh -c 'printf "%s" "${LD_PRELOAD-(unset)}"'
  if [ "$status" -eq 0 ] && [ "$out" = "$want" ] && [ -z "$err" ]; then
    pass "libraries: $label"
  else
    fail "libraries: $label" "status $status, LD_PRELOAD '$out', expected '$want'" "$err"
  fi
}
chosen "all by default" "$all" env -u LD_PRELOAD "$launcher"
chosen "--only semaphores" "$library" env -u LD_PRELOAD "$launcher" --only semaphores
others=$(printf '%s' "$all" | tr ':' '\n' | grep -v libquollex-semaphores | paste -sd: -)
chosen "--without semaphores keeps the others" "${others:-(unset)}" \
  env -u LD_PRELOAD "$launcher" --without semaphores
chosen "--without drops an inherited copy" "${others:+$others:}$a" \
  env LD_PRELOAD="$library:$a" "$launcher" --without=semaphores
chosen "--without drops an inherited copy through a symbolic link" "${others:+$others:}$a" \
  env LD_PRELOAD="$linked:$a" "$launcher" --without semaphores
chosen "--without drops an inherited copy spelled with //" "${others:+$others:}$a" \
  env LD_PRELOAD="$a $slashes" "$launcher" --without semaphores
chosen "a second --only adds to the first" \
  "$(printf '%s' "$all" | tr ':' '\n' | grep -e semaphores -e files | paste -sd: -)" \
  env -u LD_PRELOAD "$launcher" --only files --only=semaphores
chosen "--only files,files,semaphores: the fixed order, once each" \
  "$(printf '%s' "$all" | tr ':' '\n' | grep -e semaphores -e files | paste -sd: -)" \
  env -u LD_PRELOAD "$launcher" --only files,files,semaphores

# --- The preloaded library at work ------------------------------------------------
# A real program creating a named semaphore inside a sandbox name, in a
# private /dev/shm: the library's own diagnostics show it took the call.
python=/usr/bin/python3
if [ -n "$testbox" ] && [ -x "$python" ]; then
  run env SNAP_NAME=launchertest QUOLLEX_DEBUG= "$testbox" --private-shm -- \
    "$launcher" "$python" -c 'import multiprocessing; multiprocessing.Lock(); print("locked")'
  case $err in
    *"QUOLLEX: rewritten name: snap.launchertest.mp-"*)
      if [ "$status" -eq 0 ] && [ "$out" = locked ]; then
        pass "preloaded library maps a real program's semaphore"
      else
        fail "preloaded library maps a real program's semaphore" "status $status" "$out" "$err"
      fi ;;
    *) fail "preloaded library maps a real program's semaphore" "status $status" "$out" "$err" ;;
  esac
elif [ "${CI-}" = true ]; then
  fail "preloaded library maps a real program's semaphore" "needs testbox and $python"
else
  echo "skip preloaded library at work (needs testbox and $python)"
fi

# The examples a user runs first (README, "Using it"), through the launcher
# under a snap's /dev/shm rules: every name they make lies in the snap's (the
# confinement refuses nothing), and their own listing of /dev/shm shows those
# names as they wrote them (the sandbox's view: no "snap.myapp." in it).
examples=$(cd "$(dirname "$0")/../../examples" && pwd -P)
if [ -n "$testbox" ] && [ -x "$python" ] && [ -x "$build/examples/jobs" ]; then
  for example in jobs shared.py; do
    case $example in
      jobs) set -- "$build/examples/jobs" ;;
      *) set -- "$python" "$examples/$example" ;;
    esac
    : >"$work/refusals"
    run env SNAP_NAME=myapp "$testbox" --private-shm --snap-rules myapp --refusals "$work/refusals" -- \
      "$launcher" "$@"
    made=$(printf '%s\n' "$out" | sed -n 's/^[a-z.]*: \(made in \)*\/dev\/shm\( holds\)*: *//p' | tr ' ' '\n' | grep . || true)
    outside=$(printf '%s\n' "$made" | grep -e '^sem\.snap\.' -e '^snap\.' || true)
    if [ "$status" -eq 0 ] && [ -n "$made" ] && [ -z "$outside" ] && [ ! -s "$work/refusals" ]; then
      pass "example $example under a snap's rules: $(printf '%s' "$made" | paste -sd' ' -)"
    else
      fail "example $example under a snap's rules" "status $status" "$out" "$err" \
        "refused: $(cat "$work/refusals")"
    fi
  done
elif [ "${CI-}" = true ]; then
  fail "the examples under a snap's rules" "need testbox, $python and $build/examples/jobs"
else
  echo "skip the examples under a snap's rules (need testbox, $python and the built jobs)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
