// takeHeapInLargeSteps: the C library's settings of its heap.
#include "io/heap_steps.h"

#include <cstdlib>  // the C library's own macros, __GLIBC__ among them

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace merkfix {

void takeHeapInLargeSteps() {
#if defined(__GLIBC__)
  // One heap for every thread: a thread's own heap grows a few pages at a
  // time, each time a change of the mappings, while the first one grows by
  // the pad; its few allocations a chunk make no queue at its lock.
  (void)mallopt(M_ARENA_MAX, 1);
  (void)mallopt(M_TOP_PAD, 64 << 20);
  // Freed memory stays for the next allocations instead of going back.
  (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // No block of the run's sizes (texts of lines of 144 KiB) mapped alone.
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

}  // namespace merkfix
