// Finding and checking the preload libraries, and the LD_PRELOAD that holds
// them: one way for the two programs that preload them, the launcher
// (quollex-run) and the packager's check (quollex-check).
//
// The libraries are found relative to the running executable's own file
// (/proc/self/exe, so symbolic links to it are resolved) at the installed
// relative path; a library is recognised by its file (device and inode),
// never by its spelling. Everything is in fixed storage: no heap but the one
// LD_PRELOAD entry, no stdio, no locale, no C++ runtime.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace quollex::launch {

struct library {
  const char *name;
  const char *file;  // its file name in the libraries' directory
};

// The libraries this build makes, in the order they go into LD_PRELOAD.
extern const library libraries[];
extern const int library_count;
using selection = std::uint32_t;  // bit i: libraries[i]
selection all_libraries();

// A line of text in fixed storage, cut short rather than overflowing.
class line {
 public:
  line &operator<<(const char *text);
  line &operator<<(char c);
  const char *c_str() const { return text_; }
  std::size_t size() const { return len_; }

 private:
  char text_[2 * PATH_MAX + 256] = {};
  std::size_t len_ = 0;
};

// Fills every library's path from the executable's directory joined with
// RELDIR. False (and WHY says what failed, for TOOL) when it cannot.
bool find_libraries(const char *reldir, const char *tool, line *why);
// Puts library I at PATH instead (where a build made it); false if too long.
bool place_library(int i, const char *path);
const char *library_path(int i);

// 0 when library I is there and readable as the dynamic linker reads it (its
// identity then kept); else the errno of the failing step (EISDIR for a
// directory, EINVAL for another file that is no regular one).
int examine(int i);
bool missing(int error);

// Why library I cannot be preloaded, given examine's ERROR (or a space or a
// colon in its path), as one line for TOOL ("the launcher", "the check");
// false when it can be.
bool refusal(int i, int error, const char *tool, line *why);

// The libraries named in LIST (comma-separated): 0 and *CHOSEN, or what is
// wrong: 1 an empty list, 2 an empty name (the list in *BAD), 3 an unknown
// name (the name in *BAD).
int parse_names(const char *list, selection *chosen, line *bad);
// The libraries' names, in their order, separated by ", ".
void known_names(line *out);

// Whether ENTRY (N bytes, a path) is one of the libraries, by the file it names.
bool is_ours(const char *entry, std::size_t n);

// The new "LD_PRELOAD=..." entry: the SELECTED libraries, then INHERITED's
// entries split as the dynamic linker splits them (colons and spaces, empty
// ones skipped) less every copy of a library; null when that is empty.
// Allocated with malloc; null with *FAILED set when out of memory.
char *preload_entry(selection selected, const char *inherited, bool *failed);

}  // namespace quollex::launch
