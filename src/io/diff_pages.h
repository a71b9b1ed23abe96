// The cursor of one file that a comparison reads here and there (diff's
// cursors ask it before each read): the pages of records it will need soon,
// windows along runs of consecutive pages, no advice for pages already in
// the page cache; and the hand-back of the pages behind the chunks (its
// constants are the plan's: page_plan.h).
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace merkfix {

// The read pattern of one file, and the advice it takes. The mappings are
// advised for random access (adviseRandom, once for the comparison: the
// kernel then reads no more than a faulting page), so every read-ahead is
// asked for here: the pages of records the descent
// will need (soon), and windows along runs of consecutive pages (note).
class DiffPages {
 public:
  explicit DiffPages(Bytes view);

  // Bytes [begin, end) are about to be read nearly whole: returns whether
  // they are all in the page cache. When they are, no advice is asked for
  // them, and with `mapNow` their pages are mapped at once instead of
  // faulting in (for a file whose faults map their page alone: the plan's
  // diffReads).
  bool takeResident(size_t begin, size_t end, bool mapNow);

  // While quiet, reads are not followed (note does nothing): for a cursor
  // whose records are all mapped already.
  void quiet(bool on) { quiet_ = on; }
  bool quiet() const { return quiet_; }

  // A read at offset `at` is about to be made.
  void note(size_t at) {
    if (!quiet_) follow(at);
  }

  // Bytes [begin, end) will be read soon: asks for them now unless they lie
  // near the reads of late. Advice only; nothing is read here.
  void soon(size_t begin, size_t end);

 private:
  void follow(size_t at);

  static constexpr size_t kNone = ~size_t{0} / 2;
  Bytes view_;
  size_t page_;
  size_t last_ = kNone;
  size_t run_ = 0;
  size_t readyFrom_ = 0, readyTo_ = 0;
  size_t window_;
  size_t mappedFrom_ = 0, mappedTo_ = 0;  // pages found resident by takeResident
  bool quiet_ = false;
};

// The pages of a file that a comparison's chunks have read and will read no
// more, taken out of the process's page tables (their data stays in the page
// cache) in stretches of pages::kDiffHandBackBytes, as the run learns how far
// the chunks handed out reach: few calls, each of which flushes the other
// processors' TLBs, and the process does not unmap them all at its end, on
// one thread.
class DiffHandBack {
 public:
  explicit DiffHandBack(Bytes view) : view_(view) {}

  // No page wholly below byte `at` is read again.
  void doneBelow(size_t at);

 private:
  Bytes view_;
  size_t returned_ = 0;  // bytes below this are handed back
};

}  // namespace merkfix
