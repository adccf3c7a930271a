// road-instructions: makes one road's call COUNT times with callgrind's
// collection switched on around the loop alone, so that the profile's total
// is the instructions of COUNT calls (and of the loop around them, a few
// instructions a call, the same whatever stands behind the call).
//
//   valgrind --tool=callgrind --collect-atstart=no road-instructions ROAD COUNT
//
// The road's environment is entered and its call made twice before the loop:
// next definitions looked up, the files and shared-memory libraries'
// settings read, the C library's lazy bindings resolved; none of that is in
// the count. Without a road: the list of roads.

#include <cstdio>
#include <cstdlib>

#include <valgrind/callgrind.h>

#include "roads.h"

int main(int argc, char **argv) {
  using namespace quollex::bench;
  if (argc == 1) {
    for (const road &r : roads) {
      printf("%s\n", r.name);
    }
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: road-instructions [ROAD COUNT]\n");
    return 2;
  }
  const road *r = find_road(argv[1]);
  const long count = strtol(argv[2], nullptr, 10);
  if (r == nullptr || count <= 0) {
    fprintf(stderr, "road-instructions: no road %s, or no count\n", argv[1]);
    return 2;
  }
  if (!enter_road(*r) || !r->expected(r->call())) {
    return 1;
  }
  long (*const call)() = r->call;
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < count; ++i) {
    call();
  }
  CALLGRIND_TOGGLE_COLLECT;
  return 0;
}
