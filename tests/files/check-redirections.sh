#!/bin/sh
# Checks that every entry point an object made by redirections.cpp binds
# (its undefined symbols: the calls of calls.def as the C library's headers
# name them under the object's macros) is one LIBRARY exports: a call the
# headers redirect to a name the library lacks would reach the C library
# unmapped.
#
#   check-redirections.sh OBJECT LIBRARY LABEL
set -eu
object=$1
library=$2
label=$3

# readelf's columns; ppc64el adds "[<localentry>: N]" before the section index.
symbols() {
  readelf -s -W "$1" | sed 's/\[<[^]]*\] *//'
}

# The object's own references beside the calls: the toolchain's tables.
bound=$(symbols "$object" | awk '$7 == "UND" && $8 != "" { print $8 }' |
  grep -Ev '^(_GLOBAL_OFFSET_TABLE_|\.TOC\.|__dso_handle)$' | sort -u)
exported=$(symbols "$library" | awk '$7 != "UND" && $4 == "FUNC" { print $8 }' | sort -u)

count=0
missing=0
redirected=""
for name in $bound; do
  count=$((count + 1))
  if ! printf '%s\n' "$exported" | grep -qx "$name"; then
    echo "FAIL: built $label, a program binds $name, which the library does not export"
    missing=$((missing + 1))
  fi
done
[ "$count" -gt 0 ] || {
  echo "FAIL: no call bound by $object"
  exit 1
}
# The names the headers chose other than the table's own, for the log.
table=$(dirname "$0")/../../files/calls.def
for name in $bound; do
  grep -q "^QUOLLEX_CALL($name," "$table" || redirected="$redirected $name"
done
echo "redirections, $label: $count entry points bound, $missing not exported; not the table's names:$redirected"
[ "$missing" -eq 0 ]
