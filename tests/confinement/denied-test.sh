#!/bin/sh
# denied_paths (tests/confinement/denied.sh) on kernel lines as Debian's
# kernel logs them (taken from the confinement stage's guest; the
# hexadecimal one made in the same form): the names it must give, and the
# lines it must leave out.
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
