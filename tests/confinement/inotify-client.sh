#!/bin/sh
# bin/inotify-client in the confinement stage's snap: inotifywait (the
# host's, carried in the snap) watches /dev/shm for the name "ready", which
# this script then makes: the watch must see the name it waits for.
set -u
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
LD_LIBRARY_PATH=$SNAP/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$SNAP/bin/inotifywait" -t 30 -e create --include '/ready$' /dev/shm >"$dir/events" 2>"$dir/said" &
watch=$!
i=0
until grep -q established "$dir/said" || [ "$i" -ge 600 ]; do
  sleep 0.05
  i=$((i + 1))
done
if ! touch /dev/shm/ready; then
  kill "$watch"
  exit 1
fi
wait "$watch"
rm -f /dev/shm/ready
cat "$dir/events"
[ "$(cat "$dir/events")" = "/dev/shm/ CREATE ready" ]
