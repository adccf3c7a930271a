/*
 * Builds and runs one command line around the shared-memory client: testbox and its options if a
 * box is asked for, then an emulator if one is set, then the client with its arguments. The
 * preload list travels in the environment or through the emulator's -E option, and the records
 * come back through a temporary file named in QUOLLEX_RECORD. snap_rules() makes options for the
 * box, and snap_rules_available() tells whether testbox can apply them here.
 */
#include "shm_harness.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quollex::test {

const char *shm_library_path() {
  return setting("QUOLLEX_TEST_SHM_LIBRARY", QUOLLEX_SHM_LIBRARY_PATH);
}
const char *shm_client_path() {
  return setting("QUOLLEX_TEST_SHM_CLIENT", QUOLLEX_SHM_CLIENT_PATH);
}
const char *testbox_path() { return setting("QUOLLEX_TEST_TESTBOX", QUOLLEX_SHM_TESTBOX_PATH); }

bool under_ci() {
  const char *ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

result run_shm(const shm_invocation &inv) {
  std::vector<std::string> preload_list = inv.preload_ahead;
  if (inv.preload != preload::none) {
    const std::vector<std::string> first = words(setting("QUOLLEX_TEST_PRELOAD_FIRST", ""));
    // Goes in front even of preload_ahead: with "f" in the setting and "a" in preload_ahead, a
    // recorded run preloads f, a, the library, then the recorder.
    preload_list.insert(preload_list.begin(), first.begin(), first.end());
    preload_list.emplace_back(shm_library_path());
  }
  if (inv.preload == preload::recorded) {
    preload_list.emplace_back(recorder_path());
  }

  char record_path[] = "/tmp/quollex-record.XXXXXX";
  const int record_fd = mkstemp(record_path);
  if (record_fd >= 0) {
    close(record_fd);
  }
  std::vector<std::string> env = inv.env;
  env.push_back(std::string("QUOLLEX_RECORD=") + record_path);
  // Of this process's own environment, only the entries that start with QEMU_ are copied into the
  // list.
  for (char **e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "QEMU_", 5) == 0) {
      env.emplace_back(*e);
    }
  }

  std::vector<std::string> argv;
  if (!inv.box.empty()) {
    argv.emplace_back(testbox_path());
    argv.insert(argv.end(), inv.box.begin(), inv.box.end());
    argv.emplace_back("--");
  }
  const std::vector<std::string> emulator =
      words(setting("QUOLLEX_TEST_EMULATOR", QUOLLEX_SHM_EMULATOR));
  const std::string preload_value = join(preload_list, ":");
  if (!emulator.empty()) {
    // The emulator hands LD_PRELOAD to the emulated program alone.
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    if (!preload_value.empty()) {
      argv.emplace_back("-E");
      argv.push_back("LD_PRELOAD=" + preload_value);
    }
  } else if (!preload_value.empty()) {
    env.push_back("LD_PRELOAD=" + preload_value);
  }
  argv.emplace_back(shm_client_path());
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());

  result res = run_command(argv, env);
  res.records = split_lines(read_file(record_path));
  unlink(record_path);
  return res;
}

std::vector<std::string> snap_rules(const std::string &instance, bool links_denied,
                                    const std::string &refusals) {
  std::vector<std::string> options = {"--snap-rules", instance};
  if (links_denied) {
    options.insert(options.end(), {"--links", "denied"});
  }
  if (!refusals.empty()) {
    options.insert(options.end(), {"--refusals", refusals});
  }
  return options;
}

bool snap_rules_available(std::string *why) {
  static int known = -1;
  static std::string reason;
  // The probe runs once per process; later calls repeat its verdict and its reason, which stays
  // empty on success.
  if (known < 0) {
    // A name outside the instance's must be refused inside the box.
    const result res = run_command(
        {testbox_path(), "--snap-rules", "probe", "--", "/bin/sh", "-c",
         "if (: > /dev/shm/outside) 2>/dev/null; then echo made; else echo refused; fi"},
        {"PATH=/usr/bin:/bin"});
    // Both branches of the script exit with 0, so the output has to tell a refusal from a file
    // that was made.
    known = res.status == 0 && res.out == "refused\n" ? 1 : 0;
    if (known == 0) {
      reason =
          "testbox --snap-rules: exit " + std::to_string(res.status) + ", " + res.out + res.err;
    }
  }
  *why = reason;
  return known == 1;
}

}  // namespace quollex::test
