#!/bin/sh
# Checks the coverage table of the files library (docs/files-coverage.md)
# against the built library: the functions of the rows marked "interposed"
# for the library's architecture (Where "all" or that architecture's Debian
# name, from scripts/architectures) are exactly the library's exports; a row
# names no other architecture; no function has two rows; and, where the
# library was built for this machine, every function of a row for "all" is
# one this machine's C library exports.
#
#   check-coverage.sh LIBRARY TABLE
set -eu
lib=$1
table=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The library's architecture by Debian's name: the toolchain file's whose
# machine it is built for, or this machine's own.
machine_of() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
built_for=$(machine_of "$lib")
architectures=$(sh "$(dirname "$0")/../../scripts/architectures")
arch=$(printf '%s\n' "$architectures" | while read -r debian _ _ _ machine; do
  [ "$machine" != "$built_for" ] || echo "$debian"
done)
if [ -z "$arch" ] && [ "$built_for" = "$(machine_of /bin/sh)" ]; then
  arch=$(dpkg --print-architecture)
fi
[ -n "$arch" ] || fail "the library is built for '$built_for', which no toolchain file names"

# Rows: | `f`, `g` | where | decision | why |, one line per function out.
rows=$(sed -n 's/^| *\(`[^|]*\) *| *\([^|]*[^ |]\) *| *\([^|]*[^ |]\) *|.*/\1|\2|\3/p' "$table" |
  while IFS='|' read -r names where decision; do
    for name in $(printf '%s' "$names" | tr -d '`,'); do
      printf '%s %s %s\n' "$name" "$where" "$decision"
    done
  done)
[ -n "$rows" ] || fail "no rows in $table"

# A row's architecture is one the project is built for.
known=$(printf '%s\n%s\n' "$arch" "$architectures" | awk 'NF { print $1 }')
strange=$(printf '%s\n' "$rows" | awk '$2 != "all" { print $2 }' | sort -u |
  grep -vxF "$known" | tr '\n' ' ' || true)
[ -z "$strange" ] || fail "rows for architectures no toolchain file names: $strange"

dups=$(printf '%s\n' "$rows" | awk '{ print $1 }' | sort | uniq -d | tr '\n' ' ')
[ -z "$dups" ] || fail "functions with more than one row: $dups"

want=$(printf '%s\n' "$rows" |
  awk -v arch="$arch" '$3 == "interposed" && ($2 == "all" || $2 == arch) { print $1 }' | sort -u)
# A symbol's defined names, from readelf's table; on 64-bit POWER an
# entry may carry "[<localentry>: 8]" among its columns, which goes first.
exports() {
  readelf --dyn-syms -W "$1" | sed 's/\[<[^]]*\]//' |
    awk '$7 != "UND" && $5 != "LOCAL" && NR > 3 { print $8 }' | sed 's/@.*//' | sort -u
}
have=$(exports "$lib")
missing=$(printf '%s\n' "$want" | grep -vxF "$have" | tr '\n' ' ' || true)
extra=$(printf '%s\n' "$have" | grep -vxF "$want" | tr '\n' ' ' || true)
[ -z "$missing" ] || fail "the table says interposed, the library does not export: $missing"
[ -z "$extra" ] || fail "the library exports, the table has no interposed row for: $extra"

# The rows for "all" name functions of the C library itself.
libc=$(ldd "$lib" 2>/dev/null | sed -n 's/.*libc\.so\.6 => \([^ ]*\).*/\1/p')
if [ -n "$libc" ] && [ -r "$libc" ]; then
  exported=$(exports "$libc")
  unknown=$(printf '%s\n' "$rows" | awk '$2 == "all" { print $1 }' | grep -vxF "$exported" |
    tr '\n' ' ' || true)
  [ -z "$unknown" ] || fail "rows for functions the C library ($libc) does not export: $unknown"
fi

if [ "$failures" -eq 0 ]; then echo "coverage table: ok ($(printf '%s\n' "$want" | wc -l) interposed)"; fi
[ "$failures" -eq 0 ]
