#!/bin/sh
# bin/make-client in the confinement stage's snap: make builds a program in
# /dev/shm from a makefile there and runs it, from the build directory
# (make -C) and from /dev/shm itself by a relative path; the program's exit
# status comes back through make, and the listing shows what was built.
set -eu
build=/dev/shm/build
dir=$(mktemp -d)
trap 'rm -rf "$dir" "$build"' EXIT
mkdir "$build"
cat >"$build/prog.c" <<'C'
#include <stdio.h>
int main(int argc, char **argv) {
  (void)argc;
  printf("%s runs\n", argv[0]);
  return 3;
}
C
printf 'prog: prog.c\n\tcc -o prog prog.c\nrun: prog\n\t./prog || echo status $$?\n' \
  >"$build/Makefile"
make -s -C "$build" run | tee "$dir/said"
[ "$(cat "$dir/said")" = "$(printf './prog runs\nstatus 3')" ]
cd /dev/shm
printf 'build/two: build/prog.c\n\tcc -o $@ $<\n\t./build/two || echo status $$?\n' >build/two.mk
make -s -f build/two.mk | tee "$dir/said"
[ "$(cat "$dir/said")" = "$(printf './build/two runs\nstatus 3')" ]
ls -A build >"$dir/listing"
[ "$(tr '\n' ' ' <"$dir/listing")" = "Makefile prog prog.c two two.mk " ]
echo "make in /dev/shm: built build/prog and build/two, ran both (status 3)"
