// WriteAhead: MADV_POPULATE_WRITE over the next batch of an output mapping.
#include "write_ahead.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace merkfix {

namespace {
// Large enough that the system call costs little per page, small enough that
// the zeroed pages are still in cache when the writer reaches them.
constexpr size_t kBatch = size_t{256} << 10;
}  // namespace

void WriteAhead::advance(size_t end) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t stop = std::min(view_.size(), std::max(end, ready_ + kBatch));
  // The mapping starts on a page boundary and covers the last partial page.
  const size_t first = ready_ / page * page;
  const size_t last = (stop + page - 1) / page * page;
  ready_ = stop;
#ifdef MADV_POPULATE_WRITE
  // A failure (an older kernel, or a page that cannot be backed) leaves the
  // pages to be faulted in on first write, where a full file system was
  // already ruled out when the output was sized.
  (void)madvise(view_.data() + first, last - first, MADV_POPULATE_WRITE);
#else
  (void)first;
  (void)last;
#endif
}

}  // namespace merkfix
