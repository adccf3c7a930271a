// The file client's call table: each call of the files library's table that
// the file client makes, with what it does to the file it names. files_test
// runs every one with every spelling of a path; files_surface_test counts
// them among the cases that make the library's calls.
#pragma once

namespace quollex::test::files::file_client {

enum class kind {
  creates_file,  // makes the file PATH(x)
  creates_dir,   // makes the directory PATH(x)
  uses_file,     // needs the file x, leaves it
  removes_file,  // removes the file x
  removes_dir,   // removes the directory x
  moves,         // PATH(x) PATH(y): x becomes y
  links,         // PATH(x) PATH(y): y is a second name of x
  fills_file,    // PATH(x-XXXXXX): makes a file, fills in the template
  fills_dir,     // the same for a directory
};

struct call {
  const char *op;      // the file client's operation
  const char *symbol;  // the entry point it calls, as the recorder names it
  kind what;
};

inline const call calls[] = {
    {"open-create", "open", kind::creates_file},
    {"open64-create", "open64", kind::creates_file},
    {"openat-create", "openat", kind::creates_file},
    {"openat64-create", "openat64", kind::creates_file},
    {"creat", "creat", kind::creates_file},
    {"creat64", "creat64", kind::creates_file},
    {"fopen", "fopen", kind::creates_file},
    {"fopen64", "fopen64", kind::creates_file},
    {"freopen", "freopen", kind::creates_file},
    {"freopen64", "freopen64", kind::creates_file},
    {"mkdir", "mkdir", kind::creates_dir},
    {"mkdirat", "mkdirat", kind::creates_dir},
    {"open", "open", kind::uses_file},
    {"__open_2", "__open_2", kind::uses_file},
    {"__open64_2", "__open64_2", kind::uses_file},
    {"__openat_2", "__openat_2", kind::uses_file},
    {"__openat64_2", "__openat64_2", kind::uses_file},
    {"stat", "stat", kind::uses_file},
    {"stat64", "stat64", kind::uses_file},
    {"lstat", "lstat", kind::uses_file},
    {"lstat64", "lstat64", kind::uses_file},
    {"fstatat", "fstatat", kind::uses_file},
    {"fstatat64", "fstatat64", kind::uses_file},
    {"__xstat", "__xstat", kind::uses_file},
    {"__xstat64", "__xstat64", kind::uses_file},
    {"__lxstat", "__lxstat", kind::uses_file},
    {"__lxstat64", "__lxstat64", kind::uses_file},
    {"__fxstatat", "__fxstatat", kind::uses_file},
    {"__fxstatat64", "__fxstatat64", kind::uses_file},
    {"statx", "statx", kind::uses_file},
    {"access", "access", kind::uses_file},
    {"faccessat", "faccessat", kind::uses_file},
    {"truncate", "truncate", kind::uses_file},
    {"truncate64", "truncate64", kind::uses_file},
    {"chmod", "chmod", kind::uses_file},
    {"fchmodat", "fchmodat", kind::uses_file},
    {"chown", "chown", kind::uses_file},
    {"lchown", "lchown", kind::uses_file},
    {"fchownat", "fchownat", kind::uses_file},
    {"unlink", "unlink", kind::removes_file},
    {"unlinkat", "unlinkat", kind::removes_file},
    {"remove", "remove", kind::removes_file},
    {"rmdir", "rmdir", kind::removes_dir},
    {"unlinkat-dir", "unlinkat", kind::removes_dir},
    {"rename", "rename", kind::moves},
    {"renameat", "renameat", kind::moves},
    {"renameat2", "renameat2", kind::moves},
    {"link", "link", kind::links},
    {"linkat", "linkat", kind::links},
    {"mkstemp", "mkstemp", kind::fills_file},
    {"mkstemp64", "mkstemp64", kind::fills_file},
    {"mkostemp", "mkostemp", kind::fills_file},
    {"mkostemp64", "mkostemp64", kind::fills_file},
    {"mkstemps", "mkstemps", kind::fills_file},
    {"mkstemps64", "mkstemps64", kind::fills_file},
    {"mkostemps", "mkostemps", kind::fills_file},
    {"mkostemps64", "mkostemps64", kind::fills_file},
    {"mkdtemp", "mkdtemp", kind::fills_dir},
};

}  // namespace quollex::test::files::file_client
