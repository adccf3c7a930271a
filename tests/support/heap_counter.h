// A count of the heap's use: a program linked with heap_counter.cpp has its
// own malloc family in front of the C library's for the whole process, the
// C library's internal calls included, and counts what is allocated and
// freed while it asks.
#pragma once

#include <cstddef>

namespace quollex::test {

struct heap_counts {
  long allocations = 0;
  long frees = 0;
  size_t bytes = 0;  // asked for, over all allocations
};

void start_heap_count();
heap_counts stop_heap_count();

// The allocations and frees made while f runs, by any thread.
template <typename F>
heap_counts count_during(F &&f) {
  start_heap_count();
  f();
  return stop_heap_count();
}

}  // namespace quollex::test
