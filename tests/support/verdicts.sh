# The verdict lines of the suite's shell tests, sourced by them (POSIX sh):
#
#   pass WHAT              "ok   WHAT"
#   fail WHAT [LINE...]    "FAIL WHAT", then each LINE (each of its lines)
#                          indented below it
#   summary                "N passed, M failed"
#
# $passed and $failed count them; a test ends with [ "$failed" -eq 0 ].
# shellcheck shell=sh
passed=0
failed=0
pass() {
  passed=$((passed + 1))
  printf 'ok   %s\n' "$1"
}
fail() {
  failed=$((failed + 1))
  printf 'FAIL %s\n' "$1"
  shift
  for line in "$@"; do
    printf '%s\n' "$line" | sed 's/^/     /'
  done
}
summary() {
  echo "$passed passed, $failed failed"
}
