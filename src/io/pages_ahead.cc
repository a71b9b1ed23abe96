// PagesAhead and the page calls on mapped views: MADV_WILLNEED ahead of
// readers, MADV_POPULATE_READ or _WRITE over the next batch, hand-backs, and
// the probe of how a file's faults map its pages.
#include "io/pages_ahead.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "io/page_plan.h"
#include "io/stretches.h"

namespace merkfix {

namespace {
constexpr size_t kBatch = pages::kReadyBatch;

// The pages after the first that faultsMapPageAlone looks at: more than any
// system maps around a fault by default (16 pages of 4 KiB).
constexpr size_t kProbePages = 16;
}  // namespace

bool faultsMapPageAlone(Bytes view) {
  const size_t page = pageSize();
  if (view.size() < (kProbePages + 1) * page) return false;
  // Cold pages would be read from the disk around the fault, and those not
  // yet there when the fault maps its neighbours would look left out.
  if (!pagesResident(view, 0, (kProbePages + 1) * page)) return false;
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One entry of 8 bytes per page of the address space; bit 63 says whether
  // the page is mapped.
  uint64_t entries[kProbePages + 1];
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(view.data()) / page * 8);
  bool alone = false;
  if (::pread(fd, entries, 8, at) == 8 && (entries[0] >> 63) == 0) {
    (void)*static_cast<const volatile uint8_t*>(view.data());
    if (::pread(fd, entries, sizeof entries, at) == static_cast<ssize_t>(sizeof entries) &&
        (entries[0] >> 63) != 0) {
      alone = true;
      for (size_t i = 1; i <= kProbePages; ++i) alone = alone && (entries[i] >> 63) == 0;
    }
  }
  ::close(fd);
  return alone;
}

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void PagesAhead::follow(size_t begin, size_t end) {
  if (begin > ready_ + kBatch) {
    ready_ = end;  // a jump ahead: the new front, readied from the next use on
    return;
  }
  reach(end);  // nothing for a stretch behind the front
}

void PagesAhead::advance(size_t end) {
  const size_t page = pageSize();
  const size_t stop = std::min(view_.size(), std::max(end, ready_ + kBatch));
  // A mapping starts on a page boundary and covers its last partial page.
  const size_t first = ready_ / page * page;
  const size_t last = (stop + page - 1) / page * page;
  ready_ = stop;
  // No reader asks the disk ahead of it: the readahead of its faults, or of
  // its readying's, reads in large folios as far ahead as the system's
  // window for the device; asking ahead as well (4 MiB ahead, a MiB at a
  // time) gained nothing in memory and cost up to a third more time on the
  // disk (refill_bench's cases on the disk), and an input read once a sixth
  // more system time (bench-scale).
  if (first >= last || use_ == Use::kByFaults) return;
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  // A failure (an older kernel, or a page that cannot be backed) leaves the
  // pages to be faulted in on first use; for outputs a full file system was
  // already ruled out when they were sized.
  (void)adviseInStretches(const_cast<uint8_t*>(view_.data()) + first, last - first,
                          use_ == Use::kWrite ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
#endif
}

PageRange wholePages(Bytes view, size_t begin, size_t end) {
  const size_t page = pageSize();
  return PageRange{(begin + page - 1) / page * page, std::min(end, view.size()) / page * page};
}

void readSoon(Bytes view, size_t begin, size_t end) {
  const size_t page = pageSize();
  const size_t first = begin / page * page;
  const size_t last = (std::min(end, view.size()) + page - 1) / page * page;
  if (first >= last) return;
  (void)adviseInStretches(const_cast<uint8_t*>(view.data()) + first, last - first, MADV_WILLNEED);
}

bool pagesResident(Bytes view, size_t begin, size_t end) {
  const size_t page = pageSize();
  const size_t first = begin / page * page;
  const size_t last = (std::min(end, view.size()) + page - 1) / page * page;
  if (first >= last) return true;
  // A few pages at a time: the vector of one byte per page stays small.
  unsigned char in[64];
  for (size_t at = first; at < last;) {
    const size_t n = std::min(last - at, sizeof in * page);
    if (mincore(const_cast<uint8_t*>(view.data()) + at, n, in) != 0) return false;
    for (size_t i = 0; i < (n + page - 1) / page; ++i) {
      if ((in[i] & 1) == 0) return false;
    }
    at += n;
  }
  return true;
}

void mapPagesNow(Bytes view, size_t begin, size_t end) {
  const size_t page = pageSize();
  const size_t first = begin / page * page;
  const size_t last = (std::min(end, view.size()) + page - 1) / page * page;
  if (first >= last) return;
#ifdef MADV_POPULATE_READ
  (void)adviseInStretches(const_cast<uint8_t*>(view.data()) + first, last - first,
                          MADV_POPULATE_READ);
#endif
}

void adviseRandom(Bytes view) {
  // A view that does not start on a page (not a mapping) is refused by the
  // system; the advice is then simply not taken.
  if (view.empty()) return;
  (void)madvise(const_cast<uint8_t*>(view.data()), view.size(), MADV_RANDOM);
}

void unmapPages(Bytes view, size_t begin, size_t end) {
  const PageRange r = wholePages(view, begin, end);
  if (r.first >= r.last) return;
  (void)adviseInStretches(const_cast<uint8_t*>(view.data()) + r.first, r.last - r.first,
                          MADV_DONTNEED);
}

}  // namespace merkfix
