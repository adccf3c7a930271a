#!/bin/sh
# denied_paths (tests/confinement/denied.sh) on kernel lines as Debian's
# kernel logs them (taken from the confinement stage's guest; the
# hexadecimal one made in the same form): the names it must give, and the
# lines it must leave out. Then denial_keys and unexplained, by which a
# client's own refusals are told from the rest: what a line refused is its
# operation and its name or socket family, whoever asked.
#
#   denied-test.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/confinement/denied.sh
. "$here/denied.sh"
got=$(denied_paths <<'LOG'
[  151.845848] audit: type=1400 audit(1797835998.464:42): apparmor="DENIED" operation="mknod" profile="snap.quollex-confined.bare" name="/dev/shm/sem.7mKfP4" pid=987 comm="jobs" requested_mask="c" denied_mask="c" fsuid=0 ouid=0
[  151.845849] audit: type=1400 audit(1797835998.464:43): apparmor="DENIED" operation="mknod" profile="snap.quollex-confined.bare" name="/dev/shm/sem.7mKfP4" pid=987 comm="jobs" requested_mask="c" denied_mask="c" fsuid=0 ouid=0
[  148.660690] audit: type=1400 audit(1797835995.236:24): apparmor="DENIED" operation="mkdir" profile="snap.quollex-confined.probe" name="/dev/shm/pym-dir/" pid=965 comm="probe" requested_mask="c" denied_mask="c" fsuid=0 ouid=0
[  148.721052] audit: type=1400 audit(1797835995.256:33): apparmor="DENIED" operation="link" profile="snap.quollex-confined.probe" name="/dev/shm/outside-link" pid=965 comm="probe" requested_mask="l" denied_mask="l" fsuid=0 ouid=0 target="/dev/shm/snap.quollex-confined.a"
[  148.739659] audit: type=1400 audit(1797835995.256:35): apparmor="DENIED" operation="link" profile="snap.quollex-confined.probe" name="/dev/shm/snap.quollex-confined.stolen" pid=965 comm="probe" requested_mask="xwracdkm" denied_mask="xwracdkm" fsuid=0 ouid=0 target="/dev/shm/outside"
[  148.741141] audit: type=1400 audit(1797835995.264:36): apparmor="DENIED" operation="rename_dest" profile="snap.quollex-confined.probe" name="/dev/shm/outside-renamed" pid=965 comm="probe" requested_mask="wc" denied_mask="wc" fsuid=0 ouid=0
[  148.800000] audit: type=1400 audit(1797835995.300:50): apparmor="DENIED" operation="mknod" profile="snap.quollex-confined.bare" name=2F6465762F73686D2F6120622E63 pid=990 comm="probe" requested_mask="c" denied_mask="c" fsuid=0 ouid=0
[  148.800001] audit: type=1400 audit(1797835995.300:51): apparmor="DENIED" operation="open" profile="snap.quollex-confined.bare" name="/etc/shadow" pid=990 comm="probe" requested_mask="r" denied_mask="r" fsuid=0 ouid=0
[  148.800002] audit: type=1400 audit(1797835995.300:52): apparmor="DENIED" operation="open" profile="snap.quollex-confined.bare" name="/dev/shmx" pid=990 comm="probe" requested_mask="r" denied_mask="r" fsuid=0 ouid=0
[   40.000000] audit: type=1400 audit(1797835900.000:5): apparmor="STATUS" operation="profile_load" profile="unconfined" name="/dev/shm/loaded" pid=700 comm="apparmor_parser"
[   90.483498] quollex-mark: begin jobs-run /dev/shm/marked
LOG
)
expected='/dev/shm/a b.c
/dev/shm/outside
/dev/shm/outside-link
/dev/shm/outside-renamed
/dev/shm/pym-dir
/dev/shm/sem.7mKfP4'
if [ "$got" = "$expected" ]; then
  echo "ok   the /dev/shm names of DENIED lines: $(echo "$got" | wc -l) names from 11 lines"
else
  echo "FAIL the /dev/shm names of DENIED lines differ:"
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$got" | sed 's/^/     /'
  exit 1
fi

# A control case's refusals (as pip meets them in the snap's /tmp), and the
# lines of a case with the libraries: pip's own, from another process, app
# and user, are explained; the same operation on another name, another
# operation on the same name, and another family are not.
keys=$(denial_keys <<'LOG'
[  610.100000] audit: type=1400 audit(1798604900.100:80): apparmor="DENIED" operation="create" profile="snap.quollex-confined.bare" pid=2400 comm="python3" family="inet6" sock_type="stream" protocol=0 requested_mask="create" denied_mask="create"
[  650.200000] audit: type=1400 audit(1798604940.200:81): apparmor="DENIED" operation="open" profile="snap.quollex-confined.bare" name="/etc/" pid=2400 comm="python3" requested_mask="r" denied_mask="r" fsuid=0 ouid=0
[  650.300000] audit: type=1400 audit(1798604940.300:82): apparmor="DENIED" operation="open" profile="snap.quollex-confined.bare" name="/etc/" pid=2401 comm="python3" requested_mask="r" denied_mask="r" fsuid=0 ouid=0
[  650.400000] quollex-mark: end venv-control
LOG
)
expected_keys='create family="inet6"
open name="/etc/"'
printf '%s\n' "$keys" >"${TMPDIR:-/tmp}/denied-test.$$"
trap 'rm -f "${TMPDIR:-/tmp}/denied-test.$$"' EXIT
left=$(unexplained "${TMPDIR:-/tmp}/denied-test.$$" <<'LOG' | sed 's/.* audit(\([0-9.:]*\)).*/\1/'
[  248.557731] audit: type=1400 audit(1798604569.412:18): apparmor="DENIED" operation="create" profile="snap.quollex-confined.run" pid=1128 comm="python3" family="inet6" sock_type="stream" protocol=0 requested_mask="create" denied_mask="create"
[  293.991747] audit: type=1400 audit(1798604614.844:19): apparmor="DENIED" operation="open" profile="snap.quollex-confined.run" name="/etc/" pid=1128 comm="python3" requested_mask="r" denied_mask="r" fsuid=1000 ouid=0
[  294.331235] audit: type=1400 audit(1798604615.184:20): apparmor="DENIED" operation="open" profile="snap.quollex-confined.run" name="/etc/debian_version" pid=1128 comm="python3" requested_mask="r" denied_mask="r" fsuid=0 ouid=0
[  294.400000] audit: type=1400 audit(1798604615.200:21): apparmor="DENIED" operation="mkdir" profile="snap.quollex-confined.run" name="/etc/" pid=1128 comm="python3" requested_mask="c" denied_mask="c" fsuid=0 ouid=0
[  294.500000] audit: type=1400 audit(1798604615.300:22): apparmor="DENIED" operation="create" profile="snap.quollex-confined.run" pid=1128 comm="python3" family="inet" sock_type="stream" protocol=0 requested_mask="create" denied_mask="create"
[  294.600000] audit: type=1400 audit(1798604615.400:23): apparmor="DENIED" operation="mknod" profile="snap.quollex-confined.run" name="/dev/shm/venv" pid=1128 comm="python3" requested_mask="c" denied_mask="c" fsuid=0 ouid=0
[  294.700000] quollex-mark: end venv-run
LOG
)
expected_left='1798604615.184:20
1798604615.200:21
1798604615.300:22
1798604615.400:23'
if [ "$keys" = "$expected_keys" ] && [ "$left" = "$expected_left" ]; then
  echo "ok   a control case's refusals: 2 keys from 3 lines; 4 of 6 lines left unexplained"
else
  echo "FAIL a control case's refusals, or the lines they explain, differ:"
  printf 'keys expected:\n%s\ngot:\n%s\nleft expected:\n%s\ngot:\n%s\n' \
    "$expected_keys" "$keys" "$expected_left" "$left" | sed 's/^/     /'
  exit 1
fi
