#!/bin/sh
# What ordinary tools pay for the libraries: the same work through the
# launcher (inside a sandbox, so that every name in /dev/shm is mapped) and
# with the C library alone, both in a private /dev/shm.
#
#   count-tools.sh CMAKE BUILD_DIR TESTBOX [RUNS]
#
# Stages an install of BUILD_DIR (the launcher finds the libraries only in
# the installed layout), and of QUOLLEX_BENCH_BEFORE, the build tree of an
# earlier version, when it is set. The work:
#   cp       cp -r of a tree of 2000 files in /dev/shm to another name there
#   tar      tar -x -C /dev/shm of the same tree
#   python   os.listdir and os.stat of every file of the tree, three times
#   include  tar -x of /usr/include into a directory outside /dev/shm
# For each, with the C library alone and through each launcher:
#   - user instructions: callgrind's total over every process of the work
#     (the launcher's own start included), one run; the ratio is to the C
#     library's;
#   - wall time: RUNS runs of each side (default 11), interleaved, each in a
#     /dev/shm of its own; the ratio is of the medians.
# The tree is made before the work, outside what is measured, by the same
# side (through the launcher, its names are the mapped ones).
# QUOLLEX_BENCH_TOOLS picks some of the work (default: all four).
# The work's commands are single-quoted on purpose (expanded when run), and
# the per-side figures are set by eval.
# shellcheck disable=SC2016,SC2154
set -eu

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: count-tools.sh CMAKE BUILD_DIR TESTBOX [RUNS]" >&2
  exit 2
fi
cmake=$1
build=$2
testbox=$3
runs=${4:-11}
works=${QUOLLEX_BENCH_TOOLS:-cp tar python include}
before=${QUOLLEX_BENCH_BEFORE:-}
python=$(command -v /usr/bin/python3 || command -v python3)
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-tools-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

stage() {
  "$cmake" --install "$1" --prefix "$2" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    exit 1
  }
}
stage "$build" "$work/now"
sides="libc now"
if [ -n "$before" ]; then
  stage "$before" "$work/before"
  sides="$sides before"
fi

# The tree: 20 directories of 100 files of 100 bytes, as an archive.
"$python" - "$work/tree" <<'PY'
import os, sys
for d in range(20):
    os.makedirs("%s/d%02d" % (sys.argv[1], d))
    for f in range(100):
        with open("%s/d%02d/f%02d" % (sys.argv[1], d, f), "w") as out:
            out.write("%0100d" % f)
PY
tar -C "$work" -cf "$work/tree.tar" tree
rm -rf "$work/tree"
tar -C /usr -cf "$work/include.tar" include
cat >"$work/listing.py" <<'PY'
import os
for _ in range(3):
    for d in os.listdir("/dev/shm/tree"):
        for n in os.listdir("/dev/shm/tree/" + d):
            os.stat("/dev/shm/tree/" + d + "/" + n)
PY

# setup WORK / command WORK: the shell text that prepares the work and the
# work itself; $run stands before every program ("" or the launcher).
setup() {
  case $1 in
    cp | python) echo '$run tar -x -C /dev/shm -f '"$work/tree.tar" ;;
    include) echo 'rm -rf "$out" && mkdir "$out"' ;;
    *) echo : ;;
  esac
}
work_of() {
  case $1 in
    cp) echo '$run cp -r /dev/shm/tree /dev/shm/copy' ;;
    tar) echo '$run tar -x -C /dev/shm -f '"$work/tree.tar" ;;
    python) echo '$run '"$python $work/listing.py" ;;
    include) echo '$run tar -x -C "$out" -f '"$work/include.tar" ;;
  esac
}

# inside SIDE SCRIPT: runs SCRIPT in a private /dev/shm, with $run and $out
# set for SIDE; the launcher's side runs inside the sandbox.
inside() {
  if [ "$1" = libc ]; then
    "$testbox" --private-shm -- env -u LD_PRELOAD run= out="$work/out" sh -c "$2"
  else
    "$testbox" --private-shm -- env -u LD_PRELOAD SNAP_NAME=quollex-bench \
      SNAP_INSTANCE_NAME=quollex-bench run="$work/$1/bin/quollex-run" out="$work/out" sh -c "$2"
  fi
}

# instructions SIDE WORK: callgrind's total over the work's processes.
instructions() {
  rm -rf "$work/cg" && mkdir "$work/cg"
  inside "$1" "$(setup "$2") && run=\"valgrind --tool=callgrind --trace-children=yes \
--dump-before=execve --callgrind-out-file=$work/cg/out.%p \$run\" && $(work_of "$2")" \
    >/dev/null 2>"$work/cg.log" || {
    cat "$work/cg.log" >&2
    exit 1
  }
  cat "$work"/cg/out.* | awk '/^summary:/ { n += $2 } END { printf "%.0f\n", n }'
}

# nanoseconds SIDE WORK: the wall time of one run of the work, in ns.
nanoseconds() {
  inside "$1" "$(setup "$2") && s=\$(date +%s%N) && $(work_of "$2") && echo \$((\$(date +%s%N) - s))" \
    2>"$work/run.log" || {
    cat "$work/run.log" >&2
    exit 1
  }
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "tools through quollex-run against the C library alone, each in a private /dev/shm"
echo "$(uname -srm), $(nproc) CPUs; wall: median of $runs interleaved runs"
for w in $works; do
  for side in $sides; do
    eval "ir_$side=\$(instructions $side $w)"
    : >"$work/wall.$side"
  done
  i=0
  while [ "$i" -lt "$runs" ]; do
    for side in $sides; do
      nanoseconds "$side" "$w" >>"$work/wall.$side"
    done
    i=$((i + 1))
  done
  for side in $sides; do
    eval "wall_$side=\$(median <\"$work/wall.$side\")"
  done
  printf '\n%-8s %-22s %14s %8s %12s %8s\n' work side "instructions" ratio "wall, ns" ratio
  for side in $sides; do
    eval "ir=\$ir_$side wall=\$wall_$side"
    case $side in
      libc) label="C library alone" ;;
      now) label="through the launcher" ;;
      before) label="launcher, before" ;;
    esac
    printf '%-8s %-22s %14s %8s %12s %8s\n' "$w" "$label" "$ir" \
      "$(awk -v a="$ir" -v b="$ir_libc" 'BEGIN { printf "%.4f", a / b }')" "$wall" \
      "$(awk -v a="$wall" -v b="$wall_libc" 'BEGIN { printf "%.3f", a / b }')"
  done
done
