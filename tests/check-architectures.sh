#!/bin/sh
# The places that name the architectures agree with their table, the
# toolchain files (scripts/architectures): .ci/packages/cross.txt installs
# each one's cross compiler and its GoogleTest and no other architecture's;
# docs/architectures.md has a row for each with its toolchain file and its
# qemu, and no other toolchain file; every list of architectures in the
# README and that document names each one (and this machine's) and no other.
#
#   check-architectures.sh SOURCE_DIR
set -eu
top=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

table=$(sh "$top/scripts/architectures")
names=$(printf '%s\n' "$table" | awk '{ print $1 }' | sort)
native=$(dpkg --print-architecture)
packages=$(sed 's/#.*//' "$top/.ci/packages/cross.txt" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
doc=$top/docs/architectures.md

# What cross.txt should hold for the table, and what it holds of that kind.
want=$(printf '%s\n' "$table" | while read -r debian triple _ gtest _; do
  echo "gcc-$triple"
  echo "g++-$triple"
  if [ "$gtest" = multiarch ]; then echo "libgtest-dev:$debian"; else echo googletest; fi
done | sort -u)
have=$(printf '%s\n' "$packages" | grep -E '^(gcc-|g\+\+-|libgtest-dev:|googletest$)' || true)
missing=$(printf '%s\n' "$want" | grep -vxF "$have" | tr '\n' ' ' || true)
extra=$(printf '%s\n' "$have" | grep -vxF "$want" | tr '\n' ' ' || true)
[ -z "$missing" ] || fail ".ci/packages/cross.txt lacks $missing"
[ -z "$extra" ] || fail ".ci/packages/cross.txt installs for no toolchain file: $extra"

# The document's table: | debian | `cmake/<triple>.cmake` | `qemu-<qemu>-static` | ...
printf '%s\n' "$table" | while read -r debian triple qemu _; do
  grep -qF "| $debian | \`cmake/$triple.cmake\` | \`qemu-$qemu-static\` |" "$doc" ||
    echo "FAIL: docs/architectures.md has no row '| $debian | \`cmake/$triple.cmake\` | \`qemu-$qemu-static\` |'"
done | grep . && failures=$((failures + 1))
# shellcheck disable=SC2016
rows=$(sed -n 's/^| *\([a-z0-9]*\) *| *`cmake\/[^`]*` *|.*/\1/p' "$doc" | sort)
[ "$rows" = "$names" ] ||
  fail "docs/architectures.md's table has rows for $(echo "$rows" | tr '\n' ' '), the toolchain files $(echo "$names" | tr '\n' ' ')"

# Every written list of architectures ("arm64, armhf, ... and s390x"): a
# list of all but one of the toolchain files' names or more (a shorter one
# names a few of them for what they share).
everything=$(printf '%s\n%s\n' "$native" "$names" | sort)
lists=$(cat "$top/README.md" "$doc" | tr '\n' ' ' |
  grep -oE '([a-z0-9]+, )+[a-z0-9]+ and [a-z0-9]+' |
  grep -E "(^|[ ,])($(printf '%s\n' "$everything" | paste -sd '|'))," || true)
[ -n "$lists" ] || fail "no list of architectures found in README.md or docs/architectures.md"
count=$(printf '%s\n' "$names" | wc -l)
printf '%s\n' "$lists" | while read -r list; do
  got=$(printf '%s\n' "$list" | sed 's/ and /, /' | tr -d ' ' | tr ',' '\n' | sort)
  [ "$(printf '%s\n' "$got" | wc -l)" -ge $((count - 1)) ] || continue
  [ "$got" = "$names" ] || [ "$got" = "$everything" ] ||
    echo "FAIL: the list '$list' is not the architectures: $(echo "$everything" | tr '\n' ' ')"
done | grep . && failures=$((failures + 1))

if [ "$failures" -eq 0 ]; then
  echo "architectures: ok ($(echo "$names" | tr '\n' ' ')and $native natively; $(printf '%s\n' "$lists" | wc -l) written lists)"
fi
[ "$failures" -eq 0 ]
