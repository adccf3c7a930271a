#!/bin/sh
# What quollex-run costs per start: above the command alone (the libraries'
# own loading included), and above the command run with LD_PRELOAD set by
# hand to the same libraries.
#
#   count-launcher.sh CMAKE BUILD_DIR [RUNS]
#
# Stages an install of BUILD_DIR into a temporary prefix (the launcher finds
# the libraries only in the installed layout) and compares, for the command
# /bin/true:
#   - system calls: every call of every process, counted by strace -f, through
#     the launcher, by hand and for the command alone;
#   - instructions: the launcher's own, from its execve to the execve of the
#     command (valgrind's callgrind, its profile dumped before each execve; the
#     command then runs natively, the same as by hand);
#   - time: RUNS starts of each (default 500), the mean per start.
# Prints the figures and whether they meet the goal (at most 60 system calls
# above the command alone, the libraries' loading included, and 600000
# instructions of the launcher's own); the exit status is 0
# either way, non-zero only when something could not be measured.
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: count-launcher.sh CMAKE BUILD_DIR [RUNS]" >&2
  exit 2
fi
cmake=$1
build=$2
runs=${3:-500}
command=/bin/true
work=$(mktemp -d "${TMPDIR:-/tmp}/quollex-launcher-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/stage" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}
launcher=$work/stage/bin/quollex-run
preload=$(env -u LD_PRELOAD "$launcher" printenv LD_PRELOAD)
echo "launcher: $launcher"
echo "command:  $command"
echo "libraries: $(printf '%s' "$preload" | tr ':' '\n' | grep -c .) (LD_PRELOAD=$preload)"

# syscalls FILE: the system calls strace -f recorded (exit and signal lines
# are not calls).
syscalls() { grep -cv -e '^[0-9]* *+++ ' -e '^[0-9]* *--- ' "$1"; }
env -u LD_PRELOAD strace -f -qq -o "$work/by-hand" -E LD_PRELOAD="$preload" "$command"
env -u LD_PRELOAD strace -f -qq -o "$work/launcher" "$launcher" "$command"
env -u LD_PRELOAD strace -f -qq -o "$work/alone" "$command"
by_hand=$(syscalls "$work/by-hand")
through=$(syscalls "$work/launcher")
alone=$(syscalls "$work/alone")
syscall_extra=$((through - by_hand))
syscall_all=$((through - alone))

# The launcher's own instructions: callgrind dumps a part of its profile at
# each execve it enters (one per PATH entry tried); their sum.
mkdir "$work/callgrind"
env -u LD_PRELOAD valgrind --tool=callgrind --dump-before=execve \
  --callgrind-out-file="$work/callgrind/out" "$launcher" "$command" 2>"$work/callgrind.log"
instructions=$(cat "$work"/callgrind/out.* 2>/dev/null | awk '/^summary:/ { n += $2 } END { print n + 0 }')
[ "$instructions" -gt 0 ] || {
  cat "$work/callgrind.log" >&2
  exit 1
}

# now_ns: the time in nanoseconds.
now_ns() { date +%s%N; }
# starts N CMD...: the mean nanoseconds of N runs of CMD.
starts() {
  n=$1
  shift
  start=$(now_ns)
  i=0
  while [ "$i" -lt "$n" ]; do
    "$@"
    i=$((i + 1))
  done
  echo $((($(now_ns) - start) / n))
}
time_by_hand=$(starts "$runs" env LD_PRELOAD="$preload" "$command")
time_through=$(starts "$runs" env -u LD_PRELOAD "$launcher" "$command")
# Both sides pay one env(1) start; its difference is the launcher's.
time_extra=$((time_through - time_by_hand))

printf '\n%-34s %12s %12s %12s %8s\n' "per start" "without" "launcher" "above" "goal"
printf '%-34s %12d %12d %12d %8s\n' "system calls, command alone" "$alone" "$through" "$syscall_all" "<= 60"
printf '%-34s %12d %12d %12d %8s\n' "system calls, LD_PRELOAD by hand" "$by_hand" "$through" "$syscall_extra" "-"
printf '%-34s %12s %12s %12d %8s\n' "instructions (callgrind)" "-" "-" "$instructions" "<= 600000"
printf '%-34s %12d %12d %12d %8s\n' "time, ns (by hand; $runs, env)" "$time_by_hand" "$time_through" "$time_extra" "-"
verdict() { if [ "$2" -le "$3" ]; then echo "$1: met"; else echo "$1: MISSED"; fi; }
echo
verdict "system calls goal" "$syscall_all" 60
verdict "instructions goal" "$instructions" 600000
echo
echo "the launcher's own system calls, in order:"
awk '{ sub(/^[0-9]+ +/, "") } /^execve\(/ { n++ } n == 1 && !/^(\+\+\+|---)/ { sub(/\(.*/, ""); printf "%s ", $0 } END { print "" }' "$work/launcher" |
  fold -s -w 78 | sed 's/^/  /'
