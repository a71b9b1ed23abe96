// checkStoredHashes: the chunk cursor, the leaf and branch chunks, the pages
// handed back behind the workers, and the merge of what each worker found.
#include "tree/stored_hashes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/workers.h"
#include "hash/sha256.h"
#include "io/fault_seam.h"
#include "io/page_plan.h"
#include "io/pages_ahead.h"
#include "tree/leaf_hasher.h"
#include "tree/preimage.h"
#include "tree/records.h"

namespace merkfix {

namespace {

// Branches per hashing call: every branch preimage takes two blocks, so this
// is a few full groups of the widest kernel.
constexpr int64_t kBranchGroup = 64;
// The pages of the three files are taken out of the page tables in stretches
// behind the cursor (pages::kHandBackRecords, kHandBackBytes and the lag
// kHandBackLagPerWorker): on every worker instead of one thread at the final
// unmapping, and the pages a run holds mapped stay bounded whatever the
// tree's size.
using pages::kHandBackBytes;
using pages::kHandBackRecords;

// What one worker found. Its chunks come from the cursor in ascending order,
// so each list is ascending too and keeps the worker's smallest indices.
struct Findings {
  BranchFault layout;
  int64_t entryPastEnd = -1;
  Mismatches leaves, branches;
};

void add(Mismatches& m, int64_t index) {
  if (m.first.size() < kListedMismatches) m.first.push_back(index);
  ++m.count;
}

// The files as the workers read them, with the tests' hook as it was when
// the check began (it is set only while no check runs).
struct Reader {
  CheckedTree tree;
  SeamRecordRead hook;

  // Record i of a file of full records.
  const uint8_t* record(Bytes view, int64_t i) const {
    if (hook != nullptr) hook(view, i);
    return view.data() + static_cast<size_t>(i) * kFullSize;
  }
};

void checkLeafChunk(const Reader& in, int64_t lo, int64_t hi, LeafScratch& scratch,
                    Findings& found) {
  const Bytes leaves = in.tree.leaves;
  const LeafInput input{leaves, kFullSize, in.tree.kvs, in.tree.leavesPages, in.tree.kvsPages};
  const int64_t bad = hashLeafGroups(
      input, lo, hi, scratch, [&](int64_t first, int64_t n, const uint8_t(*hashes)[kDigestSize]) {
        for (int64_t j = 0; j < n; ++j) {
          const uint8_t* stored = in.record(leaves, first + j) + kStrippedSize;
          if (std::memcmp(hashes[j], stored, kDigestSize) != 0) {
            add(found.leaves, first + j);
          }
        }
      });
  // The leaves after a bad entry in this chunk go unhashed: the run reports
  // the bad entry, and the smallest one lies at or before it.
  if (bad >= 0 && (found.entryPastEnd < 0 || bad < found.entryPastEnd)) found.entryPastEnd = bad;
}

void checkBranchChunk(const Reader& in, int64_t lo, int64_t hi, Findings& found) {
  const Bytes nodes = in.tree.nodes, leaves = in.tree.leaves;
  const int64_t leafCount = static_cast<int64_t>(leaves.size() / kFullSize);
  const int64_t branchCount = static_cast<int64_t>(nodes.size() / kFullSize);
  auto branchAt = [&](int64_t i) {
    return readBranch(Bytes(in.record(nodes, i), kStrippedSize), 0);
  };
  PagesAhead ahead(nodes.first(static_cast<size_t>(hi) * kFullSize),
                   static_cast<size_t>(lo) * kFullSize, in.tree.nodesPages);
  uint8_t preimages[kBranchGroup][kBranchPreimageMax];
  uint8_t hashes[kBranchGroup][kDigestSize];
  int64_t index[kBranchGroup];
  HashJob jobs[kBranchGroup];
  for (int64_t a = lo; a < hi;) {
    int64_t n = 0;
    for (; a < hi && n < kBranchGroup; ++a) {
      ahead.reach(static_cast<size_t>(a + 1) * kFullSize);
      // The record is read once: what is checked is what is hashed, so a
      // record rewritten under the run can change the outcome but never send
      // a read outside the files.
      const Branch b = branchAt(a);
      if (const char* what = checkBranchWith(branchAt, b, a, branchCount, leafCount)) {
        if (found.layout.branch < 0) found.layout = BranchFault{a, what};
        continue;
      }
      const Children c = children(b, a);
      const uint8_t* left = in.record(c.leftIsLeaf ? leaves : nodes, c.left) + kStrippedSize;
      const uint8_t* right = in.record(c.rightIsLeaf ? leaves : nodes, c.right) + kStrippedSize;
      jobs[n] = HashJob{preimages[n], putBranchPreimage(preimages[n], b, left, right), hashes[n]};
      index[n++] = a;
    }
    sha256Many(jobs, static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
      if (std::memcmp(hashes[j], in.record(nodes, index[j]) + kStrippedSize, kDigestSize) != 0) {
        add(found.branches, index[j]);
      }
    }
  }
}

// Takes the pages of records [lo, hi) of both record files, and of the
// stretch of kvs their entries lie in, out of the page tables: their data
// stays in the page cache. Entries lie in leaf order in any file the store
// writes; in any other order the stretch is only a guess, and a page taken
// out that a worker still reads is simply mapped again.
// Requires: lo < hi < the leaf count.
void handBack(const CheckedTree& tree, int64_t lo, int64_t hi, uint64_t entriesFrom,
              uint64_t entriesTo) {
  unmapPages(tree.nodes, static_cast<size_t>(lo) * kFullSize, static_cast<size_t>(hi) * kFullSize);
  unmapPages(tree.leaves, static_cast<size_t>(lo) * kFullSize, static_cast<size_t>(hi) * kFullSize);
  if (entriesFrom < entriesTo) unmapPages(tree.kvs, entriesFrom, entriesTo);
}

// The pages behind the cursor, in stretches, each handed back once by
// whichever worker finds it long enough.
class HandBacks {
 public:
  // A chunk's pages go once the cursor is `lag` chunks past it: by then the
  // worker that took it has all but surely finished it.
  HandBacks(const CheckedTree& tree, int64_t chunk, int64_t lag)
      : tree_(tree), chunk_(chunk), lag_(lag) {}

  // The worker that has just taken chunk k hands back the chunks behind it
  // when they make a stretch.
  void taken(int64_t k) {
    const int64_t upTo = k - lag_;
    int64_t from = handed_.load(std::memory_order_relaxed);
    if (upTo <= from) return;
    const int64_t lo = from * chunk_, hi = upTo * chunk_;
    const uint64_t entriesFrom = entryOffset(lo), entriesTo = entryOffset(hi);
    const bool longEnough = hi - lo >= kHandBackRecords ||
                            (entriesFrom < entriesTo && entriesTo - entriesFrom >= kHandBackBytes);
    if (longEnough && handed_.compare_exchange_strong(from, upTo, std::memory_order_relaxed)) {
      handBack(tree_, lo, hi, entriesFrom, entriesTo);
    }
  }

 private:
  uint64_t entryOffset(int64_t i) const { return readLeaf(tree_.leaves, i, kFullSize).entryOffset; }

  const CheckedTree& tree_;
  const int64_t chunk_, lag_;
  std::atomic<int64_t> handed_{0};  // chunks below this one are handed back
};

// The smallest indices of every worker's list, ascending, and the totals.
Mismatches merge(const std::vector<Findings>& all, Mismatches Findings::*kind) {
  Mismatches m;
  for (const Findings& f : all) {
    m.count += (f.*kind).count;
    m.first.insert(m.first.end(), (f.*kind).first.begin(), (f.*kind).first.end());
  }
  std::sort(m.first.begin(), m.first.end());
  if (m.first.size() > kListedMismatches) m.first.resize(kListedMismatches);
  return m;
}

}  // namespace

StoredHashCheck checkStoredHashes(const CheckedTree& tree, int workers, int64_t chunk,
                                  Progress* progress) {
  const int64_t leafCount = static_cast<int64_t>(tree.leaves.size() / kFullSize);
  const int64_t branchCount = static_cast<int64_t>(tree.nodes.size() / kFullSize);
  // Chunk k is leaves and branches k * chunk onwards. A branch's leaves lie
  // a little after its own index, so the branches of a chunk read the leaf
  // hashes that the same worker has just read, while they are still in cache.
  const int64_t chunks = (leafCount + chunk - 1) / chunk;

  // One cursor over the chunks: a worker that is slowed (long values, a
  // processor shared with another program) simply takes fewer of them, and
  // every processor stays busy to the end.
  std::atomic<int64_t> cursor{0};
  const Reader in{tree, seamRecordReads()};
  const int started = static_cast<int>(std::min<int64_t>(std::max(workers, 1), chunks));
  std::vector<Findings> found(started);
  for (Findings& f : found) {
    f.leaves.first.reserve(kListedMismatches);
    f.branches.first.reserve(kListedMismatches);
  }
  HandBacks handBacks(tree, chunk, pages::kHandBackLagPerWorker * started);
  Workers threads;
  for (int w = 0; w < started; ++w) {
    threads.start([&, w] {
      Findings& mine = found[w];
      LeafScratch scratch;
      ProgressShare done(progress);
      for (int64_t k; (k = cursor.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
        handBacks.taken(k);
        const int64_t lo = k * chunk, leavesHi = std::min(leafCount, lo + chunk);
        const int64_t branchesHi = std::max(lo, std::min(branchCount, lo + chunk));
        checkLeafChunk(in, lo, leavesHi, scratch, mine);
        if (lo < branchCount) checkBranchChunk(in, lo, branchesHi, mine);
        done.add(leavesHi - lo + branchesHi - lo);
      }
    });
  }
  threads.join();

  StoredHashCheck result;
  result.failure = threads.failure("проверка хешей");
  for (const Findings& f : found) {
    if (f.layout.branch >= 0 &&
        (result.layout.branch < 0 || f.layout.branch < result.layout.branch)) {
      result.layout = f.layout;
    }
    if (f.entryPastEnd >= 0 && (result.entryPastEnd < 0 || f.entryPastEnd < result.entryPastEnd)) {
      result.entryPastEnd = f.entryPastEnd;
    }
  }
  result.leaves = merge(found, &Findings::leaves);
  result.branches = merge(found, &Findings::branches);
  return result;
}

}  // namespace merkfix
