// A scratch fourth library: mq_unlink, passed on unchanged.
#include <mqueue.h>

#include "quollex-preload.h"

namespace {

#define QUOLLEX_CALL(symbol, road, params, args) \
  std::atomic<QUOLLEX_CALL_TYPE(symbol)> original_##symbol{nullptr};
#include "calls.def"
#undef QUOLLEX_CALL

}  // namespace

extern "C" QUOLLEX_EXPORT int mq_unlink(const char *name) {
  const auto next = next_definition(original_mq_unlink, "mq_unlink");
  if (next == nullptr) {
    return -1;
  }
  return next(name);
}
