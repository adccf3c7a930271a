#!/bin/sh
# check-library-lists.sh on a small tree with four registered libraries, one
# case a file: what it must report (the three by hand, in any spelling and
# over three lines; a window an allowance does not cover; an allowance that
# covers nothing; a described library missing), and what it must not (two of
# them, names far apart, longer words, a whole allowed file, a build tree).
#
#   check-library-lists-test.sh CHECKER
set -eu
[ $# -eq 1 ] || {
  echo "usage: check-library-lists-test.sh CHECKER" >&2
  exit 2
}
checker=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-lists-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/support/verdicts.sh
. "$(dirname "$0")/support/verdicts.sh"

tree=$work/tree
mkdir -p "$tree/build" "$tree/docs"
for name in alpha beta-gamma delta omega; do
  echo "$name /b/$name/libquollex-$name.so - /s/$name/calls.def"
done >"$work/libraries.txt"
printf 'for l in alpha beta-gamma delta; do\n' >"$tree/list.sh"
printf 'Alpha\nBetaGamma\nDELTA\n' >"$tree/spread.txt"
printf 'alpha and beta_gamma\n' >"$tree/two.txt"
printf 'alpha\n\n\n\nbeta-gamma\n\n\n\ndelta\n' >"$tree/far.txt"
printf 'alphabet betagammas deltas omegas\n' >"$tree/words.txt"
printf 'alpha beta-gamma delta omega\n' >"$tree/build/generated.txt"
: >"$tree/build/CMakeCache.txt"
printf 'libquollex-alpha.so libquollex-beta-gamma.so libquollex-delta.so\n' >"$tree/docs/guide.md"
printf '| alpha | x |\n| beta-gamma | y |\n| delta | z |\n\n\n\nsee alpha, beta-gamma, delta\n' \
  >"$tree/docs/table.md"
cat >"$work/allowed" <<'ALLOW'
# a comment
docs/guide.md
docs/table.md ^\| delta
gone.txt
every docs/guide.md
ALLOW

set +e
sh "$checker" "$tree" "$work/libraries.txt" "$work/allowed" >"$work/out" 2>&1
status=$?
set -e
out=$(cat "$work/out")
if [ "$status" -ne 0 ]; then pass "exits non-zero"; else fail "exits $status" "$out"; fi

# expect WHAT PATTERN: a line of the output matches PATTERN (grep -E).
expect() {
  if grep -Eq "$2" "$work/out"; then pass "$1"; else fail "$1" "$out"; fi
}
# refuse WHAT PATTERN: no line matches.
refuse() {
  if grep -Eq "$2" "$work/out"; then fail "$1" "$out"; else pass "$1"; fi
}
expect "three of four named on one line" '^list\.sh:1: lists the libraries by hand'
expect "three over three lines, in another spelling" '^spread\.txt:3: '
expect "a window the allowance's pattern does not cover" '^docs/table\.md:7: '
expect "an allowance that covers nothing" 'allows what is no longer there: gone\.txt$'
expect "a place describing each library that lacks one" \
  '^docs/guide\.md: describes every library, but not libquollex-omega\.so$'
refuse "two of them" '^two\.txt'
refuse "names more than three lines apart" '^far\.txt'
refuse "longer words that begin with the names" '^words\.txt'
refuse "a build tree" '^build/'
refuse "a whole allowed file, or a window the pattern covers" '^docs/(guide|table)\.md:[0-9]+: .*\| delta'
if [ "$(grep -c ': lists the libraries by hand' "$work/out")" = 3 ]; then
  pass "exactly three places reported"
else
  fail "not exactly three places reported" "$out"
fi
summary
