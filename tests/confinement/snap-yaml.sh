#!/bin/sh
# Writes the meta/snap.yaml of the confinement stage's snap (name: $1; $2 is
# the list of the libraries its build made, quollex-libraries.txt). Three
# apps run the clients, each the client named in its argument (bin/client):
# "run" with the launcher first in its command-chain, as docs/packaging.md
# tells a packager; "env" with LD_PRELOAD set by the app itself; "bare" with
# the C library alone. The probe runs bare. (Few apps: each is an AppArmor
# profile to compile, seconds apiece under emulation.)
snap=$1
# shellcheck source=tests/support/libraries.sh
. "$(dirname "$0")/../support/libraries.sh"
# shellcheck disable=SC2016
preload=$(library_file_names "$2" " " | tr ' ' '\n' | sed 's|^|$SNAP/usr/lib/quollex/|' | paste -sd: -)
cat <<YAML
name: $snap
version: '1'
summary: quollex's clients under a snap's strict confinement
description: The real clients of the quollex libraries, run by the confinement test.
base: quollex-base
grade: devel
confinement: strict
architectures: [amd64]
apps:
  run:
    command: bin/client
    command-chain: [usr/bin/quollex-run]
  env:
    command: bin/client
    environment:
      LD_PRELOAD: $preload
  bare:
    command: bin/client
  probe:
    command: bin/probe run $snap
  # Statically linked programs: busybox-static and a static Go program,
  # through the launcher (the supervised road) and with the C library alone.
  busybox-run:
    command: bin/busybox
    command-chain: [usr/bin/quollex-run]
  busybox-bare:
    command: bin/busybox
  go-run:
    command: bin/static-files
    command-chain: [usr/bin/quollex-run]
  go-bare:
    command: bin/static-files
YAML
