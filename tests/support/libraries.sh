# shellcheck shell=sh
# The registered libraries, for scripts: read from the list a build writes,
# quollex-libraries.txt (NAME LIBRARY CLIENT CALLS a line, in LD_PRELOAD
# order). Sourced; POSIX sh.

# library_names LIST [SEP]: the libraries' names, joined by SEP (a space).
library_names() {
  awk -v sep="${2- }" '{ printf "%s%s", (NR > 1 ? sep : ""), $1 } END { if (NR) print "" }' "$1"
}

# library_file_names LIST [SEP]: their file names (libquollex-NAME.so).
library_file_names() {
  awk -v sep="${2- }" '{ n = split($2, p, "/"); printf "%s%s", (NR > 1 ? sep : ""), p[n] }
    END { if (NR) print "" }' "$1"
}

# library_files LIST [SEP]: the files as the build made them.
library_files() {
  awk -v sep="${2- }" '{ printf "%s%s", (NR > 1 ? sep : ""), $2 } END { if (NR) print "" }' "$1"
}

# checked_library_names CHECK [SEP]: the libraries a quollex-check knows, as
# its --help lists them ("Libraries: a, b, c."), joined by SEP (a comma).
checked_library_names() {
  "$1" --help | sed -n 's/^Libraries: \(.*\)\.$/\1/p' | sed "s/, /${2-,}/g"
}
