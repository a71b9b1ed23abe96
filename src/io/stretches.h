// The bound on the system calls that a signal has to wait for: a call that
// readies, hands back, writes back or unmaps pages is not interrupted by a
// caught signal, whose handler runs only once the call returns. Every such
// call of this folder covers at most kCallStretch bytes, so that the run
// answers a signal within about one stretch's work, whatever the file's size
// (bench/signal_bench.sh).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "io/page_plan.h"

namespace merkfix {

using pages::kCallStretch;

// Calls call(offset, length) on [begin, end) in order, a stretch of at most
// kCallStretch bytes at a time, until one returns false. Returns whether
// every call returned true.
template <typename Call>
bool inStretches(uint64_t begin, uint64_t end, Call call) {
  for (uint64_t at = begin; at < end; at += kCallStretch) {
    if (!call(at, std::min(kCallStretch, end - at))) return false;
  }
  return true;
}

// madvise(start, length, advice) a stretch at a time. Returns whether every
// call succeeded.
// Requires: start is on a page boundary.
inline bool adviseInStretches(const void* start, uint64_t length, int advice) {
  uint8_t* const base = static_cast<uint8_t*>(const_cast<void*>(start));
  return inStretches(0, length, [&](uint64_t at, uint64_t n) {
    return ::madvise(base + at, static_cast<size_t>(n), advice) == 0;
  });
}

}  // namespace merkfix
