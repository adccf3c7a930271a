#!/bin/sh
# quollex-check on the client matrix: Python's multiprocessing and
# shared_memory, the C example, a process tree that forks, threads and execs,
# Boost.Interprocess and Fast DDS, each with every library and without any,
# in a private /dev/shm of its own (testbox --private-shm).
#
#   check-test.sh CHECK TESTBOX LIBRARIES CLIENTS_DIR TREE JOBS \
#                 [BOOST_CLIENT BOOST_SHM DDS_SHM]
#
# LIBRARIES is the build's list of its libraries (quollex-libraries.txt).
#
# For every client and both sets of libraries:
#  - enforced: the names the check's report gives as refused are exactly the
#    names testbox --snap-rules --refusals lists for the same program (random
#    parts of names, a temporary file's or Python's, set aside);
#  - reporting only: the program's output and exit status are those of the
#    same program outside the check, and every name testbox refuses is in the
#    report (the program goes on past a refusal, so it may try more);
#  - the exit status is 99 exactly when the report has a refusal.
# An empty BOOST_* or DDS_SHM is a client not built: skipped, a failure under
# CI. Exits 0 when every case passed.
set -eu
[ $# -ge 6 ] || {
  echo "usage: check-test.sh CHECK TESTBOX LIBRARIES CLIENTS_DIR TREE JOBS [BOOST_CLIENT BOOST_SHM DDS_SHM]" >&2
  exit 2
}
check=$1 testbox=$2 libraries=$3 clients=$4 tree=$5 jobs=$6
boost_client=${7:-} boost_shm=${8:-} dds=${9:-}
python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-check-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# shellcheck source=tests/support/verdicts.sh
. "$(dirname "$0")/../support/verdicts.sh"
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../support/libraries.sh"

# The names of a run with their random parts set aside (normalise).
# shellcheck source=tests/check/normalise.sh
. "$(dirname "$0")/normalise.sh"

# The names testbox lists as refused, one a line.
refused_by_testbox() {
  cut -d' ' -f2- "$1" | tr ' ' '\n' | grep . | normalise || true
}

# The names testbox fails by its rules, as a report gives them: refused by the
# confinement, or failing before it (the kernel's own error, such as ENOENT
# for a missing file, which the snap's kernel log holds no denial for).
outside_by_check() {
  sed -n -e 's/^      \(.*\) would be kept by .*$/\1/p' \
    -e "s/^      \\(.*\\) is outside the snap's names; .*\$/\\1/p" "$1" | normalise || true
}

under_rules() {
  "$testbox" --private-shm --snap-rules app --refusals "$work/refusals" -- "$@"
}

# run LABEL LIBS COMMAND...: one client, with LIBS (all or none).
run() {
  label=$1 libs=$2
  shift 2
  if [ "$libs" = all ]; then
    preload=$(library_files "$libraries" :)
    select=
  else
    preload=
    select="--without $(library_names "$libraries" ,)"
  fi
  # The reference: the program under testbox's rules.
  : >"$work/refusals"
  set +e
  under_rules env SNAP_NAME=app LD_PRELOAD="$preload" "$@" >"$work/ref.out" 2>"$work/ref.err"
  ref_status=$?
  # The check, enforcing. (The words of $select are the options.)
  # shellcheck disable=SC2086
  "$testbox" --private-shm -- env SNAP_NAME=app "$check" --enforce --report "$work/enforced" \
    $select -- "$@" >"$work/enf.out" 2>"$work/enf.err"
  enf_status=$?
  # Outside the check, then the check reporting only.
  "$testbox" --private-shm -- env SNAP_NAME=app LD_PRELOAD="$preload" "$@" \
    >"$work/plain.out" 2>"$work/plain.err"
  plain_status=$?
  # shellcheck disable=SC2086
  "$testbox" --private-shm -- env SNAP_NAME=app "$check" --report "$work/reported" $select -- \
    "$@" >"$work/rep.out" 2>"$work/rep.err"
  rep_status=$?
  set -e
  problem=
  refused_by_testbox "$work/refusals" >"$work/ref.names"
  outside_by_check "$work/enforced" >"$work/enf.names"
  outside_by_check "$work/reported" >"$work/rep.names"
  if ! cmp -s "$work/ref.names" "$work/enf.names"; then
    problem="enforced: the report's refused names differ from testbox's (< testbox, > check):
$(diff "$work/ref.names" "$work/enf.names" || true)"
  fi
  missing=$(comm -23 "$work/ref.names" "$work/rep.names")
  [ -z "$missing" ] || problem="$problem
reporting only: names testbox refuses missing from the report: $missing"
  # The lines are compared in order of their text: a client of several
  # processes (Fast DDS's publisher and subscriber) writes them in the order
  # the processes happen to run.
  sort "$work/plain.out" >"$work/plain.sorted"
  sort "$work/rep.out" >"$work/rep.sorted"
  if [ "$plain_status" != "$rep_status" ] && ! [ "$rep_status" = 99 ] ||
    ! cmp -s "$work/plain.sorted" "$work/rep.sorted"; then
    # A run with refusals ends in 99; its own status is in the report's last line.
    problem="$problem
reporting only changed the outcome: status $plain_status outside, $rep_status under the check;
output outside: $(cat "$work/plain.out")
output under the check: $(cat "$work/rep.out")"
  fi
  tail -n 1 "$work/reported" | grep -q "the command exited with status $plain_status\$" ||
    problem="$problem
reporting only: the last line does not give status $plain_status: $(tail -n 1 "$work/reported")"
  for mode in enf rep; do
    if [ "$mode" = enf ]; then status=$enf_status report=$work/enforced; else status=$rep_status report=$work/reported; fi
    if grep -q '^  refused ' "$report"; then
      [ "$status" = 99 ] || problem="$problem
$mode: refusals reported but status $status"
    else
      [ "$status" != 99 ] || problem="$problem
$mode: status 99 without a refusal"
    fi
  done
  if [ "$enf_status" != 99 ] && [ "$enf_status" != "$ref_status" ]; then
    problem="$problem
enforced: status $enf_status, testbox's run $ref_status"
  fi
  if [ "$libs" = none ] && [ ! -s "$work/ref.names" ]; then
    problem="$problem
without the libraries testbox refused nothing: the confinement does not bite"
  fi
  if [ -z "$problem" ]; then
    pass "$label, libraries: $libs ($(wc -l <"$work/enf.names") names outside the rules)"
  else
    fail "$label, libraries: $libs" "$problem" "report (enforced):" "$(cat "$work/enforced")" \
      "check's stderr: $(cat "$work/enf.err")" "testbox's stderr: $(cat "$work/ref.err")"
  fi
}

skip_missing() {
  if [ "${CI:-}" = true ]; then
    fail "$1" "not built"
  else
    printf 'skip %s: not built\n' "$1"
  fi
}

for libs in all none; do
  run "multiprocessing, fork" "$libs" "$python" "$clients/multiprocessing_client.py" fork
  run "multiprocessing, spawn" "$libs" "$python" "$clients/multiprocessing_client.py" spawn
  run "shared_memory, spawn" "$libs" "$python" "$clients/shared_memory_client.py" spawn
  run "multiprocessing heap, fork" "$libs" "$python" "$clients/shared_memory_client.py" fork heap
  run "the C example" "$libs" "$jobs"
  run "a tree that forks, threads and execs" "$libs" "$tree"
  if [ -n "$boost_client" ]; then
    run "Boost.Interprocess semaphores" "$libs" "$boost_client"
    run "Boost.Interprocess shared memory" "$libs" "$boost_shm"
  else
    skip_missing "Boost.Interprocess, libraries: $libs"
  fi
  if [ -n "$dds" ]; then
    run "Fast DDS over shared memory" "$libs" sh -c "$dds sub & $dds pub; wait \$!; wait"
  else
    skip_missing "Fast DDS, libraries: $libs"
  fi
done

# The whole tree is followed, to its last process: the grandchild that
# outlives the command is judged, and its name reported.
set +e
"$testbox" --private-shm -- "$check" --instance app --report "$work/tree" \
  --without "$(library_names "$libraries" ,)" -- "$tree" >/dev/null 2>&1
set -e
problem=
for expected in "openat /dev/shm/tree-parent" "openat /dev/shm/tree-thread" \
  "link[at]* /dev/shm/sem\.[A-Za-z0-9]* -> /dev/shm/sem.tree-exec" \
  "openat /dev/shm/tree-late"; do
  grep -q "^  refused $expected " "$work/tree" || problem="$problem no '$expected';"
done
# sem_open's first look at the name finds nothing: ENOENT, as unconfined,
# before the confinement is asked (the snap's kernel log holds no denial).
grep -q "^  failed openat /dev/shm/sem.tree-exec (.*, ENOENT)$" "$work/tree" ||
  problem="$problem the missing sem.tree-exec not reported as failing before the rules;"
grep -q "^      /dev/shm/tree-thread would be kept by the shared-memory library (for shm_open) or the files library" "$work/tree" ||
  problem="$problem tree-thread not attributed to the shared-memory library;"
grep -q "^      /dev/shm/sem.tree-exec would be kept by the semaphores library" "$work/tree" ||
  problem="$problem sem.tree-exec not attributed to the semaphores library;"
if [ -z "$problem" ]; then
  pass "every process of the tree judged, to the last, each refusal attributed"
else
  fail "the process tree" "$problem" "$(cat "$work/tree")"
fi

# A name kept on purpose is the shared-memory interface's to allow.
set +e
"$testbox" --private-shm -- env QUOLLEX_SHM_KEEP='tree-*' "$check" --instance app \
  --report "$work/keep" -- "$tree" >/dev/null 2>&1
status=$?
set -e
if [ "$status" = 99 ] &&
  grep -q "^      /dev/shm/tree-parent would be kept by the snap's shared-memory interface: the name matches QUOLLEX_SHM_KEEP" "$work/keep" &&
  ! grep -q "sem.tree-exec" "$work/keep"; then
  pass "a name QUOLLEX_SHM_KEEP keeps is the shared-memory interface's"
else
  fail "QUOLLEX_SHM_KEEP" "status $status" "$(cat "$work/keep")"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
