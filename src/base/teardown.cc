// The registered teardown of a run.
#include "base/teardown.h"

#include <atomic>

namespace merkfix {

namespace {

std::atomic<Teardown> registered{nullptr};
static_assert(std::atomic<Teardown>::is_always_lock_free, "a signal handler reads it");

}  // namespace

void setTeardown(Teardown t) { registered.store(t, std::memory_order_release); }

void tearDown(bool inHandler) {
  if (Teardown t = registered.load(std::memory_order_acquire)) t(inHandler);
}

}  // namespace merkfix
