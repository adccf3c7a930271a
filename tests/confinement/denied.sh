# shellcheck shell=sh
# Sourced by tests/confinement/check-host.sh (tested by denied-test.sh).
#
# The /dev/shm names of AppArmor's DENIED lines on standard input, one a line,
# each once.
# The kernel logs the path in name= (quoted, or in hexadecimal when it holds a
# space or an unprintable byte; a directory with a slash at its end); for a
# link, name= is the new name and target= the existing file, and the denied
# mask tells which of the two was refused: "l" alone when the new name may
# not be made a link, else the permissions the target lacks.
denied_paths() {
  grep 'apparmor="DENIED"' | awk '
    function field(key,  text, i, out) {
      if (match($0, " " key "=\"[^\"]*\"")) {
        return substr($0, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
      }
      if (!match($0, " " key "=[0-9A-F]+")) return ""
      text = substr($0, RSTART + length(key) + 2, RLENGTH - length(key) - 2)
      out = ""
      for (i = 1; i < length(text); i += 2) {
        out = out sprintf("%c", index("0123456789ABCDEF", substr(text, i, 1)) * 16 - 17 + \
          index("0123456789ABCDEF", substr(text, i + 1, 1)))
      }
      return out
    }
    {
      name = field("name")
      if (field("operation") == "link" && field("denied_mask") != "l") name = field("target")
      if (name != "/dev/shm/") sub(/\/$/, "", name)
      if (name == "/dev/shm" || index(name, "/dev/shm/") == 1) print name
    }' | sort -u || true
}

# What each AppArmor DENIED line on standard input refused, apart from who
# asked and when: its operation and its name= (a file) or family= (a
# socket), one a line, each once ('open name="/etc/"',
# 'create family="inet6"').
denial_keys() {
  grep 'apparmor="DENIED"' |
    sed -n 's/.* operation="\([^"]*\)".*\( name=[^ ]*\| family="[^"]*"\).*/\1\2/p' |
    sort -u || true
}

# The DENIED lines on standard input whose key (denial_keys) is not among
# those in the file KEYS.
unexplained() {
  grep 'apparmor="DENIED"' | while IFS= read -r denied_line; do
    denied_key=$(printf '%s\n' "$denied_line" | denial_keys)
    grep -qxF -- "$denied_key" "$1" || printf '%s\n' "$denied_line"
  done || true
}
