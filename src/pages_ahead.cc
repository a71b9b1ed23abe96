// PagesAhead: MADV_POPULATE_READ or _WRITE over the next batch of a mapping.
#include "pages_ahead.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace merkfix {

namespace {
// Large enough that the system call costs little per page, small enough that
// the pages are still in cache when the thread reaches them.
constexpr size_t kBatch = size_t{256} << 10;
}  // namespace

void PagesAhead::follow(size_t begin, size_t end) {
  if (begin > ready_ + kBatch) {
    ready_ = end;  // a jump ahead: the new front, readied from the next use on
    return;
  }
  reach(end);  // nothing for a stretch behind the front
}

void PagesAhead::advance(size_t end) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t stop = std::min(view_.size(), std::max(end, ready_ + kBatch));
  // A mapping starts on a page boundary and covers its last partial page.
  const size_t first = ready_ / page * page;
  const size_t last = (stop + page - 1) / page * page;
  ready_ = stop;
  if (first >= last) return;
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  // A failure (an older kernel, or a page that cannot be backed) leaves the
  // pages to be faulted in on first use; for outputs a full file system was
  // already ruled out when they were sized.
  (void)madvise(const_cast<uint8_t*>(view_.data()) + first, last - first,
                use_ == Use::kRead ? MADV_POPULATE_READ : MADV_POPULATE_WRITE);
#endif
}

}  // namespace merkfix
