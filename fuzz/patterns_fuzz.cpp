// patterns_fuzz: a libFuzzer target that holds the libraries' keep-pattern
// matcher (glob_match and matches_any in common/quollex-preload.h) against the
// C library's fnmatch(pattern, name, 0) in the C locale, which is what the
// matcher stands in for: they must agree on every pattern and name. (The
// libraries never use a multibyte locale, so the C locale is the whole
// reference: bytes are bytes, classes are ASCII's.)
//
//   quollex-fuzz-patterns [LIBFUZZER OPTION]... CORPUS_DIR...
//
// Input: the pattern (or, for matches_any, the colon-separated list), a NUL
// byte, then the name. Further NUL bytes end the name (fnmatch sees C
// strings). A disagreement aborts with both inputs printed.
//
// Set aside, since the matcher reads them otherwise than fnmatch does:
// - "[." and "[=": fnmatch reads them inside a set as a collating symbol
//   ("[.a.]") or an equivalence class ("[=a=]"), which the matcher's language
//   (README: "Names shared on purpose") leaves out: it reads "[[.a.]]" as the
//   set of '[', '.' and 'a' followed by ']'.
// - "[:name:]" with a name of no class: fnmatch takes it as one item of the
//   set that fails the whole match where it is reached; the matcher reads its
//   bytes as members of the set ("[[:foo:]" matches "f").
// - a range left open by the end of the pattern ("[a-", or "[a-:" in a
//   list): fnmatch matches nothing, the matcher takes the unclosed '[' as
//   itself ("x[a-" matches "x[a-").
// - a class as the end of a range ("-[:"): fnmatch reads "[:punct:]" there as
//   a class and the range as no range, so "[aa-[:punct:]" matches nothing;
//   the matcher reads a range up to '[' and ":punct:" as members, and
//   matches "a".

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fnmatch.h>

#include "quollex-preload.h"

namespace {

void print_bytes(const char *label, const std::string &s) {
  fprintf(stderr, "%s (%zu bytes): \"", label, s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= ' ' && b < 0x7f && b != '"' && b != '\\') {
      fputc(b, stderr);
    } else {
      fprintf(stderr, "\\x%02x", b);
    }
  }
  fputs("\"\n", stderr);
}

[[noreturn]] void disagree(const char *what, const std::string &pattern, const std::string &name,
                           bool ours, bool theirs) {
  fprintf(stderr, "quollex-fuzz: %s says %s, fnmatch(pattern, name, 0) says %s\n", what,
          ours ? "match" : "no match", theirs ? "match" : "no match");
  print_bytes("pattern", pattern);
  print_bytes("name", name);
  abort();
}

// Whether the pattern holds "[:name:]" with a name that is none of the
// classes the matcher knows.
bool unknown_class(const std::string &pattern) {
  static const char *const known[] = {"alpha", "digit", "alnum",  "upper", "lower", "space",
                                      "blank", "punct", "xdigit", "print", "graph", "cntrl"};
  for (size_t at = pattern.find("[:"); at != std::string::npos; at = pattern.find("[:", at + 1)) {
    const size_t end = pattern.find(":]", at + 2);
    if (end == std::string::npos) {
      return false;
    }
    const std::string name = pattern.substr(at + 2, end - at - 2);
    bool is_known = false;
    for (const char *k : known) {
      is_known = is_known || name == k;
    }
    if (!is_known) {
      return true;
    }
  }
  return false;
}

bool reference(const std::string &pattern, const std::string &name) {
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool c_locale = setlocale(LC_ALL, "C") != nullptr;
  if (!c_locale) {
    abort();
  }
  const char *bytes = reinterpret_cast<const char *>(data);
  const auto *nul = static_cast<const char *>(memchr(bytes, '\0', size));
  if (nul == nullptr) {
    return 0;
  }
  const std::string pattern(bytes, nul);
  const char *rest = nul + 1;
  const size_t rest_len = size - static_cast<size_t>(rest - bytes);
  const auto *end = static_cast<const char *>(memchr(rest, '\0', rest_len));
  const std::string name(rest, end != nullptr ? end : rest + rest_len);
  if (pattern.find("[.") != std::string::npos || pattern.find("[=") != std::string::npos ||
      unknown_class(pattern) || pattern.find("-[:") != std::string::npos ||
      (pattern.find('[') != std::string::npos &&
       ((!pattern.empty() && pattern.back() == '-') || pattern.find("-:") != std::string::npos))) {
    return 0;
  }

  // One pattern, as it is.
  const bool ours = glob_match(pattern.data(), pattern.size(), name.data(), name.size());
  const bool theirs = reference(pattern, name);
  if (ours != theirs) {
    disagree("glob_match", pattern, name, ours, theirs);
  }

  // The same bytes as a list: a match of any non-empty piece between colons.
  bool any = false;
  size_t from = 0;
  while (from <= pattern.size() && !any) {
    size_t colon = pattern.find(':', from);
    if (colon == std::string::npos) {
      colon = pattern.size();
    }
    if (colon > from) {
      any = reference(pattern.substr(from, colon - from), name);
    }
    from = colon + 1;
  }
  const bool ours_any = matches_any(pattern.data(), pattern.size(), name.data(), name.size());
  if (ours_any != any) {
    disagree("matches_any", pattern, name, ours_any, any);
  }
  return 0;
}
