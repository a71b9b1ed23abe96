// The cursor of one file that a comparison reads here and there (diff's
// cursors ask it before each read): the pages of records it will need soon,
// windows along runs of consecutive pages, and pages already in the page
// cache mapped at once (its constants are the plan's: page_plan.h).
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

  // Bytes [begin, end) are about to be read nearly whole: when they are all
  // in the page cache, their pages are mapped now, at once, instead of
  // faulting in one by one; no advice is then asked for them. Returns
  // whether they were.
  bool mapResident(size_t begin, size_t end);

  // Takes the pages that mapResident mapped out of this process's page
  // tables again (their data stays in the page cache): each thread releases
  // what it mapped, instead of the process all at once at its end.
  void unmapMapped();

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
  size_t mappedFrom_ = 0, mappedTo_ = 0;  // pages mapped by mapResident
  bool quiet_ = false;
};

}  // namespace merkfix
