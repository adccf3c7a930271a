#!/bin/sh
# A test program started by hand, outside the private /dev/shm testbox makes,
# must leave that /dev/shm alone: it says why it does not run and exits with
# CTest's skip code (77), or 1 under CI=true, before it removes or lists
# anything. Runs inside testbox --private-shm, and hides its mark from each
# program, so that this /dev/shm looks like a developer's own.
#
#   check-private-shm.sh PROGRAM...
set -u
stranger=/dev/shm/sem.somebody-elses
: >"$stranger"
passed=0
failed=0
for program in "$@"; do
  for ci in "" true; do
    want=77
    [ "$ci" != true ] || want=1
    err=$(env -u QUOLLEX_PRIVATE_SHM CI="$ci" "$program" 2>&1 >/dev/null)
    status=$?
    case $err in
      *"not run: /dev/shm is not a private one made by testbox"*) said=yes ;;
      *) said=no ;;
    esac
    if [ "$status" -eq "$want" ] && [ "$said" = yes ] && [ -e "$stranger" ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL ${program##*/} with CI='$ci': status $status (expected $want), stderr: $err"
      [ -e "$stranger" ] || echo "     and it removed $stranger"
      : >"$stranger"
    fi
  done
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
