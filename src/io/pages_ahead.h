// Readies the pages of a mapping a batch at a time, just ahead of a thread
// that reads or writes it from front to back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace merkfix {

// The system's page size in bytes: every page computation takes it from
// here, since it differs between systems (4 KiB, 16 KiB, 64 KiB).
size_t pageSize();

// The registry of mappings whose faults map their page alone, that
// PagesAhead consults for kReadByFaults (filled by probeLoneFaults, below):
// forgetLoneFaults forgets the mapping that starts at start (nothing when it
// is not noted), before it is unmapped. Safe on any thread.
void forgetLoneFaults(const void* start);
bool faultsMapPageAlone(const void* start);

// A thread that moves through a mapping from front to back asks for each
// stretch before using it. The pages are then mapped a batch per system call
// instead of one page fault each (or one per small group, for reads): far
// less kernel time on large files, and the batch is small enough to be still
// in cache when the thread reaches it. Advisory only: a page the system did
// not ready is faulted in on first use, as without it.
class PagesAhead {
 public:
  // kReadOnce: read, and the pages the thread has passed are handed back to
  // the system, so that an input larger than memory does not push out of the
  // page cache what is still to be used (the outputs the next phase reads);
  // the disk is not asked ahead, the faults of the readying read ahead.
  // kReadByFaults: read, the disk asked ahead as for kRead, but the pages
  // left to the thread's own page faults, each of which maps the pages of
  // the page cache around it at once: for a reader that only reads, that
  // costs less system time than readying them (verify of 10 M leaves on two
  // processors of a Zen 3 virtual machine: 0.19 s against 0.24 s). On a
  // mapping whose faults map their own page alone (see probeLoneFaults) the
  // pages are readied as for kRead instead: each fault is then a trap for
  // one page, which costs about twice as much as readying it.
  enum class Use { kRead, kReadOnce, kWrite, kReadByFaults };

  // The thread starts at byte `from` of view. Nothing past the view's end is
  // readied, except the rest of the page that holds its last byte.
  // Requires: view starts where a mapping starts (a page boundary) and lies
  // inside that mapping: the view of a mapped file, or a front part of it.
  PagesAhead(Bytes view, size_t from, Use use)
      : view_(view),
        ready_(from),
        released_(from),
        use_(use == Use::kReadByFaults && faultsMapPageAlone(view.data()) ? Use::kRead : use) {}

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

  void releaseBelow(size_t end);

  Bytes view_;
  size_t ready_;         // the front: bytes below it are ready or were passed over
  size_t released_ = 0;  // kReadOnce: bytes from here up to the front are still held
  size_t asked_ = 0;     // reads: bytes below here have been asked of the disk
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

// Notes the mapped file view in the registry above when a page fault on it
// maps the faulting page alone, with none of the pages around it that the
// page cache holds: when the first page of view was not mapped yet, the first
// 17 pages are in the page cache, and reading its first byte left the next 16
// unmapped. The system leaves out of the mapping around a fault every page it
// has marked for reclaim, and the pages of a memory file system without swap
// keep that mark once reclaim has tried them: on /dev/shm of this project's
// Zen 3 virtual machine, short of memory, nine in ten pages of files a few
// minutes old had it, every fault mapped one 4 KiB page, and verify of 10 M
// leaves took 0.78 times the CPU time with its pages readied instead (on fresh
// files a fault maps 16 pages and costs less than readying them). Notes
// nothing wherever it cannot tell (a file not in the page cache yet, a view of
// a few pages, no /proc/self/pagemap), or when the registry is full. Reads the
// first byte of view. For the readers that leave pages to their faults, once
// a file is mapped and before any of its pages is read.
// Requires: view is a fresh shared mapping of a file, from its start.
void probeLoneFaults(Bytes view);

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
