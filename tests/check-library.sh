#!/bin/sh
# Checks what the built library shows the dynamic linker: it exports exactly
# the calls of its table (calls.def, one QUOLLEX_CALL line each), unversioned;
# it needs the C library alone; it has no soname and no initialisers of its
# own.
#
#   check-library.sh LIBRARY CALLS.DEF
set -eu
lib=$1
# Lines between "#if __TIMESIZE == 32" and its "#endif" are calls of the
# machines with both sizes of time_t, the 32-bit ones.
time32=0
readelf -h "$lib" | grep -q 'Class: *ELF32' && time32=1
want=$(awk -v time32="$time32" '
  /^#if __TIMESIZE == 32/ { inside = 1; next }
  /^#endif/ { inside = 0; next }
  /^QUOLLEX_CALL\(/ && (!inside || time32) { sub(/^QUOLLEX_CALL\(/, ""); sub(/,.*/, ""); print }
' "$2" | sort | tr '\n' ' ')
[ -n "$want" ] || { echo "FAIL: no calls in $2"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The symbol table in readelf's columns; ppc64el adds "[<localentry>: N]"
# before the section index of its functions, taken out here.
symbols() {
  readelf --dyn-syms -W "$lib" | sed 's/\[<localentry>: [0-9]*\] *//'
}

exports=$(symbols | awk '$7 != "UND" && $5 != "LOCAL" && NR > 3 { print $8 }' | sort | tr '\n' ' ')
[ "$exports" = "$want" ] || fail "exports are '$exports', want '$want'"

# Its own helpers are bound inside it: a host's debug() or rewrite() cannot
# stand in for them.
for helper in debug say get_snap_name rewrite next_definition kept; do
  symbols | awk '{ print $8 }' | grep -qx "$helper" &&
    fail "$helper is in the dynamic symbol table"
done

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "needs '$needed', want 'libc.so.6' alone"

readelf -d "$lib" | grep -q '(SONAME)' && fail "has a soname"
readelf -d "$lib" | grep -Eq '\((INIT|FINI)_ARRAYSZ\)' && {
  # The toolchain's own frame_dummy/__do_global_dtors_aux entries are allowed;
  # a constructor of ours would add a third.
  count=$(readelf -d "$lib" | sed -n 's/.*(INIT_ARRAYSZ) *\([0-9]*\).*/\1/p')
  [ "${count:-0}" -le 8 ] || fail "has initialisers of its own ($count bytes of INIT_ARRAY)"
}
for function in $want; do
  symbols | grep -E " $function@" && fail "$function carries a symbol version"
done

if [ "$failures" -eq 0 ]; then echo "library shape: ok"; fi
exit "$failures"
