// The cursor through which a thread that reads or writes a mapping from
// front to back asks for each stretch, and the page calls on mapped views:
// which of them a run makes on which file is its plan's (page_plan.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "io/page_plan.h"

namespace merkfix {

// The system's page size in bytes: every page computation takes it from
// here, since it differs between systems (4 KiB, 16 KiB, 64 KiB).
size_t pageSize();

// A thread that moves through a mapping from front to back asks for each
// stretch before using it; what is done with the pages is its Use, which
// the run's plan chooses (page_plan.h). Advisory only: a page the system did
// not ready is faulted in on first use, as without it.
class PagesAhead {
 public:
  // What is done with the pages (page_plan.h).
  using Use = PageUse;

  // The thread starts at byte `from` of view. Nothing past the view's end is
  // readied, except the rest of the page that holds its last byte.
  // Requires: view starts where a mapping starts (a page boundary) and lies
  // inside that mapping: the view of a mapped file, or a front part of it.
  PagesAhead(Bytes view, size_t from, Use use) : view_(view), ready_(from), use_(use) {}

  // Readies at least bytes [.., end): for a thread that moves strictly in order.
  void reach(size_t end) {
    if (end > ready_) advance(end);
  }

  // Bytes [begin, end) are about to be read by a thread that mostly, but not
  // always, moves in order (the kv entries of consecutive leaves). Pages are
  // readied only while it stays near the front; a jump ahead moves the front
  // there without readying anything, and the front never moves back, so in
  // any order of use no page is readied twice.
  void follow(size_t begin, size_t end);

 private:
  void advance(size_t end);

  Bytes view_;
  size_t ready_;  // the front: bytes below it are ready or were passed over
  Use use_;
};

// The whole pages inside bytes [begin, end) of a mapped view, as [first,
// last) (empty when first >= last): advice that drops or unmaps pages leaves
// out the partial pages at either end, which may still be in use.
struct PageRange {
  size_t first, last;
};
PageRange wholePages(Bytes view, size_t begin, size_t end);

// Asks the system to start reading bytes [begin, end) of a mapped view from
// the disk, without waiting: for a thread that will use them soon but not
// in the order PagesAhead follows. Advisory only.
void readSoon(Bytes view, size_t begin, size_t end);

// Whether every page of bytes [begin, end) of a mapped view is in the page
// cache now (false when the system does not say). A hint: it may change at
// once.
bool pagesResident(Bytes view, size_t begin, size_t end);

// Maps the pages of bytes [begin, end) of a mapped view into this process's
// page tables at once, one system call instead of a fault per page (reading
// and waiting for what is not in the page cache). Advisory only: a page left
// unmapped is faulted in on first use.
void mapPagesNow(Bytes view, size_t begin, size_t end);

// Whether a page fault on the mapped file view maps the faulting page alone,
// with none of the pages around it that the page cache holds: when the first
// page of view was not mapped yet, the first 17 pages are in the page cache,
// and reading its first byte left the next 16 unmapped. The system leaves
// out of the mapping around a fault every page that carries its readahead
// mark, which it shares with the mark of reclaim: the pages of a memory file
// system without swap keep it once reclaim has tried them, so on a machine
// short of memory most pages of files a few minutes old have it, and each
// fault maps one page. False wherever it cannot tell (a file not in the page
// cache yet, a view of a few pages, no /proc/self/pagemap). Reads the first
// byte of view: once a file is mapped and before any of its pages is read.
// Requires: view is a fresh shared mapping of a file, from its start.
bool faultsMapPageAlone(Bytes view);

// Tells the system that a mapped view is read at random places: a page
// fault reads that page alone, with no read-around, so that a reader that
// takes a record here and there reads no more than it asks for, and asks
// for anything further (readSoon) itself. Advisory only.
// Requires: view starts where a mapping starts.
void adviseRandom(Bytes view);

// Takes the whole pages of bytes [begin, end) of a mapped view out of this
// process's page tables; their data stays in the page cache, and a later
// read maps them again. A page cache full of pages that a process maps costs
// far more to reclaim (each page unmapped, every processor's TLB flushed)
// than one of pages it does not. Advisory only.
// Requires: view is a shared mapping of a file; other memory would lose its
// data.
void unmapPages(Bytes view, size_t begin, size_t end);

}  // namespace merkfix
