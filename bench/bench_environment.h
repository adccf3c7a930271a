// The environments the benchmarks run their calls in: every interposed call
// reads the environment, so its cost depends on what is in it. Each holds 40
// variables, as a real session does: a snap's for the roads inside the
// sandbox (named `bench_sandbox`), a desktop session's outside it. The
// LD_PRELOAD entry (null value) is filled with what the process got.
#pragma once

#include <cstdlib>
#include <iterator>
#include <string>

namespace quollex::bench {

constexpr const char bench_sandbox[] = "quollex-bench";
struct variable {
  const char *name;
  const char *value;
};

// As snap run leaves it (sorted), for a snap named like `bench_sandbox`.
const variable snap_environment[] = {
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
    {"DESKTOP_SESSION", "ubuntu"},
    {"DISPLAY", ":0"},
    {"GNOME_SHELL_SESSION_MODE", "ubuntu"},
    {"HOME", "/home/alice/snap/quollex-bench/x1"},
    {"LANG", "en_GB.UTF-8"},
    {"LANGUAGE", "en_GB:en"},
    {"LD_PRELOAD", nullptr},
    {"LOGNAME", "alice"},
    {"PATH",
     "/snap/quollex-bench/x1/usr/sbin:/snap/quollex-bench/x1/usr/bin:/snap/quollex-bench/x1/sbin:"
     "/snap/quollex-bench/x1/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:"
     "/usr/games:/usr/local/games:/snap/bin"},
    {"PWD", "/home/alice"},
    {"SHELL", "/bin/bash"},
    {"SHLVL", "1"},
    {"SNAP", "/snap/quollex-bench/x1"},
    {"SNAP_ARCH", "arm64"},
    {"SNAP_COMMON", "/var/snap/quollex-bench/common"},
    {"SNAP_CONTEXT", "c2XEhVZTRrGxIPkzWsl7q9BbYe3n0vuw8dJfLmAoNtKyDiQjUH5M"},
    {"SNAP_COOKIE", "c2XEhVZTRrGxIPkzWsl7q9BbYe3n0vuw8dJfLmAoNtKyDiQjUH5M"},
    {"SNAP_DATA", "/var/snap/quollex-bench/x1"},
    {"SNAP_EUID", "1000"},
    {"SNAP_INSTANCE_KEY", ""},
    {"SNAP_INSTANCE_NAME", bench_sandbox},
    {"SNAP_LIBRARY_PATH", "/var/lib/snapd/lib/gl:/var/lib/snapd/lib/gl32:/var/lib/snapd/void"},
    {"SNAP_NAME", bench_sandbox},
    {"SNAP_REAL_HOME", "/home/alice"},
    {"SNAP_REEXEC", ""},
    {"SNAP_REVISION", "x1"},
    {"SNAP_UID", "1000"},
    {"SNAP_USER_COMMON", "/home/alice/snap/quollex-bench/common"},
    {"SNAP_USER_DATA", "/home/alice/snap/quollex-bench/x1"},
    {"SNAP_VERSION", "0.1.0"},
    {"TEMPDIR", "/tmp"},
    {"TERM", "xterm-256color"},
    {"TMPDIR", "/tmp"},
    {"USER", "alice"},
    {"XDG_CONFIG_DIRS", "/etc/xdg/xdg-ubuntu:/etc/xdg"},
    {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
    {"XDG_DATA_DIRS", "/usr/share/ubuntu:/usr/local/share:/usr/share:/var/lib/snapd/desktop"},
    {"XDG_RUNTIME_DIR", "/run/user/1000/snap.quollex-bench"},
    {"XDG_SESSION_TYPE", "wayland"},
};

// A terminal in a desktop session: no sandbox variables at all.
const variable desktop_environment[] = {
    {"COLORTERM", "truecolor"},
    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
    {"DESKTOP_SESSION", "ubuntu"},
    {"DISPLAY", ":0"},
    {"EDITOR", "vim"},
    {"GDMSESSION", "ubuntu"},
    {"GNOME_SHELL_SESSION_MODE", "ubuntu"},
    {"GNOME_TERMINAL_SCREEN", "/org/gnome/Terminal/screen/5b0c8a9e_3c1f_4d2a_9e77_2f1d6c0b8a41"},
    {"GNOME_TERMINAL_SERVICE", ":1.112"},
    {"GTK_MODULES", "gail:atk-bridge"},
    {"HOME", "/home/alice"},
    {"LANG", "en_GB.UTF-8"},
    {"LANGUAGE", "en_GB:en"},
    {"LD_PRELOAD", nullptr},
    {"LESSCLOSE", "/usr/bin/lesspipe %s %s"},
    {"LESSOPEN", "| /usr/bin/lesspipe %s"},
    {"LOGNAME", "alice"},
    {"LS_COLORS",
     "rs=0:di=01;34:ln=01;36:mh=00:pi=40;33:so=01;35:do=01;35:bd=40;33;01:cd=40;33;01:or=40;31;01:"
     "mi=00:su=37;41:sg=30;43:ca=30;41:tw=30;42:ow=34;42:st=37;44:ex=01;32:*.tar=01;31:*.tgz=01;"
     "31"},
    {"OLDPWD", "/home/alice/src"},
    {"PAGER", "less"},
    {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/snap/bin"},
    {"PWD", "/home/alice/src/app"},
    {"QT_ACCESSIBILITY", "1"},
    {"QT_IM_MODULE", "ibus"},
    {"SESSION_MANAGER", "local/laptop:@/tmp/.ICE-unix/2210,unix/laptop:/tmp/.ICE-unix/2210"},
    {"SHELL", "/bin/bash"},
    {"SHLVL", "1"},
    {"SSH_AUTH_SOCK", "/run/user/1000/keyring/ssh"},
    {"SYSTEMD_EXEC_PID", "2263"},
    {"TERM", "xterm-256color"},
    {"USER", "alice"},
    {"VTE_VERSION", "6800"},
    {"WAYLAND_DISPLAY", "wayland-0"},
    {"XDG_CONFIG_DIRS", "/etc/xdg/xdg-ubuntu:/etc/xdg"},
    {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
    {"XDG_DATA_DIRS", "/usr/share/ubuntu:/usr/local/share:/usr/share:/var/lib/snapd/desktop"},
    {"XDG_MENU_PREFIX", "gnome-"},
    {"XDG_RUNTIME_DIR", "/run/user/1000"},
    {"XDG_SESSION_CLASS", "user"},
    {"XDG_SESSION_TYPE", "wayland"},
};

static_assert(std::size(snap_environment) == 40 && std::size(desktop_environment) == 40,
              "both environments hold 40 variables");

// Replaces the whole environment with `vars`.
template <size_t N>
void set_environment(const variable (&vars)[N], const std::string &preload) {
  clearenv();
  for (const variable &v : vars) {
    setenv(v.name, v.value != nullptr ? v.value : preload.c_str(), 1);
  }
}

}  // namespace quollex::bench
