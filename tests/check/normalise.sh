# shellcheck shell=sh
# Names in /dev/shm, one a line, with the random parts of a run set aside (so
# that two runs of a program can be compared): the C library's temporary
# semaphore file, Python's semaphore, shared-memory and heap names, the files
# library's temporary suffix, Fast DDS's hexadecimal identifiers, process
# numbers. Sorted, each once. Sourced by tests/check/check-test.sh and
# tests/confinement/check-host.sh.
normalise() {
  sed -E -e 's/[0-9a-f]{8,}/H/g' -e 's/mp-[a-z0-9_]{8}/mp-R/g' -e 's/psm_[0-9a-f_]+/psm_R/g' \
    -e 's/pym-[0-9]+-[a-z0-9_]{8}/pym-R/g' -e 's|/sem\.[A-Za-z0-9]{6}$|/sem.T|' \
    -e 's/\.[A-Za-z0-9]{6}$/.T/' -e 's/[0-9]{2,}/N/g' | sort -u
}
