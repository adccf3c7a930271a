// quollex: files that programs make themselves in /dev/shm, kept inside the
// sandbox's names.
//
// Preloaded ahead of the C library, this file's open, stat, unlink, mkstemp
// and their family (calls.def lists them) map an absolute path
// /dev/shm/<first>[/<rest>] to /dev/shm/snap.<sandbox>.<first>[/<rest>]
// before handing the call on to the next definition (normally the C
// library's), so that a program's own files there (Python's multiprocessing
// heap, middleware lock files) carry names the sandbox allows. A program that
// makes /dev/shm/x and later opens, stats or removes /dev/shm/x meets its own
// file every time. /dev/shm/sem.<x>, the C library's file for the semaphore
// <x>, becomes /dev/shm/sem.snap.<sandbox>.<x>, the file the semaphore library
// makes for it.
//
// Left as they are: /dev/shm itself; first components already in the
// sandbox's names (snap.<sandbox>.*, sem.snap.<sandbox>.*), which is how the
// other two libraries' own files pass through; first components matching
// QUOLLEX_SHM_KEEP (colon-separated shell patterns, as for shared memory);
// every path outside /dev/shm. A relative path is judged as the path it
// names when it starts from /dev/shm itself. What follows the first
// component goes on as the caller wrote it. Outside a sandbox every call
// passes through byte for byte. Names that come back to the program
// (listings of /dev/shm, realpath, readlink, a link's size, getcwd, socket
// addresses, inotify events) are in its own spelling.
//
// The common road: a path that cannot name anything below /dev/shm, in any
// spelling this library maps, is handed on after a look at its first few
// bytes, with no buffer, no copy and no look at the environment. The
// environment is read once, at the library's first call under /dev/shm.
//
// Everything here runs inside somebody else's process: no heap, no
// exceptions, no constructors, and nothing exported but the interposed
// functions. A mapped call uses stack in proportion to its path. What the
// library keeps: the cached next definitions, its copy of the environment,
// and what it knows of the process (picture.h).
//
// The rooms, each included once, in this order of use:
//   walk.h         the walk of a path and its verdict
//   picture.h      what the library knows of the process: the working
//                  directory, descriptors and streams of /dev/shm
//   relative.h     relative paths judged as the paths they name
//   view.h         the sandbox's view of /dev/shm: listings, resolved names
//   roads.h        one path, two paths, templates
//   sockets.h      Unix socket addresses, both ways
//   links.h        symbolic links' texts and sizes
//   exec.h         programs and libraries that live in /dev/shm
//   cwd.h          the working directory as the program sees it
//   events.h       inotify events on /dev/shm itself
//   road-macros.h  the bodies of calls.def's definitions

// The fortified inline wrappers of open() and friends would stand where this
// file defines the functions themselves.
#undef _FORTIFY_SOURCE

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <sys/syscall.h>
#include <sys/sysmacros.h>

// Settings read once per process, with the keep patterns of QUOLLEX_SHM_KEEP.
#define QUOLLEX_SETTINGS_ONCE
#include "declarations.h"
#include "quollex-preload.h"

namespace {

// Next definitions, one slot per call of the table.
#define QUOLLEX_CALL(symbol, road, params, args) \
  std::atomic<QUOLLEX_CALL_TYPE(symbol)> original_##symbol{nullptr};
// readdir_r and readdir64_r are deprecated, and still called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "calls.def"
#pragma GCC diagnostic pop
#undef QUOLLEX_CALL

}  // namespace

#include "road-macros.h"

// The C library's headers name the parameters with reserved names; these say
// what each one is.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
#define QUOLLEX_CALL(symbol, road, params, args)                                            \
  QUOLLEX_ROAD_DECLARED(QUOLLEX_ROAD_TRAITS_##road)                                         \
  extern "C" QUOLLEX_EXPORT auto symbol params noexcept(nothrow<QUOLLEX_CALL_TYPE(symbol)>) \
      ->result_of<QUOLLEX_CALL_TYPE(symbol)> {                                              \
    QUOLLEX_ROAD_##road(symbol, args)                                                       \
  }
// readdir_r and readdir64_r are deprecated, and still called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "calls.def"
#pragma GCC diagnostic pop
#undef QUOLLEX_CALL
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
