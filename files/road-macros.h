// quollex files library: the roads of calls.def, as bodies of the definitions
// that preload-files.cpp makes from it.
//
// Part of preload-files.cpp, which includes it once, after every room.
#pragma once

#include "cwd.h"
#include "events.h"
#include "exec.h"
#include "links.h"
#include "roads.h"
#include "sockets.h"
#include "view.h"

// Every road of calls.def is a line of roads.def: one that is not stops
// the build here (the line's two columns are what this macro takes).
#include "roads.def"
// Done in two steps so that the road's name is expanded before its columns are counted. The caller
// passes one argument, QUOLLEX_ROAD_TRAITS_<road>; a line of roads.def turns it into two columns
// with a comma between them, and it is the second macro that takes that comma as separating
// arguments. A road with no line there stays a single unexpanded name, and the second macro, one
// argument short, is a preprocessing error.
#define QUOLLEX_ROAD_DECLARED(...) QUOLLEX_ROAD_DECLARED_(__VA_ARGS__)
// Expands to nothing, so the check leaves no token in front of the extern "C" definition that
// follows it. The columns are counted here and not used: a third column in roads.def needs a third
// parameter here.
#define QUOLLEX_ROAD_DECLARED_(note, fuzzed)

// The roads of calls.def, as bodies of the definitions below. The common
// road (a next definition known, no path that may concern /dev/shm) is
// handed straight on; everything else goes to the road's function above,
// which looks up the next definition when it is not known yet. The lambda's
// parameters stand for the next definition and the mapped paths.
#define QUOLLEX_ROAD_ONE(symbol, args, opens, dirfd, look)              \
  const auto next = original_##symbol.load(std::memory_order_relaxed);  \
  path = opaque(path);                                                  \
  if (__builtin_expect(next != nullptr && !(look), 1)) {                \
    return next args;                                                   \
  }                                                                     \
  return one_path<opens, true>(original_##symbol, #symbol, dirfd, path, \
                               [=](auto next, const char *path) { return next args; });

// `args` is text pasted twice. On the common road its `path` is the caller's; inside the lambda
// the parameter of the same name hides that one, and the same text passes the path one_path()
// hands on. So a definition on this road must call its parameter `path`, and whatever else `args`
// names is captured by value. A relative path is taken from the working directory, hence AT_FDCWD.
#define QUOLLEX_ROAD_path(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, false, AT_FDCWD, worth_a_look(path))

// `dirfd` is the definition's own parameter, so calls.def has to use that name. worth_a_look() is
// not told of it: while relative_state is not 0, every non-empty relative path takes the longer
// road, even one whose dirfd is a directory elsewhere. For an absolute path the descriptor has no
// bearing on the look.
#define QUOLLEX_ROAD_at_path(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, false, dirfd, worth_a_look(path))

// Reads the optional third argument of a variadic open. It is fetched only when needs_mode() says
// the flags call for one, since va_arg on an argument the caller did not pass is undefined;
// otherwise `mode` is 0. It must stand before the road's body in the same scope: `args` names
// `mode` on the common road, and the lambda captures its value there, where the variadic list
// itself is no longer at hand.
#define QUOLLEX_ROAD_open_mode \
  mode_t mode = 0;             \
  if (needs_mode(oflag)) {     \
    va_list ap;                \
    va_start(ap, oflag);       \
    mode = va_arg(ap, mode_t); \
    va_end(ap);                \
  }

// The look takes oflag because an open can yield a descriptor of /dev/shm. Suppose the process
// stands in /dev with relative_state 0 and opens "shm" with O_DIRECTORY: the one-argument look
// would say no, and the common road notes no descriptor. A later openat() of "x" on that
// descriptor would then find the state still 0 and go out unmapped. With O_DIRECTORY in the flags
// every non-empty relative path is looked at.
#define QUOLLEX_ROAD_open(symbol, args) \
  QUOLLEX_ROAD_open_mode QUOLLEX_ROAD_ONE(symbol, args, true, AT_FDCWD, worth_a_look(path, oflag))

// As for open, with relative paths taken from the definition's `dirfd`. The mode is read first,
// before the common road can return, since that road passes it on as well. For an absolute path
// oflag plays no part in the look: maybe_shm() alone decides.
#define QUOLLEX_ROAD_at_open(symbol, args) \
  QUOLLEX_ROAD_open_mode QUOLLEX_ROAD_ONE(symbol, args, true, dirfd, worth_a_look(path, oflag))

// The fortified opens take no mode.
#define QUOLLEX_ROAD_open_2(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, true, AT_FDCWD, worth_a_look(path, oflag))

// The function is not variadic, so the mode step must stay out: va_start would not compile in it.
// oflag is still handed to the look, for the sake of O_DIRECTORY on a relative path, as in the
// opens that take a mode.
#define QUOLLEX_ROAD_at_open_2(symbol, args) \
  QUOLLEX_ROAD_ONE(symbol, args, true, dirfd, worth_a_look(path, oflag))

// The common road needs both paths to be of no concern. A rename from "/tmp/a" to "/dev/shm/b" has
// an ordinary first path, yet its second must be mapped, so one path worth a look sends the pair
// to two_paths(). Each path goes with the descriptor it starts from. The lambda's `from` and `to`
// hide the caller's, so the definition must use exactly these names for its parameters.
#define QUOLLEX_ROAD_TWO(symbol, args, fromfd, tofd)                                      \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                    \
  from = opaque(from);                                                                    \
  to = opaque(to);                                                                        \
  if (__builtin_expect(next != nullptr && !worth_a_look(from) && !worth_a_look(to), 1)) { \
    return next args;                                                                     \
  }                                                                                       \
  return two_paths(original_##symbol, #symbol, fromfd, from, tofd, to,                    \
                   [=](auto next, const char *from, const char *to) { return next args; });

// Neither path has a descriptor of its own, so relative ones both start from the working
// directory. That is one place for the two, and a single picture of it (relative_state) serves
// both looks.
#define QUOLLEX_ROAD_two_paths(symbol, args) QUOLLEX_ROAD_TWO(symbol, args, AT_FDCWD, AT_FDCWD)

// `fromfd` and `tofd` must be the definition's own parameter names. They are passed on separately
// because they can differ: one may be a descriptor of /dev/shm while the other is a directory
// elsewhere, and then the same relative name has to be mapped on one side and left alone on the
// other.
#define QUOLLEX_ROAD_at_two_paths(symbol, args) QUOLLEX_ROAD_TWO(symbol, args, fromfd, tofd)

// The C library writes the name it chose into the template, so `tmpl` is not const and the lambda
// takes a writable one. On the common road the caller's own buffer is filled directly. suffix_len
// is the number of characters after the X's: "fooXXXXXX.c" has 2. It is not a parameter of this
// macro and must be in scope where the body is pasted, as a parameter of the definition or as the
// constant that temp_file declares.
#define QUOLLEX_ROAD_temp_file_suffix(symbol, args)                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  tmpl = opaque(tmpl);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(tmpl), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return from_template(original_##symbol, #symbol, tmpl, suffix_len,   \
                       [=](auto next, char *tmpl) { return next args; });

// For templates that end in their X's: it supplies the suffix_len that the body above expects, as
// 0. The constant stands in the function's outermost block, so a definition that has a parameter
// called suffix_len cannot take this road; the redeclaration would not compile.
#define QUOLLEX_ROAD_temp_file(symbol, args) \
  constexpr int suffix_len = 0;              \
  QUOLLEX_ROAD_temp_file_suffix(symbol, args)

// The template is treated just as a file's is. What differs is the result, a pointer to the name
// rather than a descriptor, and the lambda takes its return type from `next`, so no separate body
// is needed. The road keeps a name of its own, and with it a line of its own in roads.def.
#define QUOLLEX_ROAD_temp_dir(symbol, args) QUOLLEX_ROAD_temp_file(symbol, args)

// A path the C library resolves (realpath): the result comes back in the
// caller's spelling.
#define QUOLLEX_ROAD_resolve(symbol, args)                                   \
  const auto next = original_##symbol.load(std::memory_order_relaxed);       \
  path = opaque(path);                                                       \
  if (__builtin_expect(next != nullptr && !may_resolve_into_shm(path), 1)) { \
    return next args;                                                        \
  }                                                                          \
  return one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,         \
                         [=](auto next, const char *path) {                  \
                           char *const resolved_path = next args;            \
                           in_callers_spelling(resolved_path);               \
                           return resolved_path;                             \
                         });

// chdir and fchdir: the working directory is looked at again at the next
// relative path after it changed.
#define QUOLLEX_ROAD_chdir(symbol, args)                                                       \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                         \
  path = opaque(path);                                                                         \
  const int r = next != nullptr && !worth_a_look(path)                                         \
                    ? next args                                                                \
                    : one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,              \
                                      [=](auto next, const char *path) { return next args; }); \
  if (r == 0) {                                                                                \
    forget_cwd();                                                                              \
  }                                                                                            \
  return r;

// There is no path to look at, so the next definition is fetched at once and called as written.
// The mark follows the call: set before it, another thread's look could clear it while the old
// directory was still current, and the picture would then keep the old place after the move. A
// failed call moved nothing and marks nothing. Example: relative_state 2 (a descriptor held)
// becomes 6 here, and a look that finds /dev/shm stores 2 | 1 | 8 = 11.
#define QUOLLEX_ROAD_fchdir(symbol, args)                        \
  const auto next = next_definition(original_##symbol, #symbol); \
  if (next == nullptr) {                                         \
    return -1;                                                   \
  }                                                              \
  const int r = next args;                                       \
  if (r == 0) {                                                  \
    forget_cwd();                                                \
  }                                                              \
  return r;

// nftw: with FTW_CHDIR the walk moves the working directory itself, and it
// is looked at again inside every callback and after the walk.
#define QUOLLEX_ROAD_moving_walk(symbol, args)                                      \
  if ((flags & FTW_CHDIR) == 0) {                                                   \
    QUOLLEX_ROAD_path(symbol, args)                                                 \
  }                                                                                 \
  return moving_walk(func, [=](auto func) {                                         \
    return one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,              \
                           [=](auto next, const char *path) { return next args; }); \
  });

// fts_read, fts_children, fts_close: a walk opened without FTS_NOCHDIR moves
// the working directory itself, and it is looked at again after each.
#define QUOLLEX_ROAD_moving_fts(symbol, args)                                   \
  const auto next = next_definition(original_##symbol, #symbol);                \
  if (next == nullptr) {                                                        \
    return failure<result_of<QUOLLEX_CALL_TYPE(symbol)>>();                     \
  }                                                                             \
  const bool moves = walk != nullptr && (walk->fts_options & FTS_NOCHDIR) == 0; \
  const auto r = next args;                                                     \
  if (moves) {                                                                  \
    forget_cwd();                                                               \
  }                                                                             \
  return r;

// opendir and fdopendir: a stream of /dev/shm itself becomes a view.
#define QUOLLEX_ROAD_open_dir(symbol, args)                                                     \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                          \
  path = opaque(path);                                                                          \
  DIR *const d = next != nullptr && !worth_a_look(path)                                         \
                     ? next args                                                                \
                     : one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,              \
                                       [=](auto next, const char *path) { return next args; }); \
  note_stream(d, path);                                                                         \
  return d;

// With a null path note_stream() goes by the descriptor. While shm_descriptor is not set it
// returns without a system call; otherwise it compares the directory's device and inode with those
// of /dev/shm. It has to run after the call, because the table holds the DIR pointer that the call
// makes. A failed call gives a null stream, at which note_stream() returns at once, so the errno
// of the failure stands.
#define QUOLLEX_ROAD_fd_dir(symbol, args)                        \
  const auto next = next_definition(original_##symbol, #symbol); \
  if (next == nullptr) {                                         \
    return nullptr;                                              \
  }                                                              \
  DIR *const d = next args;                                      \
  note_stream(d, nullptr);                                       \
  return d;

// The slot is emptied before the stream is freed. Once freed, the address can be given to a new
// stream in another thread, and a late drop would take that stream's slot away. A stream that is
// no view matches no slot and changes nothing. Null must be kept out: empty slots hold null, so
// drop_view(nullptr) would match one and lower views_open. With one view open the count would go
// from 1 to 0, and its next readdir would show the stored names.
#define QUOLLEX_ROAD_close_dir(symbol, args)                               \
  const auto next = next_definition(original_##symbol, #symbol);           \
  if (next == nullptr) {                                                   \
    return -1;                                                             \
  }                                                                        \
  dir = opaque(dir);                                                       \
  if (views_open.load(std::memory_order_relaxed) != 0 && dir != nullptr) { \
    drop_view(dir);                                                        \
  }                                                                        \
  return next args;

// The test is on the count of views, not on this stream: one open view sends the readdir calls of
// all streams to read_view(), and a process without any pays one load instead of a scan of 64
// slots. A relaxed load is enough, because add_view() counts the stream before opendir returns it,
// and a thread given the pointer through proper synchronization sees that count too. A stream that
// found the table full is not counted.
#define QUOLLEX_ROAD_read_dir(symbol, args)                                                      \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && views_open.load(std::memory_order_relaxed) == 0, 1)) { \
    return next args;                                                                            \
  }                                                                                              \
  return read_view(original_##symbol, #symbol, dir);

// The same test as for readdir. Here the entry is written to the caller's `entry`, and `*result`
// tells whether there was one (null at the end of the directory), so read_view_r() is handed both
// besides the stream. The return value is an error number, not a pointer.
#define QUOLLEX_ROAD_read_dir_r(symbol, args)                                                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && views_open.load(std::memory_order_relaxed) == 0, 1)) { \
    return next args;                                                                            \
  }                                                                                              \
  return read_view_r(original_##symbol, #symbol, dir, entry, result);

// There is no common road here: every call goes to scan(). The C library reads the whole directory
// within this one call, so the caller gets no stream that could be noted as a view. The lambda
// therefore lets scan() replace the filter as well as the path; the comparison function and the
// place for the result go on as captured. `filter` is auto because the dirent and dirent64 forms
// have different types.
#define QUOLLEX_ROAD_scan_dir(symbol, args, dirfd)             \
  return scan(original_##symbol, #symbol, dirfd, path, filter, \
              [=](auto next, const char *path, auto filter) { return next args; });

// The directory's path, when relative, starts from the working directory.
#define QUOLLEX_ROAD_scan(symbol, args) QUOLLEX_ROAD_scan_dir(symbol, args, AT_FDCWD)
// Here it starts from the definition's `dirfd`, which scan() needs for judging the path, while
// `args` hands the same descriptor to the next definition.
#define QUOLLEX_ROAD_at_scan(symbol, args) QUOLLEX_ROAD_scan_dir(symbol, args, dirfd)

// The lambda has no `path` parameter, unlike those of most roads: the pattern reaches the next
// definition as the caller wrote it, and what glob_road() can change in the arguments is `flags`.
// It is also given `pglob`, the structure in which the matches are returned, and which `args`
// passes on by the same pointer.
#define QUOLLEX_ROAD_glob(symbol, args)                                \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return glob_road(original_##symbol, #symbol, path, flags, pglob,     \
                   [=](auto next, int flags) { return next args; });

// symlink, symlinkat: the link's path is mapped, and a text that leads into
// /dev/shm with it.
#define QUOLLEX_ROAD_SYMLINK(symbol, args, dirfd)                      \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return make_symlink(original_##symbol, #symbol, target, dirfd, path, \
                      [=](auto next, const char *target, const char *path) { return next args; });

// The look is at the link's path, not at its text: a link made at "/tmp/l" with the text
// "/dev/shm/x" takes the common road and keeps that text. A link "/dev/shm/l" with the text "x"
// goes to make_symlink(), which writes the text out as "/dev/shm/x", maps that, and skips the
// leading "/dev/shm/" again, so a relative text stays relative.
#define QUOLLEX_ROAD_symlink(symbol, args) QUOLLEX_ROAD_SYMLINK(symbol, args, AT_FDCWD)
// `dirfd` belongs to the link's path alone. The text is never taken from it: the kernel follows a
// relative text from the directory the link lies in. With a descriptor of /dev/shm and the path
// "l", the path is judged as "/dev/shm/l", which lies directly in /dev/shm, and so a relative text
// is mapped too.
#define QUOLLEX_ROAD_at_symlink(symbol, args) QUOLLEX_ROAD_SYMLINK(symbol, args, dirfd)

// readlink and family: the text comes back in the program's spelling, the
// texts of the kernel's own links too.
#define QUOLLEX_ROAD_READLINK(symbol, args, dirfd)                                         \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                     \
  path = opaque(path);                                                                     \
  if (__builtin_expect(next != nullptr && !worth_a_look(path) && !kernel_link(path), 1)) { \
    return next args;                                                                      \
  }                                                                                        \
  return read_link(original_##symbol, #symbol, dirfd, path, buf,                           \
                   [=](auto next, const char *path) { return next args; });

// read_link() corrects the text in the caller's `buf` and returns the smaller count. In a sandbox
// named foo, the stored text "/dev/shm/snap.foo.x" is 19 bytes; dropping the 9 of "snap.foo."
// returns 10. The buffer has no terminating null, as usual with readlink, and the bytes past the
// new count keep what was there, so the count is what marks the end.
#define QUOLLEX_ROAD_read_link(symbol, args) QUOLLEX_ROAD_READLINK(symbol, args, AT_FDCWD)
// `dirfd` serves twice: to find the link, and afterwards to tell whether the link lies directly in
// /dev/shm. The second matters for a relative text: "snap.foo.x" is shortened when it comes from a
// link there, and is left as data when the link lies anywhere else.
#define QUOLLEX_ROAD_at_read_link(symbol, args) QUOLLEX_ROAD_READLINK(symbol, args, dirfd)

// bind, connect, sendto: an AF_UNIX address. Any other goes straight on.
#define QUOLLEX_ROAD_unix_address(symbol, args)                                                  \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  addr = opaque(addr);                                                                           \
  if (__builtin_expect(next != nullptr && (addr == nullptr || addr->sa_family != AF_UNIX), 1)) { \
    return next args;                                                                            \
  }                                                                                              \
  return unix_address(original_##symbol, #symbol, addr, len,                                     \
                      [=](auto next, const sockaddr *addr, socklen_t len) { return next args; });

// sendmsg: a message addressed (msg_name) to an AF_UNIX path goes on as a
// copy of its header with the address mapped; the rest of it, data and
// control messages, is the caller's own. Any other goes straight on.
#define QUOLLEX_ROAD_unix_message(symbol, args)                                                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                             \
  msg = opaque(msg);                                                                               \
  if (__builtin_expect(                                                                            \
          next != nullptr && (msg == nullptr || msg->msg_name == nullptr ||                        \
                              msg->msg_namelen < sizeof(sa_family_t) ||                            \
                              static_cast<const sockaddr *>(msg->msg_name)->sa_family != AF_UNIX), \
          1)) {                                                                                    \
    return next args;                                                                              \
  }                                                                                                \
  return unix_address(original_##symbol, #symbol, static_cast<const sockaddr *>(msg->msg_name),    \
                      msg->msg_namelen, [=](auto next, const sockaddr *addr, socklen_t len) {      \
                        if (addr == msg->msg_name) {                                               \
                          return next args;                                                        \
                        }                                                                          \
                        msghdr mapped = *msg;                                                      \
                        mapped.msg_name = const_cast<sockaddr *>(addr);                            \
                        mapped.msg_namelen = len;                                                  \
                        return next(fd, &mapped, flags);                                           \
                      });

// Programs and libraries that live in /dev/shm (exec.h).
// execve, execv, execveat: the program's path is mapped, and a script's
// interpreter line looked at; posix_spawn the same for the child it starts.
#define QUOLLEX_ROAD_EXEC(symbol, args, spawn, dirfd, whole)           \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return exec_road<spawn>(                                             \
      original_##symbol, #symbol, dirfd, path, argv, whole,            \
      [=](auto next, const char *path, char *const *argv) { return next args; });

// The lambda takes both a path and an argv, since running a script through its interpreter changes
// the argument vector as well as the program. An environment among the arguments goes on as
// captured. The call has neither a directory descriptor nor flags, so the condition that the
// descriptor form has to test holds here by itself and is passed as true.
#define QUOLLEX_ROAD_exec(symbol, args) QUOLLEX_ROAD_EXEC(symbol, args, false, AT_FDCWD, true)
// The last argument is true just when the call asks for no more than execve does: paths from the
// working directory and no flags. Any flag, or a descriptor of another directory, makes it false,
// even if the path is absolute and the descriptor has no effect.
#define QUOLLEX_ROAD_at_exec(symbol, args) \
  QUOLLEX_ROAD_EXEC(symbol, args, false, dirfd, dirfd == AT_FDCWD && flags == 0)
// posix_spawn, posix_spawnp, execvp, execvpe: their roads (exec.h) take
// every argument, so the definition is one jump.
#define QUOLLEX_ROAD_spawn(symbol, args) return symbol##_road args;

// fexecve: no path; a script's interpreter line is looked at inside a
// sandbox.
#define QUOLLEX_ROAD_fd_exec(symbol, args)                  \
  return exec_descriptor(original_##symbol, fd, argv, envp, \
                         [=](auto next, char *const *argv) { return next args; });

// The next execve, for the forms that end in it.
#define QUOLLEX_NEXT_EXECVE(fail)                                      \
  const auto next_execve = next_definition(original_execve, "execve"); \
  if (next_execve == nullptr) {                                        \
    return fail;                                                       \
  }

// No look at `path` comes first, because a name without a '/' is searched for along PATH, and the
// look says nothing of the directories there: "tool" may be found in /dev/shm/bin. The pasted name
// picks the function, so each symbol on this road needs a <symbol>_road that takes exactly the
// arguments in `args`.
#define QUOLLEX_ROAD_exec_search(symbol, args) return symbol##_road args;
// As above, for the form that is given an environment: `args` carries it, and the function named
// after the symbol has one parameter more.
#define QUOLLEX_ROAD_exec_search_e(symbol, args) return symbol##_road args;
// The spawning form of the search. Its result is an error number, with 0 for success, rather than
// -1 with errno set, and the definition returns whatever the road function returns.
#define QUOLLEX_ROAD_spawn_search(symbol, args) return symbol##_road args;

// execl, execle, execlp: the arguments gathered into a vector on the stack,
// as the C library does, and the vector's form taken.
#define QUOLLEX_EXEC_LIST(with_env)                                                  \
  va_list ap;                                                                        \
  va_start(ap, arg);                                                                 \
  size_t argc = 1;                                                                   \
  while (va_arg(ap, const char *) != nullptr) {                                      \
    ++argc;                                                                          \
  }                                                                                  \
  va_end(ap);                                                                        \
  auto **argv = static_cast<char **>(__builtin_alloca((argc + 1) * sizeof(char *))); \
  argv[0] = const_cast<char *>(arg);                                                 \
  va_start(ap, arg);                                                                 \
  for (size_t i = 1; i <= argc; ++i) {                                               \
    argv[i] = va_arg(ap, char *);                                                    \
  }                                                                                  \
  char *const *envp = environ;                                                       \
  if (with_env) {                                                                    \
    envp = va_arg(ap, char *const *);                                                \
  }                                                                                  \
  va_end(ap);                                                                        \
  QUOLLEX_NEXT_EXECVE(-1)

// QUOLLEX_EXEC_LIST declares argv, envp and next_execve for the lines below it. For the arguments
// "ls", "-l", null it counts argc = 2, makes room for 3 pointers and copies up to and including
// the null. The call then becomes an execve, whatever the symbol: the slot is original_execve, and
// `#symbol` merely names the caller's function. `args` is not used, since a variadic list cannot
// be passed on, and the lambda spells out execve's three arguments.
#define QUOLLEX_ROAD_exec_list_env(symbol, args, with_env)  \
  QUOLLEX_EXEC_LIST(with_env)                               \
  path = opaque(path);                                      \
  if (!worth_a_look(path)) {                                \
    return next_execve(path, argv, envp);                   \
  }                                                         \
  return exec_road<false>(                                  \
      original_execve, #symbol, AT_FDCWD, path, argv, true, \
      [=](auto next, const char *program, char *const *a) { return next(program, a, envp); });

// The program gets the process's own environment: `environ` is read when the call is made, so
// changes made by setenv before it are included.
#define QUOLLEX_ROAD_exec_list(symbol, args) QUOLLEX_ROAD_exec_list_env(symbol, args, false)
// The environment follows the null that ends the list. The copying loop runs to i = argc inclusive
// and so consumes that null, which leaves the next va_arg at the environment; a loop that stopped
// one short would take the null for it.
#define QUOLLEX_ROAD_exec_list_e(symbol, args) QUOLLEX_ROAD_exec_list_env(symbol, args, true)

// search_program() is given two ways to go on: the first runs a program at a path through the next
// execve, the second hands the caller's name to the next execvp, which does its own search. execvp
// is looked up only if the second way is taken, and -1 comes back when there is none. Both lambdas
// copy the pointer argv, not the vector, which lies in this function's stack frame, so they must
// be run before the definition returns.
#define QUOLLEX_ROAD_exec_list_search(symbol, args)                                       \
  QUOLLEX_EXEC_LIST(false)                                                                \
  return search_program<false>(                                                           \
      #symbol, path, argv,                                                                \
      [=](const char *program, char *const *a) { return next_execve(program, a, envp); }, \
      [=] {                                                                               \
        const auto next_execvp = next_definition(original_execvp, "execvp");              \
        return next_execvp != nullptr ? next_execvp(path, argv) : -1;                     \
      });

// dlopen, dlmopen: a name with a '/' is a path, mapped; any other is the
// loader's search.
#define QUOLLEX_ROAD_load(symbol, args)                                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed);     \
  path = opaque(path);                                                     \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {       \
    return next args;                                                      \
  }                                                                        \
  if (next != nullptr && path[0] != '/' && strchr(path, '/') == nullptr) { \
    return next args; /* the loader's search, not a path */                \
  }                                                                        \
  return load_road(original_##symbol, #symbol, path,                       \
                   [=](auto next, const char *path) { return next args; });

// lstat and its family: a symbolic link's size is that of the text readlink
// gives back. `nofollow` says whether the call looks at a link itself.
#define QUOLLEX_ROAD_LINK_STAT(symbol, args, dirfd, nofollow)                       \
  const auto next = original_##symbol.load(std::memory_order_relaxed);              \
  path = opaque(path);                                                              \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {                \
    return next args;                                                               \
  }                                                                                 \
  const char *const callers_path = path;                                            \
  return one_path<false, true>(original_##symbol, #symbol, dirfd, path,             \
                               [=](auto next, const char *path) {                   \
                                 const auto r = next args;                          \
                                 if (r == 0 && (nofollow)) {                        \
                                   shown_link_size(dirfd, callers_path, path, buf); \
                                 }                                                  \
                                 return r;                                          \
                               });

// lstat reports the link itself, so the correction applies to every successful call;
// shown_link_size() then leaves anything but a symbolic link alone. `callers_path` is saved
// outside the lambda, whose own `path` hides the caller's: the link is read by the path handed on
// and judged by the caller's. Only the head is read, 9 + 255 + 1 = 265 bytes. For a text of 300
// bytes that loses "snap.foo.", 265 becomes 256, and the size shown is 300 - 9 = 291.
#define QUOLLEX_ROAD_link_stat(symbol, args) QUOLLEX_ROAD_LINK_STAT(symbol, args, AT_FDCWD, true)
// Without AT_SYMLINK_NOFOLLOW the call follows the link and the size is that of its target, which
// must stay as it is. The type of `buf` picks the overload: st_size is corrected in a stat
// structure, stx_size in a statx one, and there only if stx_mask says that both type and size were
// filled in.
#define QUOLLEX_ROAD_at_link_stat(symbol, args) \
  QUOLLEX_ROAD_LINK_STAT(symbol, args, dirfd, (flags & AT_SYMLINK_NOFOLLOW) != 0)

// inotify_add_watch: a watch on /dev/shm itself is noted, for its events.
#define QUOLLEX_ROAD_watch(symbol, args)                               \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  path = opaque(path);                                                 \
  if (__builtin_expect(next != nullptr && !worth_a_look(path), 1)) {   \
    return next args;                                                  \
  }                                                                    \
  return one_path<false>(original_##symbol, #symbol, AT_FDCWD, path,   \
                         [=](auto next, const char *path) {            \
                           const int wd = next args;                   \
                           note_watch(fd, wd, path);                   \
                           return wd;                                  \
                         });

// inotify_init, inotify_init1: a new descriptor has no watch of ours.
#define QUOLLEX_ROAD_inotify_new(symbol, args)                                                   \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && shm_watches_held.load(std::memory_order_relaxed) == 0, \
                       1)) {                                                                     \
    return next args;                                                                            \
  }                                                                                              \
  return new_inotify(original_##symbol, #symbol, [=](auto next) { return next args; });

// read: the events of a watch on /dev/shm itself get the view. While no
// such watch is held, a read costs one load more.
#define QUOLLEX_ROAD_read_events(symbol, args)                                                   \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                           \
  if (__builtin_expect(next != nullptr && shm_watches_held.load(std::memory_order_relaxed) == 0, \
                       1)) {                                                                     \
    return next args;                                                                            \
  }                                                                                              \
  return read_events(original_##symbol, #symbol, fd, buf, [=](auto next) { return next args; });

// getcwd and family: the working directory in the program's spelling, while
// it may lie on /dev/shm's file system.
#define QUOLLEX_ROAD_cwd(symbol, args)                                 \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  if (__builtin_expect(next != nullptr && !cwd_may_be_in_shm(), 1)) {  \
    return next args;                                                  \
  }                                                                    \
  return working_directory(original_##symbol, #symbol, buf, size,      \
                           [=](auto next) { return next args; });

// For a form that takes no buffer: null and 0 stand where the caller's buffer and size would be,
// and the string to be put in the program's spelling is the one `next` allocates. The caller frees
// that string, so it has to remain a block that free() accepts.
#define QUOLLEX_ROAD_cwd_alloc(symbol, args)                           \
  const auto next = original_##symbol.load(std::memory_order_relaxed); \
  if (__builtin_expect(next != nullptr && !cwd_may_be_in_shm(), 1)) {  \
    return next args;                                                  \
  }                                                                    \
  return working_directory(original_##symbol, #symbol, nullptr, 0,     \
                           [=](auto next) { return next args; });

// getsockname, getpeername, accept, recvfrom and family: an AF_UNIX address
// in /dev/shm comes back in the program's spelling, once the process has
// named a socket there.
#define QUOLLEX_ROAD_unix_name(symbol, args)                                                    \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                          \
  if (__builtin_expect(next != nullptr && (addr == nullptr ||                                   \
                                           !unix_names_in_shm.load(std::memory_order_relaxed)), \
                       1)) {                                                                    \
    return next args;                                                                           \
  }                                                                                             \
  return unix_name(original_##symbol, #symbol, addr, len, [=](auto next) { return next args; });

// The address is part of the message header, so the pointers come from there. The length goes by
// address because it is both input and output: the size of the caller's buffer before the call,
// the length of the address after it, and a shorter spelling needs a shorter length. The lambda
// changes no argument, since there is nothing to map until the address has arrived. The tests for
// a null msg are repeated because an unknown next definition leads here whatever msg is.
#define QUOLLEX_ROAD_unix_message_name(symbol, args)                                            \
  const auto next = original_##symbol.load(std::memory_order_relaxed);                          \
  if (__builtin_expect(next != nullptr && (msg == nullptr || msg->msg_name == nullptr ||        \
                                           !unix_names_in_shm.load(std::memory_order_relaxed)), \
                       1)) {                                                                    \
    return next args;                                                                           \
  }                                                                                             \
  return unix_name(original_##symbol, #symbol,                                                  \
                   msg != nullptr ? static_cast<sockaddr *>(msg->msg_name) : nullptr,           \
                   msg != nullptr ? &msg->msg_namelen : nullptr,                                \
                   [=](auto next) { return next args; });
