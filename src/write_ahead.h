// Readies the pages of a fresh output mapping ahead of a sequential writer, a
// batch at a time.
#pragma once

#include <cstddef>

#include "mapped.h"

namespace merkfix {

// A writer that fills a mapped output from front to back asks for each
// stretch before writing it. Fresh pages are then mapped a batch per system
// call rather than one page fault each, and the batch is small enough to be
// still in cache when the writer reaches it. Advisory only: a page the system
// did not ready is faulted in on first write, as without it.
class WriteAhead {
 public:
  // The writer starts at byte `from` of view.
  WriteAhead(MutableBytes view, size_t from) : view_(view), ready_(from) {}

  // Readies at least bytes [.., end) of the view.
  void reach(size_t end) {
    if (end > ready_) advance(end);
  }

 private:
  void advance(size_t end);

  MutableBytes view_;
  size_t ready_;  // bytes below this are ready or were asked for
};

}  // namespace merkfix
