# shellcheck shell=bash
# The guest machine, for the confinement stage (sourced by bash).
#
#   vm_key                       the cache key: the versions of the packages
#                                the image is made of, and what makes it
#   vm_boot IMAGE DIR OUT [rw]   boots IMAGE (a directory made by image.sh)
#                                with the test disk made from DIR; the disk's
#                                out/ directory comes back in OUT. Without rw
#                                the root disk is a snapshot thrown away at
#                                power-off.
#   vm_image                     the cached image for vm_key (made if missing,
#                                under the cache's lock, held while the caller
#                                runs): sets image and image_time
#
# The guest is Debian's cloud kernel under qemu's TCG (KVM hangs here),
# booted directly, no network device, its console in OUT/console.log.

vm_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Packages whose versions the image depends on; the host's package lists
# stand for the mirror the image is made from.
vm_packages="linux-image-cloud-amd64 initramfs-tools systemd udev dbus kmod apparmor snapd
squashfs-tools libc6 python3 libfastrtps2.9 libstdc++6
python3-venv python3-dev gcc libc6-dev make"

vm_key() {
  {
    # shellcheck disable=SC2086
    apt-cache policy $vm_packages | awk '/^[^ ]/ {p = $1} /Candidate:/ {print p, $2}'
    cat "$vm_here/image.sh" "$vm_here"/guest/*
  } | sha256sum | cut -c1-16
}

vm_boot() {
  local image=$1 dir=$2 out=$3 mode=${4:-}
  local disk snapshot=on
  [ "$mode" != rw ] || snapshot=off
  mkdir -p "$out"
  disk=$(mktemp /var/tmp/quollex-test-disk.XXXXXX)
  # Room for what comes back: the kernel log and the outputs.
  local size=$(($(du -sm "$dir" | cut -f1) + 64))
  mkfs.ext4 -q -F -L quollex-test -d "$dir" "$disk" "${size}M"
  local status=0
  # A guard against a guest that hangs, not a measure: the run takes about
  # 10 minutes of emulation on a quiet machine, and much more on a busy one.
  timeout "${QUOLLEX_VM_TIMEOUT:-1800}" qemu-system-x86_64 -accel tcg -smp 2 -m 2048 \
    -nodefaults -display none -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 apparmor=1 security=apparmor printk.devkmsg=on log_buf_len=8M" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=$snapshot" \
    -drive "file=$disk,format=raw,if=virtio" \
    -serial "file:$out/console.log" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "confinement: qemu ended with status $status (124: timed out); its console:" >&2
    tail -n 60 "$out/console.log" >&2
  fi
  debugfs -R "rdump /out $out" "$disk" >/dev/null 2>&1 || true
  rm -f "$disk"
  if [ ! -f "$out/out/status" ]; then
    echo "confinement: the guest wrote no status; its console:" >&2
    tail -n 60 "$out/console.log" >&2
    return 1
  fi
  return "$status"
}

# shellcheck disable=SC2034 # image_time is the caller's
vm_image() {
  local cache=${QUOLLEX_CONFINEMENT_CACHE:-/var/tmp/quollex-confinement} key start=$SECONDS
  mkdir -p "$cache"
  exec 9>"$cache/lock"
  flock 9
  key=$(vm_key)
  image=$cache/$key
  if [ -f "$image/root.img" ]; then
    image_time="reused (cache $image)"
  else
    # Images for other package versions are of no more use.
    find "$cache" -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +
    echo "--- the guest image (cache $image)"
    bash "$vm_here/image.sh" "$image"
    image_time="built in $((SECONDS - start)) s"
  fi
}
