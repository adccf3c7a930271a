#!/bin/sh
# bin/client in the confinement stage's snap: runs the client named by its
# argument, with the base's interpreter where it is a Python program.
name=$1
shift
case $name in
  jobs) exec "$SNAP/bin/jobs" "$@" ;;
  mp-sem) exec /usr/bin/python3 "$SNAP/clients/multiprocessing_client.py" spawn "$@" ;;
  mp-shm) exec /usr/bin/python3 "$SNAP/clients/shared_memory_client.py" spawn "$@" ;;
  mp-heap) exec /usr/bin/python3 "$SNAP/clients/shared_memory_client.py" spawn heap "$@" ;;
  boost-sem) exec "$SNAP/bin/boost_client" "$@" ;;
  boost-shm) exec "$SNAP/bin/boost_shm" "$@" ;;
  dds-pub) exec "$SNAP/bin/dds_shm" pub "$@" ;;
  dds-sub) exec "$SNAP/bin/dds_shm" sub "$@" ;;
  inotify) exec "$SNAP/bin/inotify-client" "$@" ;;
  # Programs that live in /dev/shm: a venv made there, make building there.
  venv) exec "$SNAP/bin/venv-client" "$@" ;;
  make) exec "$SNAP/bin/make-client" "$@" ;;
  *)
    echo "client: no client named '$name'" >&2
    exit 2
    ;;
esac
