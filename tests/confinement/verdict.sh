#!/bin/bash
# Judges what the guest brought back (the out/ directory of in-guest.sh):
#
#   tests/confinement/verdict.sh OUT PROBE_EXPECTED [PROBE_SUPERVISED]
#
# - every case through the launcher and with LD_PRELOAD works: exit status 0
#   (the clients check their own results), and no AppArmor DENIED line at
#   all from the snap's installation to the end of those runs, but those of
#   a client's own that its control case (<client>-control, without the
#   libraries outside /dev/shm, which must work) meets too;
# - every case without the libraries fails with "Permission denied" and
#   DENIED lines naming /dev/shm between its own marks (else the case proves
#   nothing: it did not meet the confinement);
# - the snap's processes were labelled and enforced;
# - the probe's errno for each step is the one testbox --snap-rules gave
#   (PROBE_EXPECTED), and the one testbox --snap-rules --supervised-program
#   gave (PROBE_SUPERVISED, when given).
# One line per check; exit status 1 when any failed.
set -uo pipefail
out=$1
expected=$2
supervised=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/confinement/denied.sh
. "$here/denied.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-verdict.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
pass() { echo "  ok    $*"; }
fail() {
  echo "  FAIL  $*"
  failed=$((failed + 1))
}

# The kernel's lines between two marks.
between() {
  awk -v from="quollex-mark: $1" -v to="quollex-mark: $2" \
    'index($0, to) {on = 0} on {print} index($0, from) {on = 1}' "$out/dmesg"
}
denied() { grep 'apparmor="DENIED"' || true; }
show() { sed 's/^/        /' | head -n "${1:-20}"; }

echo "confinement verdict:"
grep -q 'quollex-mark: without end' "$out/dmesg" ||
  fail "the guest's run did not reach its end (marks missing in the kernel log)"

if [ -s "$out/profile-shm.txt" ]; then
  pass "the generated profile's /dev/shm rules: $(grep -v '^ *#' "$out/profile-shm.txt" | tr -s ' \n' ' ')"
else
  fail "no /dev/shm rule in the generated profile"
fi

# With the libraries.
for f in "$out"/cases/*-run.status "$out"/cases/*-env.status; do
  name=$(basename "$f" .status)
  status=$(cat "$f")
  if [ "$status" = 0 ]; then
    pass "$name works ($(grep -v -e '^ ' -e 'Warning' "$out/cases/$name.out" | tail -n 1))"
  else
    fail "$name: exit status $status"
    show 30 <"$out/cases/$name.out"
  fi
done
dds_lines=$(grep -c -e '^published$' -e '^received 10$' "$out/cases/dds-run.out")
if [ "$dds_lines" = 2 ]; then
  pass "Fast DDS through the launcher: published, received 10"
else
  fail "Fast DDS with the libraries: not every sample delivered"
fi
# A client's own requests that the profile refuses wherever it works (pip's
# look at the network and at /etc): those its control case meets without the
# libraries outside /dev/shm, in that client's cases only.
: >"$work/own"
for f in "$out"/cases/*-control.status; do
  [ -f "$f" ] || continue
  client=$(basename "$f" -control.status)
  between "begin $client-control" "end $client-control" | denial_keys >"$work/$client.keys"
  if [ "$(cat "$f")" != 0 ]; then
    fail "$client-control (without the libraries outside /dev/shm): exit status $(cat "$f")"
    show 30 <"$out/cases/$client-control.out"
  elif grep -q '/dev/shm' "$work/$client.keys"; then
    fail "$client-control: DENIED lines naming /dev/shm: $(grep /dev/shm "$work/$client.keys" | tr '\n' ' ')"
  else
    pass "$client-control works without the libraries outside /dev/shm" \
      "($(grep -v -e '^ ' -e 'Warning' "$out/cases/$client-control.out" | tail -n 1));" \
      "the client's own refusals: $(tr '\n' ' ' <"$work/$client.keys")"
  fi
  for g in "$out/cases/$client"-*.status "$out/cases/$client"@*-*.status; do
    [ -f "$g" ] || continue
    name=$(basename "$g" .status)
    case $name in *-run | *-env) ;; *) continue ;; esac
    between "begin $name" "end $name" | denied >"$work/$name.denied"
    unexplained "$work/$client.keys" <"$work/$name.denied" >"$work/$name.left"
    grep -vxF -f "$work/$name.left" "$work/$name.denied" >>"$work/own" || true
  done
done
if [ -s "$work/own" ]; then
  pass "$(wc -l <"$work/own") DENIED lines with the libraries are the clients' own, as in their control cases"
fi
lines=$(between install "with end" | denied | grep -vxF -f "$work/own")
if [ -z "$lines" ]; then
  pass "no DENIED line from the installation to the end of the runs with the libraries"
else
  fail "DENIED lines with the libraries:"
  show <<<"$lines"
fi
left=$(cat "$out/shm-after-with.txt")
if [ -z "$left" ]; then
  pass "nothing left in /dev/shm after them"
else
  fail "left in /dev/shm after the runs with the libraries: $left"
fi

# Without them.
for f in "$out"/cases/*-bare.status; do
  app=$(basename "$f" -bare.status)
  status=$(cat "$f")
  lines=$(between "begin $app-bare" "end $app-bare" | denied)
  shm=$(grep -c 'name="/dev/shm/' <<<"$lines")
  names=$(grep -o 'name="/dev/shm/[^"]*"' <<<"$lines" | sort -u | head -n 3 | tr '\n' ' ')
  if [ "$status" = 0 ]; then
    fail "$app without the libraries: works, so the case proves nothing"
  elif ! grep -q 'Permission denied' "$out/cases/$app-bare.out"; then
    fail "$app without the libraries: failed (status $status), but not with Permission denied"
    show <"$out/cases/$app-bare.out"
  elif [ "$shm" -eq 0 ]; then
    fail "$app without the libraries: no DENIED line naming /dev/shm, so the case is void"
  else
    pass "$app without the libraries: Permission denied, $shm DENIED lines ($names...)"
  fi
done

# Labels, read from outside: each app's processes confined by its profile,
# enforced, and none in another mode.
labels=$(cat "$out"/cases/*.labels | sort -u)
for app in run env bare; do
  if grep -qx "snap\.[a-z-]*\.$app (enforce)" <<<"$labels"; then
    pass "the app $app's processes: $(grep -x "snap\.[a-z-]*\.$app (enforce)" <<<"$labels")"
  else
    fail "no process of the app $app seen labelled (enforce)"
  fi
done
others=$(grep -v ' (enforce)$' <<<"$labels")
[ -z "$others" ] || fail "labels not enforced: $others"

# The probe.
if diff <(cat "$expected") "$out/probe.out" >"$out/probe.diff"; then
  pass "probe: AppArmor and testbox --snap-rules agree on all $(wc -l <"$expected") steps"
else
  fail "probe: AppArmor (>) and testbox --snap-rules (<) differ:"
  show 60 <"$out/probe.diff"
fi
if [ -n "$supervised" ]; then
  if diff <(cat "$supervised") "$out/probe.out" >"$out/probe-supervised.diff"; then
    pass "probe: AppArmor and testbox --snap-rules --supervised-program agree on all $(wc -l <"$supervised") steps"
  else
    fail "probe: AppArmor (>) and testbox --snap-rules --supervised-program (<) differ:"
    show 60 <"$out/probe-supervised.diff"
  fi
fi

[ "$failed" -eq 0 ]
