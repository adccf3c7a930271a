#!/bin/sh
# The supervised road's cost beside the C library alone and the preload road:
# nanoseconds per path call (static-road.c) and per start, each run in a
# private /dev/shm inside a sandbox's name. Prints a Markdown table.
#
#   static-road.sh TESTBOX LAUNCHER DYNAMIC STATIC [COUNT [STARTS]]
set -eu
testbox=$1 launcher=$2 dynamic=$3 static=$4 count=${5:-20000} starts=${6:-200}
box() { "$testbox" --private-shm -- env SNAP_INSTANCE_NAME=bench "$@"; }
# starts COMMAND...: nanoseconds per start of COMMAND, over $starts starts.
starts() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  box sh -c 'n=$1; shift; s=$(date +%s%N); i=0; while [ $i -lt $n ]; do "$@"; i=$((i + 1)); done; e=$(date +%s%N); echo $(((e - s) / n))' \
    starts "$starts" "$@"
}
alone=$(box env -u SNAP_INSTANCE_NAME "$dynamic" "$count")
alone_static=$(box env -u SNAP_INSTANCE_NAME "$static" "$count")
preload=$(box "$launcher" "$dynamic" "$count")
supervised=$(box "$launcher" "$static" "$count")
column() { printf '%s\n' "$1" | sed -n "$2p" | cut -f2; }
echo "| call (ns per call) | C library alone (dynamic) | preload road | C library alone (static) | supervised road |"
echo "| --- | ---: | ---: | ---: | ---: |"
for row in 1 2 3 4; do
  name=$(printf '%s\n' "$alone" | sed -n "${row}p" | cut -f1)
  echo "| $name | $(column "$alone" $row) | $(column "$preload" $row) | $(column "$alone_static" $row) | $(column "$supervised" $row) |"
done
echo "| a start (ns) | $(starts "$dynamic" start) | $(starts "$launcher" "$dynamic" start) | $(starts "$static" start) | $(starts "$launcher" "$static" start) |"
