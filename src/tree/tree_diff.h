// The comparison of two trees by their stored hashes: the keys where their
// leaf sets differ, in ascending key order, reading only what the two trees
// do not share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "tree/diff_types.h"

namespace merkfix {

// How the comparison may use the processors. The first `switchAfter`
// leaves visited are merged on the calling thread: trees that share most of
// their subtrees are compared long before, reading only the paths to what
// changed. A merge that goes on past them, with more than a few chunks
// left, cuts the rest of the keys into chunks of at most `chunkLeaves`
// leaves of either tree, merged on `workers` threads at once (INT64_MAX
// for switchAfter: never). A chunk's descent goes on a stretch of
// `stretchVisits` leaves visited at a time while it passes over at least
// as many leaves as it visits; after a stretch that passes over fewer, the
// rest of the chunk is merged leaf by leaf (INT64_MAX: the descent
// throughout). The chunks and the merge of each are the same whatever the
// number of workers, which only sets how many are merged at once: on every
// input the lines, the counts and the fault are those of one worker.
struct DiffOptions {
  int workers = 1;
  int64_t switchAfter = int64_t{1} << 14;
  int64_t chunkLeaves = int64_t{1} << 14;
  int64_t stretchVisits = 256;
  // The mappings are advised of random access first (the run's plan says:
  // page_plan.h).
  bool randomAccess = true;
  // The files (the first tree's nodes, leaves and kvs, then the second's)
  // whose pages in the page cache a chunk maps at once as it starts, instead
  // of leaving them to its faults (the run's plan says: page_plan.h).
  bool mapNow[2][3] = {};
  // When set, each batch is formatted (with formatContext) before it is
  // handed out, on the thread that found it.
  DiffFormat format = nullptr;
  const void* formatContext = nullptr;
};

// Compares the leaf sets of two trees whose leaves lie in strictly ascending
// key order (unsigned bytewise, a proper prefix first), each leaf a key with
// a version and a value. Two subtrees with the same stored hash are taken to
// hold the same leaves and are skipped without reading below them: where the
// trees have the same shape the comparison descends only along the paths to
// what changed, and where their shapes differ it becomes a merge of the two
// leaf sequences. Stored hashes are trusted, not recomputed.
//
// Every record read is checked, and nothing outside a file is read: a branch
// before its children are taken (checkBranch's reasons), a leaf's kv entry
// against the end of kvs, and each leaf's key against that of the leaf read
// before it in the same tree (across chunks too: a chunk's first leaves
// against the leaf read where its cut was found). Records below a skipped
// subtree are neither read nor checked. The first fault ends the
// comparison; the lines handed out before it stand.
//
// The lines are handed out in order by value, to the thread that made the
// run, through next; the run's own threads never write anything. Memory
// apart from the files stays bounded whatever the trees' depth (a deep
// tree's cursor folds what waits on it into spans) and with the number of
// threads (each holds a bounded number of lines not yet handed out).
// Pages are read no further ahead than the descent needs, except along runs
// of consecutive pages, and the records the descent will need next are
// asked of the disk together.
// Requires: in each tree, nodes and leaves hold whole 48-byte records, either
// none of either or one more leaf than branches, at most 2^32 - 1 leaves; the
// views are mappings of whole files (the advice given is per page), which
// outlive the run and the lines it hands out.
class DiffRun {
 public:
  DiffRun(const DiffTree& first, const DiffTree& second, const DiffOptions& options = {});
  ~DiffRun();  // stops the threads and waits for them
  DiffRun(const DiffRun&) = delete;
  DiffRun& operator=(const DiffRun&) = delete;

  // Replaces *lines by the next lines found, in ascending key order, waiting
  // no longer than about `wait` for them (*lines may then be empty). Returns
  // false, with *lines empty, once the comparison has ended: result() is
  // then complete.
  bool next(DiffBatch* lines, std::chrono::milliseconds wait = std::chrono::milliseconds(50));

  // The counts of the lines handed out, the records read, the fault or
  // failure that ended the run; complete once next has returned false.
  const DiffResult& result() const;

  // The leaves of both trees that the lines handed out have passed.
  int64_t passed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace merkfix
