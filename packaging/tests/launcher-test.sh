#!/bin/sh
# Tests quollex-run as installed: stages an install of the build tree into a
# temporary prefix and runs the staged launcher.
#
#   launcher-test.sh CMAKE BUILD_DIR VERSION [TESTBOX]
#
# TESTBOX (the project's test launcher) is used for the one case that lets a
# preloaded program create a semaphore, so that it gets a private /dev/shm.
# Commands for the launched shell are single-quoted on purpose.
# shellcheck disable=SC2016
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 CMAKE BUILD_DIR VERSION [TESTBOX]" >&2
  exit 2
fi
cmake=$1
build=$2
version=$3
testbox=${4-}

passed=0
failed=0
pass() {
  passed=$((passed + 1))
  printf 'ok   %s\n' "$1"
}
fail() {
  failed=$((failed + 1))
  printf 'FAIL %s\n' "$1"
  shift
  for line in "$@"; do
    printf '     %s\n' "$line"
  done
}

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
for name in semaphores shared-memory files; do
  file=$(find "$stage" -name "libquollex-$name.so" -type f | head -n 1)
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

# --- Where the launcher finds the library ---------------------------------------
# Through a symbolic link in another directory, and after the whole installed
# tree has moved.
mkdir "$work/elsewhere"
ln -s "$launcher" "$work/elsewhere/quollex-run"
cp -R "$stage" "$work/moved"
moved_library=$(cd "$work/moved" && pwd -P)${library#"$(cd "$stage" && pwd -P)"}
found() {
  run env -u LD_PRELOAD "$2" sh -c 'printf "%s" "$LD_PRELOAD"'
  if [ "$status" -eq 0 ] && [ "$out" = "$3" ]; then
    pass "library found $1"
  else
    fail "library found $1" "status $status, LD_PRELOAD '$out', expected '$3'" "$err"
  fi
}
found "through a symbolic link" "$work/elsewhere/quollex-run" "$library"
found "after the tree moved" "$work/moved/bin/quollex-run" "$moved_library"

# --- Failures ------------------------------------------------------------------
mkdir -p "$work/lonely/bin"
cp "$launcher" "$work/lonely/bin/"
printf 'plain text\n' >"$work/not-executable"
mkdir "$work/unrunnable"
printf 'plain text\n' >"$work/unrunnable/quollex-unrunnable"
marker=$work/ran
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
library missing|1|cannot find the quollex library semaphores at $work/lonely/bin/../|"$work/lonely/bin/quollex-run" touch "$marker"
command missing by path|127|command not found: /nonexistent/quollex-prog|"$launcher" /nonexistent/quollex-prog
command missing on PATH|127|command not found: quollex-no-such-command|"$launcher" quollex-no-such-command
shell builtin without a program|127|command not found: cd|"$launcher" cd /
only an unrunnable file on PATH|126|cannot run quollex-unrunnable|env PATH="$work/unrunnable" "$launcher" quollex-unrunnable
command not executable|126|cannot run $work/not-executable|"$launcher" "$work/not-executable"
command is a directory|126|cannot run $work|"$launcher" "$work"
no command|2|no command given|"$launcher"
only the separator|2|no command given|"$launcher" --
unknown option|2|unknown option: --frobnicate|"$launcher" --frobnicate touch "$marker"
unknown library|2|unknown library: nope|"$launcher" --only nope touch "$marker"
library list missing|2|--without needs a list of libraries|"$launcher" --without
CASES

# --- Command line ----------------------------------------------------------------
run "$launcher" --help
case $out in
  *"Usage: quollex-run [--only NAME[,NAME...]] [--without NAME[,NAME...]] [--] COMMAND [ARG]..."*"$library"*)
    if [ "$status" -eq 0 ] && [ -z "$err" ]; then pass "--help"; else fail "--help" "status $status" "$err"; fi ;;
  *) fail "--help" "status $status, output: $out" ;;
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
chosen "--without drops an inherited copy" "$a" env LD_PRELOAD="$library:$a" "$launcher" --without=semaphores
chosen "--without every library leaves LD_PRELOAD unset" "(unset)" \
  env -u LD_PRELOAD "$launcher" --without "$(printf '%s' "$all" | tr ':' '\n' | sed 's|.*/libquollex-||; s|\.so$||' | paste -sd, -)"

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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
