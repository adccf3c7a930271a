#!/bin/sh
# A cross build's Debian package (cpack -G DEB): its Architecture field, the
# multiarch directory its libraries lie in, the machine they are built for,
# the C library they need against the package's Depends, lintian, and the
# launcher, unpacked, finding its libraries in that layout. The package is
# not installed: it is for another machine.
#
#   cross-package-test.sh ARCH TRIPLE PACKAGE.deb LIBRARIES
#
# ARCH is Debian's name (armhf), TRIPLE the multiarch directory
# (arm-linux-gnueabihf), LIBRARIES the build's list of its libraries
# (quollex-libraries.txt).
set -eu
arch=$1
triple=$2
deb=$3
libraries=$4
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../../tests/support/libraries.sh"

passed=0
failed=0
pass() {
  passed=$((passed + 1))
  printf 'ok   %s: %s\n' "$arch" "$1"
}
fail() {
  failed=$((failed + 1))
  printf 'FAIL %s: %s\n' "$arch" "$1"
  [ $# -lt 2 ] || printf '%s\n' "$2" | sed 's/^/     /'
}

# qemu's and readelf's names of the architecture's machine, from its
# toolchain file; an architecture without one is no architecture of ours.
line=$(sh "$(dirname "$0")/../../scripts/architectures" "$arch") || {
  printf 'FAIL %s: no toolchain file names this architecture\n' "$arch"
  exit 1
}
read -r _ table_triple qemu _ machine <<EOF
$line
EOF
[ "$table_triple" = "$triple" ] || {
  printf 'FAIL %s: the toolchain file says %s, not %s\n' "$arch" "$table_triple" "$triple"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field=$(dpkg-deb -f "$deb" Architecture)
if [ "$field" = "$arch" ]; then pass "Architecture: $field"; else fail "Architecture is '$field', want '$arch'"; fi
case $(basename "$deb") in
  *_"$arch".deb) pass "file name $(basename "$deb")" ;;
  *) fail "file name $(basename "$deb") does not end in _$arch.deb" ;;
esac

dpkg-deb -x "$deb" "$work/root"
libdir=$work/root/usr/lib/$triple/quollex
for name in $(library_file_names "$libraries"); do
  lib=$libdir/$name
  if [ ! -f "$lib" ]; then
    fail "$name is not in /usr/lib/$triple/quollex" "$(dpkg-deb -c "$deb")"
    continue
  fi
  built_for=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p')
  case $built_for in
    "$machine"*) pass "$name in /usr/lib/$triple/quollex, for $built_for" ;;
    *) fail "$name is built for '$built_for', want '$machine'" ;;
  esac
done

# The newest C library symbol version the libraries need is what Depends
# promises.
needed=$(for lib in "$libdir"/*.so; do readelf -V -W "$lib"; done |
  grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
  *"libc6 (>= $needed)"*) pass "Depends: $depends, the libraries need GLIBC_$needed" ;;
  *)
    if dpkg --compare-versions "$needed" le "$(printf '%s' "$depends" | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')"; then
      pass "Depends: $depends, the libraries need GLIBC_$needed"
    else
      fail "Depends: '$depends', but the libraries need GLIBC_$needed"
    fi
    ;;
esac

# lintian: no errors and no warnings.
if lintian --allow-root --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian: clean ($(grep -c '^[A-Z]:' "$work/lintian.log" || true) notes)"
else
  fail "lintian" "$(cat "$work/lintian.log")"
fi

# The launcher, unpacked elsewhere, hands the command the three libraries of
# this layout. The command is the build machine's own shell, which cannot load
# them (its loader says so and goes on): it only shows its LD_PRELOAD.
launcher=$work/root/usr/bin/quollex-run
if [ ! -x "$launcher" ]; then
  fail "no /usr/bin/quollex-run in the package"
else
  run_launcher() {
    if head -c 4 "$launcher" | grep -q 'ELF'; then
      # A compiled launcher is a program for the target too.
      "qemu-$qemu-static" -L "/usr/$triple" "$launcher" "$@"
    else
      "$launcher" "$@"
    fi
  }
  # shellcheck disable=SC2016
  shown=$(run_launcher sh -c 'printf "%s\n" "$LD_PRELOAD"' 2>"$work/launcher.err" || true)
  real_libdir=$(cd "$libdir" && pwd -P)
  want=$(library_file_names "$libraries" " " | tr ' ' '\n' | sed "s|^|$real_libdir/|" | paste -sd: -)
  if [ "$shown" = "$want" ]; then
    pass "quollex-run preloads every library from /usr/lib/$triple/quollex"
  else
    fail "quollex-run preloads '$shown', want '$want'" "$(cat "$work/launcher.err")"
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
