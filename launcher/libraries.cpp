// Finding and checking the preload libraries (see libraries.h).
#include "libraries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quollex-run-config.h"

namespace quollex::launch {

const library libraries[] = {QUOLLEX_RUN_LIBRARIES};
const int library_count = sizeof(libraries) / sizeof(libraries[0]);
static_assert(sizeof(libraries) / sizeof(libraries[0]) <= 32, "the selection is a 32-bit mask");

selection all_libraries() {
  return library_count == 32 ? ~selection{0} : (selection{1} << library_count) - 1;
}

line &line::operator<<(const char *text) {
  while (*text != '\0') {
    *this << *text++;
  }
  return *this;
}

line &line::operator<<(char c) {
  if (len_ + 1 < sizeof(text_)) {
    text_[len_++] = c;
    text_[len_] = '\0';
  }
  return *this;
}

namespace {

constexpr int slots = sizeof(libraries) / sizeof(libraries[0]);
char paths[slots][PATH_MAX];

struct identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};
identity identities[slots];

// Appends the relative path REL to the absolute, resolved directory DIR (of
// length LEN, no trailing slash) in place; false if it does not fit.
bool join(char *dir, std::size_t &len, const char *rel) {
  while (*rel != '\0') {
    const char *end = std::strchr(rel, '/');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - rel) : std::strlen(rel);
    if (n == 0 || (n == 1 && rel[0] == '.')) {
      // nothing: an empty component or "."
    } else if (n == 2 && rel[0] == '.' && rel[1] == '.') {
      while (len > 0 && dir[len - 1] != '/') {
        --len;
      }
      if (len > 0) {
        --len;  // the slash itself; the root stays ""
      }
    } else {
      if (len + 1 + n >= PATH_MAX) {
        return false;
      }
      dir[len++] = '/';
      std::memcpy(dir + len, rel, n);
      len += n;
    }
    rel += n;
    if (*rel == '/') {
      ++rel;
    }
  }
  dir[len] = '\0';
  return true;
}

}  // namespace

bool find_libraries(const char *reldir, const char *tool, line *why) {
  char dir[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", dir, sizeof(dir) - 1);
  if (n <= 0) {
    *why << "cannot tell where " << tool
         << " is (/proc/self/exe): " << std::strerror(n < 0 ? errno : ENOENT);
    return false;
  }
  auto len = static_cast<std::size_t>(n);
  while (len > 0 && dir[len - 1] != '/') {
    --len;
  }
  if (len > 0) {
    --len;
  }
  dir[len] = '\0';
  if (!join(dir, len, reldir)) {
    *why << "the libraries' directory is too long a path";
    return false;
  }
  for (int i = 0; i < library_count; ++i) {
    const std::size_t file_len = std::strlen(libraries[i].file);
    if (len + 1 + file_len >= PATH_MAX) {
      *why << "the path of the quollex library " << libraries[i].name << " is too long";
      return false;
    }
    std::memcpy(paths[i], dir, len);
    paths[i][len] = '/';
    std::memcpy(paths[i] + len + 1, libraries[i].file, file_len + 1);
    identities[i].known = false;
  }
  return true;
}

bool place_library(int i, const char *path) {
  const std::size_t n = std::strlen(path);
  if (n >= PATH_MAX) {
    return false;
  }
  std::memcpy(paths[i], path, n + 1);
  identities[i].known = false;
  return true;
}

const char *library_path(int i) { return paths[i]; }

// Opens the library as the dynamic linker will: for reading.
int examine(int i) {
  const int fd = open(paths[i], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  struct stat st {};
  int result = 0;
  if (fstat(fd, &st) != 0) {
    result = errno;
  } else if (S_ISDIR(st.st_mode)) {
    result = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    result = EINVAL;
  } else {
    identities[i].dev = st.st_dev;
    identities[i].ino = st.st_ino;
    identities[i].known = true;
  }
  close(fd);
  return result;
}

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

bool refusal(int i, int error, const char *tool, line *why) {
  const char *path = paths[i];
  if (missing(error)) {
    *why << "cannot find the quollex library " << libraries[i].name << " at " << path << " ("
         << tool << " and the libraries must be installed together)";
    return true;
  }
  if (error != 0) {
    *why << "cannot read the quollex library " << libraries[i].name << " at " << path << ": "
         << std::strerror(error);
    return true;
  }
  if (std::strpbrk(path, ": ") != nullptr) {
    *why << "the library path " << path
         << " contains a space or a colon, which LD_PRELOAD cannot carry; install it elsewhere";
    return true;
  }
  return false;
}

int parse_names(const char *list, selection *chosen, line *bad) {
  selection mask = 0;
  const char *p = list;
  for (;;) {
    const char *end = std::strchr(p, ',');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n == 0) {
      if (*list == '\0') {
        return 1;
      }
      *bad << list;
      return 2;
    }
    int found = -1;
    for (int i = 0; i < library_count; ++i) {
      if (std::strlen(libraries[i].name) == n && std::memcmp(libraries[i].name, p, n) == 0) {
        found = i;
      }
    }
    if (found < 0) {
      for (std::size_t k = 0; k < n; ++k) {
        *bad << p[k];
      }
      return 3;
    }
    mask |= selection{1} << found;
    if (end == nullptr) {
      *chosen = mask;
      return 0;
    }
    p = end + 1;
  }
}

void known_names(line *out) {
  for (int i = 0; i < library_count; ++i) {
    *out << (i == 0 ? "" : ", ") << libraries[i].name;
  }
}

bool is_ours(const char *entry, std::size_t n) {
  char path[PATH_MAX];
  if (n >= sizeof(path)) {
    return false;
  }
  std::memcpy(path, entry, n);
  path[n] = '\0';
  struct stat st {};
  if (stat(path, &st) != 0) {
    return false;
  }
  for (int i = 0; i < library_count; ++i) {
    if (!identities[i].known) {
      struct stat lib {};
      if (stat(paths[i], &lib) != 0) {
        continue;
      }
      identities[i].dev = lib.st_dev;
      identities[i].ino = lib.st_ino;
      identities[i].known = true;
    }
    if (identities[i].dev == st.st_dev && identities[i].ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

char *preload_entry(selection selected, const char *inherited, bool *failed) {
  static constexpr char prefix[] = "LD_PRELOAD=";
  constexpr std::size_t prefix_len = sizeof(prefix) - 1;
  *failed = false;
  std::size_t size = prefix_len + 1 + (inherited != nullptr ? std::strlen(inherited) : 0);
  for (const char *path : paths) {
    size += std::strlen(path) + 1;
  }
  char *result = static_cast<char *>(std::malloc(size));
  if (result == nullptr) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(result, prefix, prefix_len);
  std::size_t len = prefix_len;
  auto add = [&](const char *entry, std::size_t n) {
    if (len > prefix_len) {
      result[len++] = ':';
    }
    std::memcpy(result + len, entry, n);
    len += n;
  };
  for (int i = 0; i < library_count; ++i) {
    if ((selected & (selection{1} << i)) != 0) {
      add(paths[i], std::strlen(paths[i]));
    }
  }
  // The dynamic linker splits the list at colons and spaces alike and skips
  // empty entries; a name without a slash is looked up in the library path
  // and is never one of ours.
  const char *p = inherited != nullptr ? inherited : "";
  while (*p != '\0') {
    const std::size_t n = std::strcspn(p, ": ");
    if (n > 0 && !(std::memchr(p, '/', n) != nullptr && is_ours(p, n))) {
      add(p, n);
    }
    p += n;
    if (*p != '\0') {
      ++p;
    }
  }
  result[len] = '\0';
  if (len == prefix_len) {
    std::free(result);
    return nullptr;
  }
  return result;
}

}  // namespace quollex::launch
