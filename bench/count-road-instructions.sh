#!/bin/sh
# Counts the instructions of one call on each road of bench/roads.h: the C
# library alone, then with the library (or libraries) that stand in front of
# that call, and, where QUOLLEX_BENCH_BEFORE names the build tree of an
# earlier version of the libraries, the same with those.
#
#   count-road-instructions.sh TESTBOX PROGRAM SEMAPHORES SHARED_MEMORY FILES [COUNT]
#
# PROGRAM is road-instructions; the three libraries are this build's. Each
# road and side runs in its own process in a private /dev/shm under
# valgrind --tool=callgrind, with collection switched on around COUNT calls
# (default 2000) alone; the figure is the profile's total divided by COUNT.
# "added" is that less the C library's own. The launcher's order is
# semaphores, shared memory, files.
set -eu

if [ $# -lt 5 ] || [ $# -gt 6 ]; then
  echo "usage: count-road-instructions.sh TESTBOX PROGRAM SEMAPHORES SHARED_MEMORY FILES [COUNT]" >&2
  exit 2
fi
testbox=$1
program=$2
semaphores=$3
shm=$4
files=$5
count=${6:-2000}
before=${QUOLLEX_BENCH_BEFORE:-}
profile=$(mktemp)
trap 'rm -f "$profile"' EXIT

if [ -n "$before" ]; then
  for f in semaphores/libquollex-semaphores.so shared-memory/libquollex-shared-memory.so \
    files/libquollex-files.so; do
    [ -f "$before/$f" ] || { echo "count-road-instructions.sh: no $before/$f" >&2; exit 2; }
  done
fi

# instructions ROAD PRELOAD: one call's instructions, or "-" when the road
# failed.
instructions() {
  if ! "$testbox" --private-shm -- env ${2:+LD_PRELOAD="$2"} \
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$profile" \
    "$program" "$1" "$count" >/dev/null 2>"$profile.err"; then
    sed 's/^/  /' "$profile.err" >&2
    echo -
    return
  fi
  awk -v n="$count" '/^totals:/ { printf "%.0f\n", $2 / n }' "$profile"
}

# row ROAD LABEL PRELOAD: one line of the table; the C library's own figure
# of the road is in $libc.
row() {
  ir=$(instructions "$1" "$3")
  if [ "$ir" = - ] || [ "$libc" = - ]; then added=-; else added=$((ir - libc)); fi
  printf "%-22s %-34s %8s %8s\n" "$1" "$2" "$ir" "$added"
}

# road ROAD KIND...: the C library's figure, then one row per KIND (files,
# shm, sem, launcher), this build's and the earlier one's.
road() {
  name=$1
  shift
  libc=$(instructions "$name" "")
  printf "%-22s %-34s %8s %8s\n" "$name" "C library alone" "$libc" ""
  for kind in "$@"; do
    for tree in now before; do
      if [ "$tree" = now ]; then
        s=$semaphores m=$shm f=$files label=""
      else
        [ -n "$before" ] || continue
        s=$before/semaphores/libquollex-semaphores.so
        m=$before/shared-memory/libquollex-shared-memory.so
        f=$before/files/libquollex-files.so
        label=", before"
      fi
      case $kind in
        files) row "$name" "files library$label" "$f" ;;
        shm) row "$name" "shared-memory library$label" "$m" ;;
        sem) row "$name" "semaphore library$label" "$s" ;;
        launcher) row "$name" "all three, launcher order$label" "$s:$m:$f" ;;
      esac
    done
  done
}

printf "%-22s %-34s %8s %8s\n" road "what stands before the C library" "Ir/call" added
road stat_etc_passwd files
road stat_dev_null files
road open_close_etc_passwd files
road open_close_dev_null files
road stat_data_x files
road open_close_shm files
road stat_shm files
road stat_shm_deeper files
road openat_create_shm_dirfd files
road openat_create_relative files
road read_dev_zero files
road shm_open_outside shm
road shm_open_inside shm
road sem_open_outside sem launcher
road sem_open_inside sem
road sem_create_cycle sem launcher
rm -f "$profile.err"
