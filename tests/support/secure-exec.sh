#!/bin/bash
# Secure execution: CLIENT (linked against the libraries) made set-user-ID
# root and run by the unprivileged user nobody, with the debug switch set and
# a sandbox name. In secure-execution mode the switch must write nothing,
# while the sandbox name is still honoured. The same program without the
# set-user-ID bit shows that the switch is otherwise on.
#
#   secure-exec.sh CLIENT EXPECTED LIBRARY...
#
# LIBRARY: the file names CLIENT links (libquollex-*.so). EXPECTED.out: the
# client's output after its first line ("secure 1" set-user-ID, "secure 0"
# plain); EXPECTED.err: lines the plain run must write to standard error,
# each a whole line. Runs in a private mount namespace and /dev/shm (the
# tests' launcher gives both). Needs real root; where it cannot run it is
# skipped (77), under CI=true it fails.
set -euo pipefail

client=$1
expected=$2
shift 2
me=$(basename "$expected")
skip() {
  if [ "${CI:-}" = true ]; then
    echo "$me: cannot run: $1 (failing, since CI=true)" >&2
    exit 1
  fi
  echo "$me: skipped: $1" >&2
  exit 77
}

# Root of the machine, not of a user namespace: only that one can hand out
# a set-user-ID root program that the kernel honours.
read -r inside outside count </proc/self/uid_map
if [ "$(id -u)" != 0 ] || [ "$inside $outside $count" != "0 0 4294967295" ]; then
  skip "not root of the machine"
fi
command -v setpriv >/dev/null || skip "setpriv is not installed"
if ! id nobody >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin nobody
fi
group=$(id -gn nobody)

# The build tree may sit on a nosuid mount: run from a tmpfs of our own,
# mounted without nosuid in this private mount namespace.
dir=$(mktemp -d "/tmp/quollex-$me.XXXXXX")
trap 'umount "$dir" 2>/dev/null || true; rmdir "$dir"' EXIT
mount -t tmpfs -o mode=0755,size=16m tmpfs "$dir"
install -o root -g root -m 4755 "$client" "$dir/secure_client"
install -o root -g root -m 0755 "$client" "$dir/plain_client"
# The set-user-ID program finds the libraries through its run path in the
# build tree, which it reads as root; nobody may not reach the build tree,
# so the plain run takes copies through LD_LIBRARY_PATH (which secure
# execution would ignore).
for name in "$@"; do
  library=$(ldd "$client" | sed -n "s/^[[:space:]]*$name => \(.*\) (0x.*\$/\1/p")
  [ -n "$library" ] || { echo "$me: $client does not link $name" >&2; exit 1; }
  install -m 0644 "$library" "$dir/$name"
done

fail=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf '%s: %s\n--- expected\n%s\n--- got\n%s\n' "$me" "$1" "$2" "$3" >&2
    fail=1
  fi
}

run_as_nobody() {
  setpriv --reuid=nobody --regid="$group" --clear-groups -- \
    env -i QUOLLEX_DEBUG=1 SNAP_NAME=app "$@"
}

expected_rest=$(cat "$expected.out")
err=$(mktemp)
out=$(run_as_nobody "$dir/secure_client" 2>"$err") || check "set-user-ID run exits 0" 0 $?
check "set-user-ID run: output" "secure 1
$expected_rest" "$out"
check "set-user-ID run: nothing on standard error" "" "$(cat "$err")"
check "set-user-ID run: /dev/shm empty afterwards" "" "$(ls -A /dev/shm)"

out=$(run_as_nobody LD_LIBRARY_PATH="$dir" "$dir/plain_client" 2>"$err") || check "plain run exits 0" 0 $?
check "plain run: output" "secure 0
$expected_rest" "$out"
while IFS= read -r line; do
  if ! grep -qxF "$line" "$err"; then
    echo "$me: plain run did not write '$line':" >&2
    cat "$err" >&2
    fail=1
  fi
done <"$expected.err"
check "plain run: /dev/shm empty afterwards" "" "$(ls -A /dev/shm)"
rm -f "$err"

if [ "$fail" = 0 ]; then
  echo "$me: set-user-ID root run by nobody: AT_SECURE 1, no diagnostics from $*, sandbox name kept; 1 passed, 0 failed"
fi
exit "$fail"
