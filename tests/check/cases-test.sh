#!/bin/sh
# quollex-check case by case: its command line (options, the snap instance,
# the command found or not), what counts as a refusal and what does not, and
# the summary and JSON form a packager acts on. Every case runs in a private
# /dev/shm of its own (testbox --private-shm), reporting only unless it says
# otherwise.
#
#   cases-test.sh CHECK TESTBOX JOBS CLIENTS_DIR CREATE [CREATE_STATIC]
#
# CREATE makes /dev/shm/NAME (tests/check/create.c); CREATE_STATIC is the
# same program linked statically (empty: not built, a failure under CI).
# Commands for the checked shell are single-quoted on purpose, and the words
# of $none are options.
# shellcheck disable=SC2016,SC2086
set -eu
[ $# -ge 5 ] || {
  echo "usage: cases-test.sh CHECK TESTBOX JOBS CLIENTS_DIR CREATE [CREATE_STATIC]" >&2
  exit 2
}
check=$1 testbox=$2 jobs=$3 clients=$4 create=$5 create_static=${6:-}
python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-check-cases.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# shellcheck source=tests/support/verdicts.sh
. "$(dirname "$0")/../support/verdicts.sh"
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../support/libraries.sh"

known=$(checked_library_names "$check" ", ")
none="--without $(checked_library_names "$check")"

# check ARG...: the check in a private /dev/shm; status, out, err and the
# report ($work/report, when the arguments name it) kept for the case.
check() {
  rm -f "$work/report"
  set +e
  "$testbox" --private-shm -- "$check" "$@" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  report=$(cat "$work/report" 2>/dev/null || true)
}

# expect LABEL STATUS [TEXT...]: the case passed when the status is STATUS
# and every TEXT (a grep -E pattern) is in the report, or in standard error
# when there is none; a TEXT beginning with ! must not be.
expect() {
  label=$1 want=$2
  shift 2
  where=${report:-$err}
  problem=
  [ "$status" = "$want" ] || problem="status $status, expected $want;"
  for text in "$@"; do
    case $text in
      !*) if printf '%s\n' "$where" | grep -Eq -e "${text#!}"; then problem="$problem has '${text#!}';"; fi ;;
      *) printf '%s\n' "$where" | grep -Eq -e "$text" || problem="$problem no '$text';" ;;
    esac
  done
  if [ -z "$problem" ]; then
    pass "$label"
  else
    fail "$label" "$problem" "stdout: $out" "stderr: $err" "report: $report"
  fi
}

# --- The command line ------------------------------------------------------------
check --instance app --onlyx files true
expect "--onlyx is no --only" 2 "unknown option or missing value: --onlyx"
check --instance app --only nope true
expect "an unknown library" 2 "unknown library: nope \(known: $known\)"
check --instance app --only semaphores --only files -- sh -c 'printf "%s" "$LD_PRELOAD"'
case $out in
  *libquollex-semaphores.so*libquollex-files.so*) added=yes ;;
  *) added=no ;;
esac
for other in $(checked_library_names "$check" " "); do
  case $other in semaphores | files) ;; *) case $out in *"libquollex-$other.so"*) added=no ;; esac ;; esac
done
[ "$added" = yes ] || status="LD_PRELOAD '$out'"
expect "a second --only adds to the first" 0 "libraries: semaphores files$"
check --instance app --only semaphores,files --without files -- sh -c 'printf "%s" "$LD_PRELOAD"'
case $out in *libquollex-semaphores.so) ;; *) status="LD_PRELOAD '$out'" ;; esac
expect "--without takes from --only" 0 "libraries: semaphores$"

# An inherited copy of a library is recognised by its file, as the launcher
# recognises it, whatever its spelling: it goes, another preload stays.
check --instance app --only semaphores -- sh -c 'printf "%s" "$LD_PRELOAD"'
sem_library=$out
twice=$(printf '%s' "$sem_library" | sed 's#/#//#g')
mkdir "$work/other"
cp "$sem_library" "$work/other/libother.so"
set +e
out=$(env LD_PRELOAD="$twice $work/other/libother.so" "$testbox" --private-shm -- "$check" \
  --instance app --only semaphores -- sh -c 'printf "%s" "$LD_PRELOAD"' 2>"$work/err")
status=$?
set -e
err=$(cat "$work/err") report=
case $out in
  *"$sem_library:$work/other/libother.so") ;;
  *) status="LD_PRELOAD '$out'" ;;
esac
case $out in *//*) status="LD_PRELOAD '$out' keeps the copy" ;; esac
expect "an inherited copy of a library, spelled otherwise, goes" 0

# snapd's instance names: a snap name of 2 to 40 lowercase letters, digits
# and single inner hyphens with a letter among them, then an optional key.
for name in -- MyApp x_ a app_ app_ABC app_12345678901 -app app- my--app 1234 \
  aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 'a/b' ''; do
  check --instance "$name" true
  expect "instance name '$name' refused" 2 "not a snap instance name: '$name'"
done
for name in app app_x my-app_k1 a1 1a 0-x aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa_1234567890; do
  check --instance "$name" true
  expect "instance name '$name' accepted" 0 "rules of snap instance \"$name\""
done

# --instance sets both names as snapd does: the snap's name is the part
# before the key, whatever SNAP_NAME held.
check --instance app_x -- env SNAP_NAME=other sh -c 'true'
check --instance app_x -- sh -c 'printf "%s %s" "$SNAP_NAME" "$SNAP_INSTANCE_NAME"'
[ "$out" = "app app_x" ] || status="names '$out'"
expect "--instance app_x: SNAP_NAME=app, SNAP_INSTANCE_NAME=app_x" 0
set +e
out=$(env SNAP_NAME=other "$testbox" --private-shm -- "$check" --instance app_x -- \
  sh -c 'printf "%s" "$SNAP_NAME"' 2>/dev/null)
status=$?
set -e
err='' report=''
[ "$out" = app ] || status="SNAP_NAME '$out'"
expect "--instance app_x replaces an inherited SNAP_NAME" 0

# The sandbox's name read as the libraries read it: SNAP_INSTANCE_NAME when
# set, even empty (the libraries then keep /jobs as sem.snap..jobs, which the
# rules of the instance "" allow), else SNAP_NAME, even empty.
set +e
env SNAP_INSTANCE_NAME= SNAP_NAME=app "$testbox" --private-shm -- "$check" --report "$work/report" \
  -- "$jobs" >"$work/out" 2>"$work/err"
status=$?
set -e
out=$(cat "$work/out") err=$(cat "$work/err") report=$(cat "$work/report" 2>/dev/null || true)
expect "an empty SNAP_INSTANCE_NAME is the sandbox \"\"" 0 'rules of snap instance ""' \
  "allowed .* /dev/shm/sem\.snap\.\.jobs " " 0 refused;"
set +e
env -u SNAP_INSTANCE_NAME SNAP_NAME= "$testbox" --private-shm -- "$check" --report "$work/report" \
  -- "$jobs" >"$work/out" 2>"$work/err"
status=$?
set -e
out=$(cat "$work/out") err=$(cat "$work/err") report=$(cat "$work/report" 2>/dev/null || true)
expect "an empty SNAP_NAME is the sandbox \"\"" 0 'rules of snap instance ""' " 0 refused;"
set +e
env -u SNAP_INSTANCE_NAME -u SNAP_NAME "$testbox" --private-shm -- "$check" true >"$work/out" 2>"$work/err"
status=$?
set -e
out='' err=$(cat "$work/err") report=''
expect "no sandbox named" 2 "no snap named"

# The command found as execvp finds it; not found 127, found but not
# runnable 126, as the launcher and env give.
printf '#!/bin/sh\necho ran\n' >"$work/not-executable"
mkdir "$work/path"
cp "$work/not-executable" "$work/path/quollex-unrunnable"
check --instance app -- "$work/not-executable"
expect "a command not executable: 126" 126 "cannot run $work/not-executable: Permission denied"
check --instance app -- "$work"
expect "a directory for a command: 126" 126 "cannot run $work: Is a directory"
set +e
env PATH="$work/path" "$testbox" --private-shm -- "$check" --instance app quollex-unrunnable \
  >"$work/out" 2>"$work/err"
status=$?
set -e
out=$(cat "$work/out") err=$(cat "$work/err") report=
expect "only an unrunnable file on PATH: 126" 126 "cannot run quollex-unrunnable: Permission denied"
check --instance app -- quollex-no-such-command
expect "a command not found: 127" 127 "command not found: quollex-no-such-command"
check --instance app -- /nonexistent/quollex-prog
expect "a command not found by path: 127" 127 "command not found: /nonexistent/quollex-prog"

# --- What counts as a refusal ------------------------------------------------------
# A call that fails only as it would unconfined (ENOENT for a missing name)
# is no refusal: the command's own status comes back.
check --instance app --report "$work/report" $none -- sh -c 'cat /dev/shm/quollex-nope 2>/dev/null; exit 3'
expect "ENOENT alone is no refusal" 3 "^  failed openat /dev/shm/quollex-nope \(cat, ENOENT\)$" \
  "1 names tried, 0 refused; the command exited with status 3$"
# A name's verdict is that of all its calls: refused once, refused.
check --instance app --report "$work/report" $none -- \
  sh -c 'touch /dev/shm/v; rm /dev/shm/v; cat /dev/shm/v 2>/dev/null; true'
expect "a name refused, then missing, stays refused" 99 "^  refused openat /dev/shm/v " \
  "^  failed openat /dev/shm/v \(cat, ENOENT\)$" "1 names tried, 1 refused; the command exited with status 0$"
# mkdir -p meets /dev/shm itself, which exists: no name tried.
check --instance app --report "$work/report" -- mkdir -p /dev/shm/d/e
expect "mkdir -p: /dev/shm itself is not counted" 0 "!/dev/shm \(" "!EEXIST" \
  "2 names tried, 0 refused; the command exited with status 0$"
# Older snapd refuses the hard link that puts a new semaphore in place; the
# semaphores library answers with a rename, by design: no failure, reporting
# only or enforced.
check --instance app --links denied --report "$work/report" -- "$jobs"
expect "--links denied, reporting only: the refused hard link is by design" 0 \
  "^  by design link(at)? /dev/shm/snap\.app\.[^ ]* -> /dev/shm/sem\.snap\.app\.jobs " \
  "hard links? refused by design" " 0 refused; the command exited with status 0$" "!^  refused "
check --instance app --links denied --enforce --report "$work/report" -- "$jobs"
expect "--links denied, enforced: the refused hard link is by design" 0 \
  "^  by design link(at)? " "^  allowed rename(at2?)? /dev/shm/snap\.app\.[^ ]* -> /dev/shm/sem\.snap\.app\.jobs " \
  " 0 refused; the command exited with status 0$"
# Without the semaphores library, the C library's own hard link is refused
# for real: its temporary file is outside the snap's names.
check --instance app --links denied --report "$work/report" $none -- "$jobs"
expect "--links denied without the libraries: refused" 99 "^  refused link(at)? /dev/shm/sem\.[A-Za-z0-9]{6} -> "

# --- The cause of a name no library keeps -------------------------------------------
check --instance app --report "$work/report" -- sh -c 'cd /dev && touch shm/rel && rm shm/rel'
expect "a relative path from /dev: named the cause" 99 \
  "^      /dev/shm/rel would be kept by .*the relative path shm/rel from a working directory"
if [ -n "$create_static" ]; then
  check --instance app --report "$work/report" -- "$create_static" static-x
  expect "a statically linked program: named the cause" 99 \
    "^      /dev/shm/static-x would be kept by .*statically linked program"
  check --instance app --report "$work/report" -- "$create" static-x
  expect "the same program linked dynamically: kept by the files library" 0 \
    "allowed openat /dev/shm/snap\.app\.static-x " " 0 refused;"
elif [ "${CI:-}" = true ]; then
  fail "a statically linked program" "not built"
else
  echo "skip a statically linked program: not built"
fi

# --- The summary --------------------------------------------------------------------
# Python's multiprocessing without the libraries: its names grouped, one
# line per pattern with a count, and the lines for snapcraft.yaml; the
# per-call lines only with --calls (and in --report).
if [ -x "$python" ]; then
  check --instance app $none -- "$python" "$clients/multiprocessing_client.py" spawn
  expect "summary: names by what makes them, a count each, snapcraft.yaml's lines" 99 \
    '^  sem\.\?\?\?\?\?\? \([0-9]+ names?, by python3\): the C library.s temporary semaphore files' \
    '^  sem\.mp-\* \([0-9]+ names?, by python3\): Python.s multiprocessing semaphores' \
    '^      would be kept by the semaphores library$' \
    '^  apps:$' '^    python3:$' '^      command-chain: \[usr/bin/quollex-run\]$' \
    '!^  refused ' ' [0-9]+ refused; the command exited with status 0$'
  lines=$(printf '%s\n' "$err" | wc -l)
  [ "$lines" -le 12 ] || fail "summary: short" "$lines lines" "$err"
  [ "$lines" -gt 12 ] || pass "summary: $lines lines"
  check --instance app --calls $none -- "$python" "$clients/multiprocessing_client.py" spawn
  expect "--calls: a line for every call" 99 '^  refused openat /dev/shm/sem\.'
  check --instance app --format json --report "$work/report" $none -- \
    "$python" "$clients/multiprocessing_client.py" spawn
  printf '%s' "$report" >"$work/report.json"
  if "$python" - "$work/report.json" <<'PY'; then
import json, sys
r = json.load(open(sys.argv[1]))
assert r["format"] == 1 and r["instance"] == "app" and r["links"] == "allowed"
assert r["mode"] == "reported" and r["libraries"] == []
assert r["status"] == 99 and r["command_status"] == 0
assert r["names_refused"] > 0 and r["names_refused"] <= r["names_tried"]
assert r["refused_by_design"] == 0
patterns = {g["pattern"]: g for g in r["groups"]}
assert "sem.??????" in patterns and "sem.mp-*" in patterns, patterns
assert all(g["kept_by"] == "the semaphores library" for g in r["groups"])
assert sum(len(g["names"]) for g in r["groups"]) == r["names_refused"]
refused = [c for c in r["calls"] if c["verdict"] == "refused"]
assert refused and all(c["errno"] == "EACCES" and c["kept_by"] for c in refused)
assert all(c["errno"] is None for c in r["calls"] if c["verdict"] == "allowed")
assert "    command-chain: [usr/bin/quollex-run]" in r["snapcraft"]
PY
    pass "--format json: the report's fields"
  else
    fail "--format json: the report's fields" "$report"
  fi
elif [ "${CI:-}" = true ]; then
  fail "the summary" "needs $python"
fi

# A name shared on purpose (QUOLLEX_SHM_KEEP): the environment entry and the
# shared-memory interface's slot.
set +e
env QUOLLEX_SHM_KEEP='keep-*' "$testbox" --private-shm -- "$check" --instance app -- \
  "$create" keep-me >"$work/out" 2>"$work/err"
status=$?
set -e
out=$(cat "$work/out") err=$(cat "$work/err") report=
expect "a kept name: QUOLLEX_SHM_KEEP's entry and the shared-memory interface" 99 \
  "^  keep-me \(1 name, by create\)" "^        QUOLLEX_SHM_KEEP: 'keep-\*'$" \
  "^      interface: shared-memory$" "^      write: \[keep-\*\]$"

summary
[ "$failed" -eq 0 ]
