/*
 * Wraps the C library's __libc_ entry points, so that malloc, calloc, realloc and memalign pass
 * their results through counted(), while free() keeps its own tally. The wrappers share one flag
 * and three atomic totals, which start_heap_count() zeroes and stop_heap_count() returns. A
 * realloc that succeeds adds an allocation of the full new size and no free, so the two counts
 * need not balance.
 */
#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> frees{0};
std::atomic<size_t> bytes{0};

void *counted(void *p, size_t size) {
  if (counting.load(std::memory_order_relaxed) && p != nullptr) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
  }
  return p;
}

}  // namespace

namespace quollex::test {

void start_heap_count() {
  allocations = 0;
  frees = 0;
  bytes = 0;
  // Raised last, so that the zeroing above cannot wipe out anything counted in this run.
  counting = true;
}

heap_counts stop_heap_count() {
  counting = false;
  return {allocations.load(), frees.load(), bytes.load()};
}

}  // namespace quollex::test

extern "C" {

void *malloc(size_t size) { return counted(__libc_malloc(size), size); }

void *calloc(size_t nmemb, size_t size) {
  // The product may wrap, but __libc_calloc then returns null and counted() ignores the size.
  return counted(__libc_calloc(nmemb, size), nmemb * size);
}

void *realloc(void *ptr, size_t size) { return counted(__libc_realloc(ptr, size), size); }

void *memalign(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size), size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **ptr, size_t alignment, size_t size) {
  void *p = memalign(alignment, size);
  if (p == nullptr) {
    return ENOMEM;
  }
  *ptr = p;
  return 0;
}

void free(void *ptr) {
  if (counting.load(std::memory_order_relaxed) && ptr != nullptr) {
    frees.fetch_add(1, std::memory_order_relaxed);
  }
  __libc_free(ptr);
}

}  // extern "C"
