#!/bin/bash
# Under a snap's real confinement: a Debian bookworm guest under qemu (TCG),
# Debian's cloud kernel with AppArmor on, Debian's snapd and snap-confine, and
# a strict snap built here from the project as a packager builds it (the
# libraries and quollex-run from `cmake --install`, the launcher in a
# command-chain, a second app with LD_PRELOAD set itself). In the guest, as
# the snap's apps: the C example, the Python semaphore, shared-memory and
# Value/Array clients, the Boost.Interprocess clients and the Fast DDS
# publisher and subscriber and inotifywait watching /dev/shm, each through
# the launcher, with LD_PRELOAD and without the libraries; a venv made in
# /dev/shm (pip --version, a C extension module imported from it) and make
# building and running a program there, each as root and as uid 1000,
# through the launcher and without the libraries; and the probe,
# whose errno for every step must be the one testbox --snap-rules gives on
# this machine. Back on the host,
# quollex-check (as the snap holds it) runs every client case again, enforced,
# as an ordinary user where the machine allows it, and its refused names must
# be the /dev/shm names of that case's DENIED lines in the guest's kernel log
# (tests/confinement/).
#
# The image is cached in /var/tmp/quollex-confinement, keyed
# by the versions of the packages it is made of; it is rebuilt when they
# change. As root, where qemu can run; elsewhere the stage says why it skips,
# and under CI=true that skip is a failure. It prints its times: the image's
# build (or its reuse), the guest's boot and the run in it.
# Packages: base.txt clients.txt confinement.txt
set -euo pipefail
cd "$QUOLLEX_ROOT"
here=$QUOLLEX_ROOT/tests/confinement
snap=quollex-confined

skip() {
  echo "confinement stage: skipped: $*"
  if [ "${CI:-}" = true ]; then
    echo "confinement stage: under CI=true a skip is a failure"
    exit 1
  fi
  exit 0
}
arch=$(dpkg --print-architecture)
[ "$arch" = amd64 ] || skip "the guest and the snap are amd64, this machine's programs $arch"
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, a root file system's owners)"
for tool in qemu-system-x86_64 debootstrap mksquashfs mkfs.ext4 debugfs unshare inotifywait go; do
  command -v "$tool" >/dev/null || skip "$tool is missing (Debian packages: .ci/packages/confinement.txt)"
done
if ! echo quit | timeout 60 qemu-system-x86_64 -accel tcg -machine none -nodefaults \
  -display none -monitor stdio >/dev/null 2>&1; then
  skip "qemu-system-x86_64 cannot start a machine here (-accel tcg)"
fi

# shellcheck source=tests/confinement/vm.sh
. "$here/vm.sh"
work=$QUOLLEX_BUILD_ROOT/confinement
mkdir -p "$work"

# --- The image, made or reused ----------------------------------------------
vm_image

# --- The programs ---------------------------------------------------------------
echo "--- the snap $snap"
# The clients and testbox, from the suite's own build tree.
native=$QUOLLEX_BUILD_ROOT/native
# shellcheck disable=SC2086
cmake -S . -B "$native" -DQUOLLEX_WERROR=ON $QUOLLEX_REQUIRE >/dev/null
cmake --build "$native" -j "$QUOLLEX_JOBS" --target testbox jobs boost_client boost_shm dds_shm >/dev/null
# The libraries and the launcher as docs/packaging.md's part builds them.
package=$work/package-build
cmake -S . -B "$package" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_TESTING=OFF -DQUOLLEX_BENCHMARKS=OFF -DQUOLLEX_WERROR=ON >/dev/null
cmake --build "$package" -j "$QUOLLEX_JOBS" >/dev/null
root=$work/snap
rm -rf "$root" "$work/disk" "$work/guest"
DESTDIR=$root cmake --install "$package" >/dev/null
mkdir -p "$root/bin" "$root/clients" "$root/meta" "$work/disk"
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -O2 -o "$root/bin/probe" "$here/probe.c"
for program in examples/jobs tests/semaphores/boost_client tests/shared-memory/boost_shm \
  tests/files/dds_shm; do
  cp "$native/$program" "$root/bin/"
done
cp tests/clients/multiprocessing_client.py tests/clients/shared_memory_client.py "$root/clients/"
install -m 0755 "$here/client.sh" "$root/bin/client"
# inotifywait and its library, the host's (the same release as the base's).
install -m 0755 "$here/inotify-client.sh" "$root/bin/inotify-client"
mkdir -p "$root/lib"
cp /usr/bin/inotifywait "$root/bin/"
cp "$(ldd /usr/bin/inotifywait | sed -n 's/.*libinotifytools[^ ]* => \([^ ]*\).*/\1/p')" "$root/lib/"
# A venv and make at work in /dev/shm (the base's Python, compiler and make).
install -m 0755 "$here/venv-client.sh" "$root/bin/venv-client"
install -m 0755 "$here/make-client.sh" "$root/bin/make-client"
# Statically linked programs (the supervised road): Debian's busybox-static
# and a static Go program.
cp /usr/bin/busybox "$root/bin/busybox"
GOCACHE=$work/go-cache GO111MODULE=off CGO_ENABLED=0 \
  go build -o "$root/bin/static-files" tests/static/static-files.go
"$here/snap-yaml.sh" "$snap" "$package/quollex-libraries.txt" >"$root/meta/snap.yaml"
mksquashfs "$root" "$work/disk/$snap.snap" -noappend -all-root -no-xattrs -no-progress -quiet >/dev/null
cp "$here/in-guest.sh" "$work/disk/main.sh"

# --- The probe under the replica ------------------------------------------------
testbox=$native/testbox/testbox
"$testbox" --private-shm -- /bin/sh -c "'$root/bin/probe' plant $snap &&
  '$testbox' --snap-rules $snap -- '$root/bin/probe' run $snap; status=\$?
  '$root/bin/probe' clean $snap; exit \$status" >"$work/probe-testbox.out"
echo "probe under testbox --snap-rules $snap: $(wc -l <"$work/probe-testbox.out") steps"
# The same probe judged through testbox's tracer (--supervised-program, the
# mode for a program with a listener of its own), held against AppArmor too.
"$testbox" --private-shm -- /bin/sh -c "'$root/bin/probe' plant $snap &&
  '$testbox' --snap-rules $snap --supervised-program -- '$root/bin/probe' run $snap; status=\$?
  '$root/bin/probe' clean $snap; exit \$status" >"$work/probe-supervised.out"
echo "probe under testbox --snap-rules $snap --supervised-program: $(wc -l <"$work/probe-supervised.out") steps"

# --- The guest --------------------------------------------------------------------
echo "--- the guest"
start=$SECONDS
status=0
vm_boot "$image" "$work/disk" "$work/guest" || status=$?
qemu_time=$((SECONDS - start))
guest=$work/guest/out
if [ "$status" -ne 0 ] || [ "$(cat "$guest/status")" != 0 ]; then
  echo "confinement: the run in the guest failed; its output:"
  cat "$guest/log" 2>/dev/null || true
  exit 1
fi
verdict=0
bash "$here/verdict.sh" "$guest" "$work/probe-testbox.out" "$work/probe-supervised.out" || verdict=$?
bash "$here/check-host.sh" "$guest" "$root" "$testbox" || verdict=1
echo "confinement times: image $image_time, $(du -sh "$image" | cut -f1) on disk; guest boot $(cat "$guest/boot-seconds") s," \
  "run in the guest $(cat "$guest/run-seconds") s, qemu in all $qemu_time s"
echo "(the guest's output: $work/guest)"
[ "$verdict" -eq 0 ]
