#!/bin/sh
# Fails where the tree lists the libraries by hand: a place that needs every
# library reads the registration (cmake/QuollexLibraries.cmake) or a file made
# from it, so that a new library is its directory, its tests' directory and
# one registration line.
#
#   check-library-lists.sh SOURCE_DIR LIBRARIES ALLOWED
#
# LIBRARIES is the build's list (quollex-libraries.txt). A hand-written list
# is three lines of a file of SOURCE_DIR that name three of the libraries (all
# of them, when fewer are registered), in any of their spellings: the name,
# with '-', '_' or nothing between its words, in any case (shared-memory,
# shared_memory, SharedMemory). ALLOWED holds the places that describe each
# library in turn on purpose, one a line: "PATH" or "PATH REGEX", the
# latter allowing only the windows with a line that matches REGEX (an
# extended regular expression); '#' starts a comment. An allowance that
# matches nothing fails too, so the list stays exact. "every PATH" is a
# place that describes each library in turn (a table, a manual's section):
# it must name every registered library's file (libquollex-NAME.so), so that
# a new one is described there or the test fails. Build trees (a
# CMakeCache.txt) and .git are not read.
set -eu
[ $# -eq 3 ] || {
  echo "usage: check-library-lists.sh SOURCE_DIR LIBRARIES ALLOWED" >&2
  exit 2
}
src=$1
libraries=$(cd "$(dirname "$2")" && pwd -P)/$(basename "$2")
allowed=$(cd "$(dirname "$3")" && pwd -P)/$(basename "$3")
names=$(awk '{ printf "%s%s", (NR > 1 ? " " : ""), $1 }' "$libraries")
[ -n "$names" ] || {
  echo "check-library-lists.sh: $libraries lists no library" >&2
  exit 1
}

cd "$src"
find . \( -name .git -o -exec test -e '{}/CMakeCache.txt' ';' \) -prune -o -type f -print |
  sed 's|^\./||' | sort | while IFS= read -r file; do
  grep -Iq . "$file" 2>/dev/null && printf '%s\n' "$file"
done >"${TMPDIR:-/tmp}/quollex-lists.$$"
trap 'rm -f "${TMPDIR:-/tmp}/quollex-lists.$$"' EXIT

status=0
# shellcheck disable=SC2046 # one word a file name
awk -v names="$names" -v allowed="$allowed" '
  BEGIN {
    n = split(names, lib, " ")
    for (i = 1; i <= n; i++) {
      word = tolower(lib[i])
      gsub(/[-_]/, "[-_]?", word)
      re[i] = "(^|[^a-z0-9])" word "([^a-z0-9]|$)"
    }
    need = n < 3 ? n : 3
    while ((getline entry < allowed) > 0) {
      sub(/[ \t]*#.*/, "", entry)
      if (entry == "") continue
      if (entry ~ /^every[ \t]/) continue
      path = entry; pattern = ""
      if (match(entry, /[ \t]+/)) {
        path = substr(entry, 1, RSTART - 1)
        pattern = substr(entry, RSTART + RLENGTH)
      }
      rules++
      rule_path[rules] = path; rule_re[rules] = pattern; rule_text[rules] = entry
    }
  }
  FNR == 1 { prev1 = prev2 = ""; last = -10 }
  {
    line = tolower($0)
    window = prev2 "\n" prev1 "\n" line
    seen = 0
    for (i = 1; i <= n; i++) if (window ~ re[i]) seen++
    if (seen >= need && FNR > last + 2) {
      last = FNR
      ok = 0
      for (r = 1; r <= rules; r++) {
        if (rule_path[r] != FILENAME) continue
        if (rule_re[r] == "" || raw2 ~ rule_re[r] || raw1 ~ rule_re[r] || $0 ~ rule_re[r]) {
          ok = 1; used[r] = 1
          break
        }
      }
      if (!ok) {
        printf "%s:%d: lists the libraries by hand: %s\n", FILENAME, FNR, $0
        bad++
      }
    }
    prev2 = prev1; prev1 = line; raw2 = raw1; raw1 = $0
  }
  FNR == 1 { raw2 = ""; }
  END {
    for (r = 1; r <= rules; r++) {
      if (!used[r]) {
        printf "%s: allows what is no longer there: %s\n", allowed, rule_text[r]
        bad++
      }
    }
    if (bad) {
      printf "%d place(s): read the registration or a list made from it (quollex-libraries.txt, the harness'"'"'s QUOLLEX_TEST_LIBRARIES, the tools'"'"' --help), or allow a place that describes each library in %s\n", bad, allowed
      exit 1
    }
    printf "ok: no hand-written list of the %d libraries outside %d allowed places\n", n, rules
  }
' $(cat "${TMPDIR:-/tmp}/quollex-lists.$$") || status=1

# The places that describe every library name each one.
files=$(awk '{ n = split($2, p, "/"); print p[n] }' "$libraries")
sed -n 's/^every[ \t]\{1,\}\([^ \t#]*\).*/\1/p' "$allowed" >"${TMPDIR:-/tmp}/quollex-lists.$$"
while IFS= read -r place; do
  if [ ! -f "$place" ]; then
    echo "$allowed: every $place: no such file"
    status=1
    continue
  fi
  for file in $files; do
    grep -qF "$file" "$place" || {
      echo "$place: describes every library, but not $file"
      status=1
    }
  done
done <"${TMPDIR:-/tmp}/quollex-lists.$$"
exit "$status"
