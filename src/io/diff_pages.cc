// DiffPages: the read-ahead that a comparison cursor's reads ask for.
#include "io/diff_pages.h"

#include <algorithm>

#include "io/page_plan.h"
#include "io/pages_ahead.h"

namespace merkfix {

namespace {
// Turns a cursor's read offsets into page numbers and asks for read-ahead only where neither the
// resident range nor the last window covers them. Both ranges are half-open and share `last_` with
// the run detection. DiffHandBack separately unmaps pages as the finished offset advances.
constexpr size_t kNearPages = pages::kDiffNearPages;
constexpr size_t kRunPages = pages::kDiffRunPages;
constexpr size_t kFirstWindow = pages::kDiffFirstWindow;
constexpr size_t kLastWindow = pages::kDiffLastWindow;
constexpr size_t kHandBackBytes = pages::kDiffHandBackBytes;
}  // namespace

DiffPages::DiffPages(Bytes view)
    : view_(view), page_(pageSize()), window_(std::max(kFirstWindow, page_)) {}

bool DiffPages::takeResident(size_t begin, size_t end, bool mapNow) {
  end = std::min(end, view_.size());
  if (begin >= end) return true;
  if (!pagesResident(view_, begin, end)) return false;
  if (mapNow) mapPagesNow(view_, begin, end);
  // Rounded outward: with 4096-byte pages, bytes [5000, 9000) give pages [1, 3).
  const size_t from = begin / page_, to = (end + page_ - 1) / page_;
  if (mappedFrom_ >= mappedTo_) {
    mappedFrom_ = from;
    // One range is kept, so a stretch that neither overlaps nor touches it is not recorded: [10,
    // 20) grows with [20, 25) but stays as it is after [30, 35).
    mappedTo_ = to;
  } else if (from <= mappedTo_ && to >= mappedFrom_) {
    mappedFrom_ = std::min(mappedFrom_, from);
    mappedTo_ = std::max(mappedTo_, to);
  }
  return true;
}

void DiffHandBack::doneBelow(size_t at) {
  at = std::min(at, view_.size());
  // Also ignores an offset that moves backwards.
  if (at < returned_ + kHandBackBytes) return;
  unmapPages(view_, returned_, at);
  // unmapPages keeps the page that holds byte `at`: it is handed back with
  // the next stretch.
  returned_ = at / pageSize() * pageSize();
}

void DiffPages::follow(size_t at) {
  const size_t page = at / page_;
  if (page >= mappedFrom_ && page < mappedTo_) {
    last_ = page;
    return;
  }
  if (page >= readyFrom_ && page < readyTo_) {
    last_ = page;
    return;
  }
  // A repeated read of one page keeps the run; a jump resets it.
  run_ = page == last_ + 1 ? run_ + 1 : page == last_ ? run_ : 0;
  last_ = page;
  if (run_ < kRunPages) {
    window_ = std::max(kFirstWindow, page_);
    return;
  }
  readSoon(view_, page * page_, page * page_ + window_);
  readyFrom_ = page;
  // Reads inside the window return early, so the next, doubled window is asked for at its end,
  // provided `last_` is the page just before.
  readyTo_ = page + window_ / page_;
  window_ = std::min(window_ * 2, std::max(kLastWindow, page_));
}

void DiffPages::soon(size_t begin, size_t end) {
  const size_t page = begin / page_;
  if (page >= mappedFrom_ && page < mappedTo_) return;
  if (page >= readyFrom_ && page < readyTo_) return;
  // Added on both sides, since subtracting could wrap below zero.
  if (last_ != kNone && page + kNearPages >= last_ && page <= last_ + kNearPages) return;
  readSoon(view_, begin, std::min(end, begin + kLastWindow));
}

}  // namespace merkfix
