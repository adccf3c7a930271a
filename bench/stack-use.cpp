// stack-use: the stack one road of bench/roads.h uses, measured by painting.
// The road's call runs on a thread whose stack (256 KiB of its own) is filled
// with a pattern; the deepest byte it changed tells how much it used. An
// empty thread's use (what the C library keeps at the top of a thread's stack,
// the start routine) is taken off.
//
//   stack-use ROAD
//
// prints "ROAD BYTES". The road's environment is entered and its call made
// once on the main thread before: next definitions looked up, settings read,
// lazy bindings resolved. QUOLLEX_SHM_KEEP and LC_ALL are kept from the
// process's environment; the program sets its locale from it.

#include <clocale>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>

#include "roads.h"

namespace {

constexpr size_t painted_size = size_t{256} * 1024;
constexpr unsigned char paint = 0xa5;

void *run_call(void *arg) {
  const auto *r = static_cast<const quollex::bench::road *>(arg);
  if (r != nullptr) {
    r->call();
  }
  return nullptr;
}

// Bytes of a painted stack that a thread running the road (none: nothing)
// changed, or 0.
size_t painted_use(const quollex::bench::road *r) {
  void *base =
      mmap(nullptr, painted_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    return 0;
  }
  memset(base, paint, painted_size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, base, painted_size);
  pthread_t thread;
  size_t used = 0;
  if (pthread_create(&thread, &attr, run_call, const_cast<quollex::bench::road *>(r)) == 0) {
    pthread_join(thread, nullptr);
    const auto *bytes = static_cast<const unsigned char *>(base);
    size_t untouched = 0;
    while (untouched < painted_size && bytes[untouched] == paint) {
      ++untouched;
    }
    used = painted_size - untouched;
  }
  pthread_attr_destroy(&attr);
  munmap(base, painted_size);
  return used;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace quollex::bench;
  if (argc == 1) {
    for (const road &r : roads) {
      printf("%s\n", r.name);
    }
    return 0;
  }
  const road *r = argc == 2 ? find_road(argv[1]) : nullptr;
  if (r == nullptr) {
    fprintf(stderr, "usage: stack-use [ROAD]\n");
    return 2;
  }
  if (!enter_road(*r)) {
    return 1;
  }
  setlocale(LC_ALL, "");
  // A first thread of each kind, so that what only the first one does is
  // not counted.
  painted_use(r);
  painted_use(nullptr);
  const size_t with = painted_use(r);
  const size_t without = painted_use(nullptr);
  if (!r->expected(r->call())) {
    fprintf(stderr, "%s: the call failed after the measurement\n", r->name);
    return 1;
  }
  printf("%s %zu\n", r->name, with > without ? with - without : 0);
  return 0;
}
