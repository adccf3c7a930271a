#!/bin/sh
# quollex-check as an ordinary user without capabilities (run it under
# testbox --private-shm --unprivileged): reporting only needs no privilege,
# so a packager's own account gets the report; --enforce needs an
# unprivileged user namespace, and says so where the machine allows none.
#
#   as-user-test.sh CHECK TREE CLIENTS_DIR
set -eu
[ $# -eq 3 ] || {
  echo "usage: as-user-test.sh CHECK TREE CLIENTS_DIR" >&2
  exit 2
}
check=$1 tree=$2 clients=$3
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../support/libraries.sh"
all=$(checked_library_names "$check")
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-check-user.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
report() {
  if [ "$1" = ok ]; then printf 'ok   %s\n' "$2"; else
    failed=$((failed + 1))
    printf 'FAIL %s\n' "$2"
    sed 's/^/     /' "$work/report" 2>/dev/null || true
  fi
}

[ "$(id -u)" -ne 0 ] || {
  echo "as-user-test.sh: runs as root; start it under testbox --unprivileged" >&2
  exit 1
}

# Reporting only, without the libraries: every name of the tree reported
# refused (the C library's temporary semaphore file among them; sem_open's
# first open of the missing name fails as unconfined, before the rules), the
# tree's own outcome untouched (it succeeds in an open /dev/shm).
set +e
out=$("$check" --instance app --report "$work/report" --without "$all" \
  -- "$tree")
status=$?
set -e
if [ "$status" = 99 ] && [ "$out" = "tree: 0 failed" ] &&
  grep -q "^  refused openat /dev/shm/tree-late " "$work/report" &&
  grep -q "^  failed openat /dev/shm/sem.tree-exec (.*, ENOENT)$" "$work/report" &&
  grep -q "^  refused link[at]* /dev/shm/sem\.[A-Za-z0-9]* -> /dev/shm/sem.tree-exec " "$work/report" &&
  tail -n 1 "$work/report" | grep -q "5 names tried, 5 refused; the command exited with status 0$"; then
  report ok "as $(id -un): reporting only, without the libraries"
else
  report FAIL "as $(id -un): reporting only, without the libraries (status $status, output '$out')"
fi

# With the libraries, Python's multiprocessing: nothing refused.
set +e
out=$(SNAP_NAME=app "$check" --report "$work/report" -- /usr/bin/python3 \
  "$clients/multiprocessing_client.py" spawn)
status=$?
set -e
if [ "$status" = 0 ] && grep -q " 0 refused; the command exited with status 0$" "$work/report"; then
  report ok "as $(id -un): reporting only, multiprocessing with the libraries"
else
  report FAIL "as $(id -un): multiprocessing with the libraries (status $status, output '$out')"
fi

# Enforcing, where the machine allows an unprivileged user namespace.
set +e
"$check" --instance app --enforce --report "$work/report" \
  --without "$all" -- "$tree" >/dev/null 2>"$work/err"
status=$?
set -e
if [ "$status" = 125 ] && grep -q "needs a private /dev/shm" "$work/err"; then
  printf 'skip as %s: enforcing: %s\n' "$(id -un)" "$(cat "$work/err")"
elif [ "$status" = 99 ] && grep -q "^  refused openat /dev/shm/tree-parent " "$work/report"; then
  report ok "as $(id -un): enforcing in a user namespace"
else
  report FAIL "as $(id -un): enforcing (status $status): $(cat "$work/err")"
fi
[ "$failed" -eq 0 ]
