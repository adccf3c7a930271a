// Every call of the files library's table as a program binds it: the
// address of each, taken after the C library's headers, built once plainly,
// once with -D_FILE_OFFSET_BITS=64 and once with that and -D_TIME_BITS=64.
// The headers turn a name into the entry point of those macros where the
// machine has one (open into open64, sendmsg into __sendmsg64 on armhf),
// so the object's undefined symbols are the entry points such a program
// reaches; check-redirections.sh wants each exported by the library. Never
// linked or run: the object alone is looked at.
#undef _FORTIFY_SOURCE

#include "files/declarations.h"

// readdir_r and readdir64_r are deprecated, and still called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define QUOLLEX_CALL(symbol, ...) reinterpret_cast<void (*)()>(&::symbol),
extern "C" __attribute__((used)) void (*const quollex_bound_calls[])() = {
#include "files/calls.def"
};
#undef QUOLLEX_CALL
#pragma GCC diagnostic pop
