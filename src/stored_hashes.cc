// checkStoredHashes: the chunk cursor, the leaf and branch chunks, and the
// merge of what each worker found.
#include "stored_hashes.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "leaves.h"
#include "pages_ahead.h"
#include "preimage.h"
#include "records.h"
#include "sha256.h"
#include "workers.h"

namespace merkfix {

namespace {

// Branches per hashing call: every branch preimage takes two blocks, so this
// is a few full groups of the widest kernel.
constexpr int64_t kBranchGroup = 64;
// How many branches ahead the children's hashes are prefetched: a left child
// that is a branch may lie far back.
constexpr int64_t kBranchAhead = 16;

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

void checkLeafChunk(Bytes leaves, Bytes kvs, int64_t lo, int64_t hi, Findings& found) {
  const int64_t bad =
      hashLeafGroups(leaves, kFullSize, kvs, lo, hi, false,
                     [&](int64_t first, int64_t n, const uint8_t(*hashes)[kDigestSize]) {
                       for (int64_t j = 0; j < n; ++j) {
                         if (std::memcmp(hashes[j], hashAt(leaves, first + j), kDigestSize) != 0) {
                           add(found.leaves, first + j);
                         }
                       }
                     });
  // The leaves after a bad entry in this chunk go unhashed: the run reports
  // the bad entry, and the smallest one lies at or before it.
  if (bad >= 0 && (found.entryPastEnd < 0 || bad < found.entryPastEnd)) found.entryPastEnd = bad;
}

void checkBranchChunk(Bytes nodes, Bytes leaves, int64_t lo, int64_t hi, Findings& found) {
  const int64_t leafCount = static_cast<int64_t>(leaves.size() / kFullSize);
  const int64_t branchCount = static_cast<int64_t>(nodes.size() / kFullSize);
  PagesAhead ahead(nodes.first(static_cast<size_t>(hi) * kFullSize),
                   static_cast<size_t>(lo) * kFullSize, PagesAhead::Use::kRead);
  uint8_t preimages[kBranchGroup][kBranchPreimageMax];
  uint8_t hashes[kBranchGroup][kDigestSize];
  int64_t index[kBranchGroup];
  HashJob jobs[kBranchGroup];
  for (int64_t a = lo; a < hi;) {
    int64_t n = 0;
    for (; a < hi && n < kBranchGroup; ++a) {
      ahead.reach(static_cast<size_t>(a + 1) * kFullSize);
      if (a + kBranchAhead < hi) {
        // The children's hashes a few branches on. Their record is not
        // checked yet, so the indices are only kept inside the files.
        const int64_t next = a + kBranchAhead;
        const Children c = children(readBranch(nodes, next, kFullSize), next);
        const Bytes l = c.leftIsLeaf ? leaves : nodes, r = c.rightIsLeaf ? leaves : nodes;
        const int64_t lMax = (c.leftIsLeaf ? leafCount : branchCount) - 1;
        const int64_t rMax = (c.rightIsLeaf ? leafCount : branchCount) - 1;
        __builtin_prefetch(hashAt(l, std::clamp<int64_t>(c.left, 0, lMax)));
        __builtin_prefetch(hashAt(r, std::clamp<int64_t>(c.right, 0, rMax)));
      }
      if (const char* what = checkBranch(nodes, a, leafCount, kFullSize)) {
        if (found.layout.branch < 0) found.layout = BranchFault{a, what};
        continue;
      }
      const Branch b = readBranch(nodes, a, kFullSize);
      const Children c = children(b, a);
      const uint8_t* left = hashAt(c.leftIsLeaf ? leaves : nodes, c.left);
      const uint8_t* right = hashAt(c.rightIsLeaf ? leaves : nodes, c.right);
      jobs[n] = HashJob{preimages[n], putBranchPreimage(preimages[n], b, left, right), hashes[n]};
      index[n++] = a;
    }
    sha256Many(jobs, static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
      if (std::memcmp(hashes[j], hashAt(nodes, index[j]), kDigestSize) != 0) {
        add(found.branches, index[j]);
      }
    }
  }
}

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

StoredHashCheck checkStoredHashes(Bytes nodes, Bytes leaves, Bytes kvs, int workers, int64_t chunk,
                                  Progress* progress) {
  const int64_t leafCount = static_cast<int64_t>(leaves.size() / kFullSize);
  const int64_t branchCount = static_cast<int64_t>(nodes.size() / kFullSize);
  // Chunk k is leaves and branches k * chunk onwards. A branch's leaves lie
  // a little after its own index, so the branches of a chunk read the leaf
  // hashes that the same worker has just read, while they are still in cache.
  const int64_t chunks = (leafCount + chunk - 1) / chunk;

  // One cursor over the chunks: a worker that is slowed (long values, a
  // processor shared with another program) simply takes fewer of them, and
  // every processor stays busy to the end.
  std::atomic<int64_t> cursor{0};
  const int started = static_cast<int>(std::min<int64_t>(std::max(workers, 1), chunks));
  std::vector<Findings> found(started);
  for (Findings& f : found) {
    f.leaves.first.reserve(kListedMismatches);
    f.branches.first.reserve(kListedMismatches);
  }
  Workers threads;
  for (int w = 0; w < started; ++w) {
    threads.start([&, w] {
      Findings& mine = found[w];
      ProgressShare done(progress);
      for (int64_t k; (k = cursor.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
        const int64_t lo = k * chunk;
        checkLeafChunk(leaves, kvs, lo, std::min(leafCount, lo + chunk), mine);
        if (lo < branchCount) {
          checkBranchChunk(nodes, leaves, lo, std::min(branchCount, lo + chunk), mine);
        }
        done.add(std::min(leafCount, lo + chunk) - lo +
                 std::max<int64_t>(0, std::min(branchCount, lo + chunk) - lo));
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
