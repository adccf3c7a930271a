#!/bin/bash
# Makes the guest image for the confinement stage, as root:
#
#   tests/confinement/image.sh DIR
#
# DIR (made anew) receives root.img (an ext4 root file system: Debian
# bookworm with systemd, AppArmor, snapd and snap-confine, Debian's cloud
# kernel, the unit that runs the test disk), vmlinuz and initrd.img, and
# versions.txt. Two snaps are made and installed in a first, writable boot:
# quollex-base, a bookworm base with what the clients need (Python, the C++
# runtime, Fast DDS; venv, Python's headers, the C compiler and make), and a stub snap named snapd, which snapd insists on
# before it installs an app on a base other than core and cannot fetch
# offline: it holds only snap-confine's AppArmor profile and snapd's version
# file, so Debian's own snapd and snap-confine keep running. Nothing but Debian's package mirror
# is fetched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/confinement/vm.sh
. "$here/vm.sh"
final=$1
mirror=${QUOLLEX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${QUOLLEX_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}

work=$(mktemp -d /var/tmp/quollex-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
base=$work/base

# Runs a command in the root given, in a mount namespace of its own with a
# private /proc and /dev/shm, and no service may start (policy-rc.d).
in_root() {
  local dir=$1
  shift
  # shellcheck disable=SC2016
  unshare --mount --propagation private -- /bin/sh -c '
    dir=$1; shift
    mount -t proc proc "$dir/proc" && mount -t tmpfs tmpfs "$dir/dev/shm" &&
      exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"' sh "$dir" "$@"
}

echo "image: debootstrap (minbase, bookworm)"
unshare --mount --propagation private -- \
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 30 "$work/debootstrap.log"; exit 1; }
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
apt_install() {
  in_root "$1" apt-get install -y -q --no-install-recommends "${@:2}" >>"$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log"; exit 1; }
}
in_root "$root" apt-get update -q >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; exit 1; }
in_root "$root" apt-get upgrade -y -q >>"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; exit 1; }

echo "image: the base snap's packages"
apt_install "$root" python3 libfastrtps2.9 libstdc++6
# A venv made in /dev/shm (ensurepip's wheels, Python's headers for the C
# extension module built into it) and make building a program there.
apt_install "$root" python3-venv python3-dev gcc libc6-dev make
cp -a "$root" "$base"

echo "image: the guest's packages (systemd, AppArmor, snapd, the cloud kernel)"
apt_install "$root" systemd systemd-sysv udev dbus kmod apparmor snapd squashfs-tools \
  initramfs-tools
# The disks are virtio; the initramfs must carry their drivers.
printf 'virtio_pci\nvirtio_blk\next4\n' >>"$root/etc/initramfs-tools/modules"
apt_install "$root" linux-image-cloud-amd64
# shellcheck disable=SC2016
in_root "$root" dpkg-query -W -f '${Package} ${Version}\n' >"$work/versions.txt"

# The guest's configuration.
echo quollex-guest >"$root/etc/hostname"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"
install -m 0755 "$here/guest/quollex-test" "$root/usr/local/sbin/quollex-test"
install -m 0644 "$here/guest/quollex-test.service" "$root/etc/systemd/system/quollex-test.service"
in_root "$root" systemctl enable quollex-test.service >/dev/null 2>&1
# Nothing else to wait for at boot: no network, no clock to set, no timers.
in_root "$root" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
  fstrim.timer systemd-timesyncd.service >/dev/null 2>&1 || true
rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf"
in_root "$root" apt-get clean
rm -rf "$root"/var/lib/apt/lists/*

echo "image: the base snap and the stub snapd snap"
rm -rf "$base"/var/lib/apt/lists/* "$base"/var/cache/apt/* "$base/usr/sbin/policy-rc.d" \
  "$base/etc/resolv.conf" "$base/usr/share/doc" "$base/usr/share/man" "$base/usr/share/locale"
# The mount points snap-confine needs in a base.
for d in dev etc home root proc sys tmp var/snap var/lib/snapd var/tmp run usr/src var/log \
  media snap usr/lib/snapd mnt usr/lib/modules usr/lib/firmware; do
  mkdir -p "$base/$d"
done
mkdir -p "$base/meta"
cat >"$base/meta/snap.yaml" <<'EOF'
name: quollex-base
version: '12'
summary: Debian bookworm as a base, with Python, the C++ runtime, Fast DDS, the C compiler and make
description: The base of the quollex confinement test's snap.
type: base
architectures: [amd64]
EOF
seed=$work/seed
mkdir -p "$seed" "$work/stub/meta" "$work/stub/etc/apparmor.d"
mksquashfs "$base" "$seed/quollex-base.snap" -noappend -all-root -no-xattrs -no-progress \
  -quiet >/dev/null
cp "$root/etc/apparmor.d/usr.lib.snapd.snap-confine.real" "$work/stub/etc/apparmor.d/"
# snapd reads the version of the snapd snap it finds, again and again until it
# can: the system's own (no binary comes with it, so none replaces the system's).
mkdir -p "$work/stub/usr/lib/snapd"
cp "$root/usr/lib/snapd/info" "$work/stub/usr/lib/snapd/info"
cat >"$work/stub/meta/snap.yaml" <<'EOF'
name: snapd
version: 'stub'
summary: Stands in for the snapd snap, offline
description: Holds snap-confine's AppArmor profile only; the system's snapd runs.
type: snapd
architectures: [amd64]
EOF
mksquashfs "$work/stub" "$seed/snapd.snap" -noappend -all-root -no-xattrs -no-progress \
  -quiet >/dev/null
cat >"$seed/main.sh" <<'EOF'
# The first boot: the two snaps installed, once.
set -ex
snap wait system seed.loaded
snap install --dangerous "$1/snapd.snap"
snap install --dangerous "$1/quollex-base.snap"
snap list
EOF

echo "image: the root disk"
mkdir -p "$work/image"
kernel=$(find "$root/boot" -name 'vmlinuz-*' | sort | tail -n 1)
cp "$kernel" "$work/image/vmlinuz"
cp "$root/boot/initrd.img-${kernel##*/vmlinuz-}" "$work/image/initrd.img"
cp "$work/versions.txt" "$work/image/versions.txt"
size=$(($(du -sm "$root" | cut -f1) + 1536))
truncate -s "${size}M" "$work/image/root.img"
mkfs.ext4 -q -F -L quollex-root -d "$root" "$work/image/root.img" "${size}M"
rm -rf "$root" "$base"

echo "image: first boot (installs the base and the stub snapd snap)"
if ! vm_boot "$work/image" "$seed" "$work/first" rw || [ "$(cat "$work/first/out/status")" != 0 ]; then
  echo "image: the first boot failed; its output:"
  cat "$work/first/out/log" 2>/dev/null || true
  exit 1
fi
rm -rf "$final"
mv "$work/image" "$final"
