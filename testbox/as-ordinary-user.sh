#!/bin/sh
# as-ordinary-user.sh TESTBOX [NAME=PATH]... -- PROGRAM [ARG]...
#
# Runs PROGRAM in a private /dev/shm as an ordinary user without capabilities
# (testbox --private-shm --unprivileged). Started by root, that user is
# nobody, who may not reach a build tree under /root: so testbox, PROGRAM and
# each PATH (a file or a directory) are first copied into a fresh directory
# anyone can read, and the program finds them through its environment:
# QUOLLEX_TEST_TESTBOX names the copy of testbox, each NAME the copy of its
# PATH. Started by root, QUOLLEX_TEST_SET_USER_ID names a copy of PROGRAM
# that is set-user-ID root, which the ordinary user may run. The copies are
# removed afterwards; the exit status is PROGRAM's.
set -eu
[ $# -ge 3 ] || {
  echo "usage: as-ordinary-user.sh TESTBOX [NAME=PATH]... -- PROGRAM [ARG]..." >&2
  exit 2
}
testbox=$1
shift
dir=$(mktemp -d /tmp/quollex-user.XXXXXX)
trap 'rm -rf "$dir"' EXIT
chmod 0755 "$dir"
cp "$testbox" "$dir/testbox"
QUOLLEX_TEST_TESTBOX=$dir/testbox
export QUOLLEX_TEST_TESTBOX
n=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  name=${1%%=*}
  path=${1#*=}
  n=$((n + 1))
  copy="$dir/$n.$(basename "$path")"
  cp -R "$path" "$copy"
  chmod -R a+rX "$copy"
  export "$name=$copy"
  shift
done
[ $# -ge 2 ] || exit 2
shift
program="$dir/$(basename "$1")"
cp "$1" "$program"
if [ "$(id -u)" -eq 0 ]; then
  QUOLLEX_TEST_SET_USER_ID=$dir/set-user-id.$(basename "$1")
  cp "$1" "$QUOLLEX_TEST_SET_USER_ID"
  chmod 4755 "$QUOLLEX_TEST_SET_USER_ID"
  export QUOLLEX_TEST_SET_USER_ID
fi
shift
status=0
"$dir/testbox" --private-shm --unprivileged -- "$program" "$@" || status=$?
exit "$status"
