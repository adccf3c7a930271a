// The C library's declarations of every call in calls.def, and of the entry
// points its headers leave out (entry-points.h). The library includes them
// for its definitions; a program built with other macros
// (-D_FILE_OFFSET_BITS=64, -D_TIME_BITS=64) includes the same headers, and
// the redirections they make are what it binds (tests/files/redirections.cpp).
#pragma once

#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "entry-points.h"
