#!/bin/bash
# Statically linked programs under a snap's real confinement, started by
# quollex-load (loader/): busybox-static and a static Go program
# (static-go.go), each without the loader and with it, in a strict snap of
# their own (quollex-static) in the confinement stage's guest, as root and as
# uid 1000. As root, on the host, from the project's root:
#
#   tests/confinement/static-feasibility.sh [WORK]
#
# The image is the stage's cache (vm_image). WORK (default
# build-static-feasibility) receives the snap, the guest's output (guest/out:
# cases/<case>.out and .status, dmesg) and report.txt: each case's output,
# exit status and the kernel's AppArmor and seccomp lines between its marks.
# Exit status 0 when the run in the guest reached its end; the report is the
# result, read by a person (docs/static-programs.md).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(realpath -m "${1:-$top/build-static-feasibility}")
snap=quollex-static
[ "$(id -u)" -eq 0 ] || {
  echo "static-feasibility: needs root" >&2
  exit 1
}
for tool in qemu-system-x86_64 mksquashfs mkfs.ext4 debugfs cmake go; do
  command -v "$tool" >/dev/null || {
    echo "static-feasibility: $tool is missing" >&2
    exit 1
  }
done
busybox=/bin/busybox
file -L "$busybox" | grep -q 'statically linked' || {
  echo "static-feasibility: $busybox is not busybox-static (Debian package busybox-static)" >&2
  exit 1
}

# shellcheck source=tests/confinement/vm.sh
. "$here/vm.sh"
vm_image

echo "--- the snap $snap"
root=$work/snap
rm -rf "$root" "$work/disk" "$work/guest"
mkdir -p "$root/bin" "$root/meta" "$work/disk" "$work/go"
cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DQUOLLEX_BENCHMARKS=OFF -DQUOLLEX_WERROR=ON -DQUOLLEX_LOAD_EXPERIMENTS=ON >/dev/null
cmake --build "$work/build" --target quollex-load >/dev/null
cp "$work/build/loader/quollex-load" "$root/bin/quollex-load"
GOCACHE=$work/go/cache GOPATH=$work/go/path GO111MODULE=off CGO_ENABLED=0 \
  go build -o "$root/bin/static-go" "$here/static-go.go"
cp "$busybox" "$root/bin/busybox"
# shellcheck disable=SC2016
printf '#!/bin/sh\np=$1\nshift\nexec "$SNAP/bin/quollex-load" "$SNAP/bin/$p" "$@"\n' \
  >"$root/bin/load"
# shellcheck disable=SC2016
printf '#!/bin/sh\np=$1\nshift\nexec "$SNAP/bin/$p" "$@"\n' >"$root/bin/bare"
chmod 0755 "$root/bin/load" "$root/bin/bare"
cat >"$root/meta/snap.yaml" <<YAML
name: $snap
version: '1'
summary: statically linked programs under a snap's strict confinement
description: busybox-static and a static Go program, with and without quollex-load.
base: quollex-base
grade: devel
confinement: strict
architectures: [amd64]
apps:
  load:
    command: bin/load
    environment:
      QUOLLEX_DEBUG: '1'
  bare:
    command: bin/bare
YAML
mksquashfs "$root" "$work/disk/$snap.snap" -noappend -all-root -no-xattrs -no-progress -quiet
cp "$here/static-in-guest.sh" "$work/disk/main.sh"

echo "--- the guest (image $image_time)"
start=$SECONDS
status=0
vm_boot "$image" "$work/disk" "$work/guest" || status=$?
echo "qemu in all $((SECONDS - start)) s"
out=$work/guest/out
{
  echo "guest: $(cat "$out/status" 2>/dev/null), boot $(cat "$out/boot-seconds" 2>/dev/null) s," \
    "run $(cat "$out/run-seconds" 2>/dev/null) s"
  while read -r case; do
    echo
    echo "=== $case: exit status $(cat "$out/cases/$case.status")"
    cat "$out/cases/$case.out"
    echo "--- its kernel lines (AppArmor, seccomp):"
    awk -v from="quollex-mark: begin $case" -v to="quollex-mark: end $case" \
      'index($0, to) {on = 0} on {print} index($0, from) {on = 1}' "$out/dmesg" |
      grep -E 'apparmor=|audit: type=1326|seccomp' || echo "(none)"
  done <"$out/cases.txt"
  echo
  echo "=== every DENIED line of the run"
  grep 'apparmor="DENIED"' "$out/dmesg" || echo "(none)"
} >"$work/report.txt" 2>&1
cat "$work/report.txt"
[ "$status" -eq 0 ] && [ "$(cat "$out/status")" = 0 ]
