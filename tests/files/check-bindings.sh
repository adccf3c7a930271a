#!/bin/sh
# Checks that every entry point of the files' family (open, stat, creat,
# fopen, unlink, rename, link, access, truncate, chmod, chown, mkdir, rmdir,
# the mkstemp family, the utime family, their *at, l* and __x* forms and
# their 64 and 64-bit-time forms; not the calls on a descriptor, such as fstat
# and futimens) that PROGRAM takes
# from the C library is one LIBRARY exports: a program built with other
# macros (-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64) binds other entry points,
# and one the library lacks would reach the C library unmapped.
#
#   check-bindings.sh PROGRAM LIBRARY
set -eu
program=$1
library=$2
family='open|stat|creat|fopen|freopen|unlink|remove|rename|link|access|truncate|chmod|chown|mkdir|rmdir|mkstemp|mkostemp|mkdtemp|utime'

# readelf's columns; ppc64el adds "[<localentry>: N]" before the section index.
symbols() {
  readelf --dyn-syms -W "$1" | sed 's/\[<localentry>: [0-9]*\] *//'
}

bound=$(symbols "$program" |
  awk '$7 == "UND" && $4 == "FUNC" && $8 ~ /@GLIBC_/ { sub(/@.*/, "", $8); print $8 }' |
  grep -E "^_*(f|l|x|fx|lx)?($family)" |
  grep -Ev '^_*(f|fx)(stat|chmod|chown|truncate)(64)?(_time64)?$' |
  grep -Ev '^_*futime(s|ns)(64)?$' | sort -u)
exported=$(symbols "$library" | awk '$7 != "UND" && $4 == "FUNC" { print $8 }' | sort -u)

missing=0
count=0
for name in $bound; do
  count=$((count + 1))
  if ! printf '%s\n' "$exported" | grep -qx "$name"; then
    echo "FAIL: $(basename "$program") binds $name, which the library does not take"
    missing=$((missing + 1))
  fi
done
[ "$count" -gt 0 ] || {
  echo "FAIL: no call of the family found in $program"
  exit 1
}
echo "bindings: $count calls of the family, $missing not taken: $(echo "$bound" | tr '\n' ' ')"
[ "$missing" -eq 0 ]
