#!/bin/bash
# quollex-check on the host against the snap's kernel log: every client case
# the guest ran (in-guest.sh), run again here by quollex-check as the snap
# holds it (its usr/bin, finding the libraries beside it as installed), on the
# same client programs (the snap's bin/client, $SNAP the snap's root), for
# snap instance quollex-confined, with --enforce (the snap stops a program at
# its first refusal; enforced, the check does too):
#
#   tests/confinement/check-host.sh OUT SNAP_ROOT TESTBOX
#
# OUT is the guest's out/ directory (the kernel log in dmesg, the cases in
# cases/), SNAP_ROOT the directory the snap was made from, TESTBOX the
# suite's testbox. A case through the launcher ("run") or with LD_PRELOAD
# ("env") is checked with every library, a "bare" one with --without and
# every library the check knows. The check runs as an ordinary
# user (nobody, testbox --unprivileged), its private /dev/shm in a user
# namespace of its own; where the machine allows none, as root, and the
# first line says so.
#
# Per case, one line: the names the check's report gives as refused against
# the /dev/shm names of the case's AppArmor DENIED lines (name=, or target=
# for a link, see denied_paths), both with their random parts set aside
# (normalise) and, before that, as many on each side; the program's outcome
# (exit status zero or not) here and in the snap. With the
# libraries both sets must be empty and the case must have no DENIED line at
# all but those of the client's own that its control case (<client>-control,
# without the libraries outside /dev/shm) meets too. Exit status 1 when any
# case differs.
set -uo pipefail
out=$1
root=$2
testbox=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/check/normalise.sh
. "$here/../check/normalise.sh"
# shellcheck source=tests/confinement/denied.sh
. "$here/denied.sh"
# shellcheck source=tests/support/libraries.sh
. "$here/../support/libraries.sh"
snap=quollex-confined
check=$root/usr/bin/quollex-check
client=$root/bin/client
export SNAP=$root
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-check-host.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The check writes its report as nobody.
chmod 0777 "$work"
failed=0
pass() { echo "  ok    $*"; }
fail() {
  echo "  FAIL  $*"
  failed=$((failed + 1))
}
# A case that cannot be run here as in the snap: a failure under CI.
cannot_run() {
  if [ "${CI:-}" = true ]; then
    fail "$name: cannot be run on this machine as in the snap: $*"
  else
    echo "  skip  $name: cannot be run on this machine as in the snap: $*"
  fi
}
show() { sed 's/^/        /' | head -n "${1:-30}"; }

# The kernel's lines between two marks (as verdict.sh reads them).
between() {
  awk -v from="quollex-mark: $1" -v to="quollex-mark: $2" \
    'index($0, to) {on = 0} on {print} index($0, from) {on = 1}' "$out/dmesg"
}

# The names a report gives as refused, one a line, each once.
refused_by_check() {
  sed -n 's/^      \(.*\) would be kept by .*$/\1/p' "$1" | sort -u || true
}

# as_user CHECK_ARGS...: the check as nobody, or as root where enforcing
# cannot be had unprivileged (decided once, below).
as_user() {
  if [ "$identity" = nobody ]; then
    timeout 240 "$testbox" --private-shm --unprivileged -- "$check" "$@"
  else
    timeout 240 "$check" "$@"
  fi
}

echo "quollex-check against the snap's kernel log (instance $snap, enforced):"
identity=nobody
if ! as_user --instance "$snap" --enforce --report "$work/try" -- /bin/true 2>"$work/try.err"; then
  if [ "$(id -u)" -ne 0 ]; then
    fail "the check cannot enforce here as $(id -un): $(cat "$work/try.err")"
    exit 1
  fi
  identity=root
  echo "  (as root: as nobody the check cannot enforce here: $(tr '\n' ' ' <"$work/try.err"))"
fi
[ "$identity" = root ] || echo "  (as nobody, in an unprivileged user namespace)"

for f in "$out"/cases/*-run.status "$out"/cases/*-env.status "$out"/cases/*-bare.status; do
  [ -f "$f" ] || continue
  name=$(basename "$f" .status)
  client_name=${name%-*}
  # A case the guest ran as another user (<client>@<uid>) is the same client,
  # and runs here as every other does.
  client_name=${client_name%@*}
  variant=${name##*-}
  snap_status=$(cat "$f")
  # A statically linked program on the supervised road: the check's own
  # supervisor holds the one listener its filter chain may have, so the
  # loader cannot run under it; such a case is judged in the snap alone.
  case $client_name in busybox | go)
    echo "  note  $name: a statically linked program, judged in the snap alone (quollex-check cannot run the supervised road)"
    continue
    ;;
  esac
  if [ "$variant" = bare ]; then
    select=(--without "$(checked_library_names "$check")")
    libs="without the libraries"
  else
    select=()
    libs="with the libraries"
  fi
  if [ "$client_name" = dds ]; then
    command=(/bin/bash -c "'$client' dds-sub & sub=\$!; '$client' dds-pub; pub=\$?; wait \$sub; sub=\$?;
      echo pub \$pub sub \$sub; [ \$pub = 0 ] && [ \$sub = 0 ]")
  else
    command=(/bin/sh "$client" "$client_name")
  fi
  case $client_name in
    mp-*) need=/usr/bin/python3 ;;
    dds) need=$root/bin/dds_shm ;;
    *) need=$(sed -n "s|^  $client_name) exec \"\$SNAP/\([^\"]*\)\".*|$root/\1|p" "$client") ;;
  esac
  if [ -z "$need" ] || [ ! -x "$need" ]; then
    cannot_run "${need:-bin/client does not name its program}: no such program"
    continue
  fi
  report=$work/$name.report
  rm -f "$report"
  status=0
  (cd "$work" && as_user --instance "$snap" --enforce --report "$report" "${select[@]}" \
    -- "${command[@]}") >"$work/$name.out" 2>&1 || status=$?
  between "begin $name" "end $name" >"$work/$name.log"
  denied_paths <"$work/$name.log" >"$work/$name.kernel.raw"
  normalise <"$work/$name.kernel.raw" >"$work/$name.kernel"
  denied=$(grep -c 'apparmor="DENIED"' "$work/$name.log")
  own=0
  if [ "$variant" != bare ] && grep -q "quollex-mark: begin $client_name-control" "$out/dmesg"; then
    between "begin $client_name-control" "end $client_name-control" | denial_keys >"$work/$name.keys"
    own=$((denied - $(unexplained "$work/$name.keys" <"$work/$name.log" | wc -l)))
    denied=$((denied - own))
  fi
  if [ ! -s "$report" ]; then
    fail "$name ($libs): the check wrote no report (status $status):"
    show <"$work/$name.out"
    continue
  fi
  refused_by_check "$report" >"$work/$name.check.raw"
  normalise <"$work/$name.check.raw" >"$work/$name.check"
  here_status=$(tail -n 1 "$report" | sed -n 's/.*the command exited with status \([0-9]*\)$/\1/p')
  if [ "$here_status" = 126 ] || [ "$here_status" = 127 ]; then
    cannot_run "status $here_status: $(tail -n 3 "$work/$name.out" | tr '\n' ' ')"
    continue
  fi
  outcome="status $here_status here, $snap_status in the snap"
  problem=
  # Names alike once normalised, each side its own random parts: as many.
  distinct="$(wc -l <"$work/$name.check.raw") names here, $(wc -l <"$work/$name.kernel.raw") in the log"
  if ! cmp -s "$work/$name.check" "$work/$name.kernel"; then
    problem="the refused names differ"
  elif [ "$(wc -l <"$work/$name.check.raw")" != "$(wc -l <"$work/$name.kernel.raw")" ]; then
    problem="the refused names are alike, but not as many ($distinct)"
  elif [ "$variant" != bare ] && { [ -s "$work/$name.check" ] || [ "$denied" -ne 0 ]; }; then
    problem="refusals with the libraries ($denied DENIED lines)"
  elif [ "$variant" = bare ] && [ ! -s "$work/$name.check" ]; then
    problem="nothing refused without the libraries: the case proves nothing"
  elif { [ "$here_status" = 0 ] && [ "$snap_status" != 0 ]; } ||
    { [ "$here_status" != 0 ] && [ "$snap_status" = 0 ]; }; then
    problem="the outcome differs ($outcome)"
  fi
  count=$(wc -l <"$work/$name.check")
  if [ -z "$problem" ]; then
    if [ "$count" -eq 0 ]; then
      if [ "$own" -eq 0 ]; then
        pass "$name ($libs): the check refused 0 names, the kernel log has no DENIED line; $outcome"
      else
        pass "$name ($libs): the check refused 0 names, the kernel log has no DENIED line" \
          "but $own of the client's own, as in its control case; $outcome"
      fi
    else
      pass "$name ($libs): the check and the kernel log refuse the same names:" \
        "$(tr '\n' ' ' <"$work/$name.check" | sed 's/ $//') ($distinct); $outcome"
    fi
  else
    fail "$name ($libs): $problem; $outcome"
    echo "        refused by the check: $(tr '\n' ' ' <"$work/$name.check.raw")"
    echo "        DENIED in the kernel log: $(tr '\n' ' ' <"$work/$name.kernel.raw")"
    echo "        the report:"
    show <"$report"
    echo "        the kernel's DENIED lines:"
    grep 'apparmor="DENIED"' "$work/$name.log" | show 10
  fi
done
[ "$failed" -eq 0 ]
