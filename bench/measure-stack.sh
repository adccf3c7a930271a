#!/bin/sh
# The stack each road of bench/roads.h uses, with the C library alone and
# with the three libraries preloaded in the launcher's order (semaphores,
# shared memory, files), as bench/stack-use.cpp measures it; and the same
# with a keep pattern set and a UTF-8 locale, where pattern matching comes
# in. Where QUOLLEX_BENCH_BEFORE names the build tree of an earlier version
# of the libraries, those too.
#
#   measure-stack.sh TESTBOX PROGRAM SEMAPHORES SHARED_MEMORY FILES
#
# Each figure is one run of PROGRAM in its own process in a private
# /dev/shm; "beyond" is a figure less the C library's own.
set -eu

if [ $# -ne 5 ]; then
  echo "usage: measure-stack.sh TESTBOX PROGRAM SEMAPHORES SHARED_MEMORY FILES" >&2
  exit 2
fi
testbox=$1
program=$2
now="$3:$4:$5"
before=${QUOLLEX_BENCH_BEFORE:-}
if [ -n "$before" ]; then
  before="$before/semaphores/libquollex-semaphores.so:$before/shared-memory/libquollex-shared-memory.so:$before/files/libquollex-files.so"
fi
keep='nomatch*:[0-9]x'

# bytes ROAD [ENV]...: the road's stack in bytes, or "-" when it failed.
bytes() {
  road=$1
  shift
  out=$("$testbox" --private-shm -- env "$@" "$program" "$road") || { echo -; return; }
  echo "${out#* }"
}

# beyond FIGURE: FIGURE less the C library's, as "FIGURE (+N)".
beyond() {
  if [ "$1" = - ] || [ "$libc" = - ]; then echo -; else echo "$1 (+$(($1 - libc)))"; fi
}

header="%-20s %8s %16s %16s"
if [ -n "$before" ]; then
  header="$header %16s %16s"
  # shellcheck disable=SC2059 # the format is built above
  printf "$header\n" road "C lib" "all three" "+keep, UTF-8" "before" "before+keep"
else
  # shellcheck disable=SC2059
  printf "$header\n" road "C lib" "all three" "+keep, UTF-8"
fi
for road in open_close_dev_null stat_long_path stat_long_shm_path open_close_shm rename_shm \
  sem_create_cycle shm_open_inside; do
  libc=$(bytes "$road")
  a=$(beyond "$(bytes "$road" LD_PRELOAD="$now")")
  b=$(beyond "$(bytes "$road" LD_PRELOAD="$now" QUOLLEX_SHM_KEEP="$keep" LC_ALL=C.UTF-8)")
  if [ -n "$before" ]; then
    c=$(beyond "$(bytes "$road" LD_PRELOAD="$before")")
    d=$(beyond "$(bytes "$road" LD_PRELOAD="$before" QUOLLEX_SHM_KEEP="$keep" LC_ALL=C.UTF-8)")
    # shellcheck disable=SC2059
    printf "$header\n" "$road" "$libc" "$a" "$b" "$c" "$d"
  else
    # shellcheck disable=SC2059
    printf "$header\n" "$road" "$libc" "$a" "$b"
  fi
done
