// checkStoredHashes: the chunk cursor, the leaf and branch chunks, and the
// merge of what each worker found.
#include "tree/stored_hashes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/workers.h"
#include "hash/sha256.h"
#include "io/pages_ahead.h"
#include "tree/leaf_hasher.h"
#include "tree/preimage.h"
#include "tree/records.h"

namespace merkfix {

namespace {

// Branches per hashing call: every branch preimage takes two blocks, so this
// is a few full groups of the widest kernel.
constexpr int64_t kBranchGroup = 64;
// How many branches ahead a left child outside the buffer is fetched.
constexpr int64_t kFarAhead = 8;
// The most of kvs read into a worker's buffer for one chunk; a chunk whose
// entries spread wider is read through the mapping.
constexpr size_t kEntriesMax = size_t{4} << 20;
// Room past the last entry's key for its value length and value when the
// stretch of kvs is sized: values longer than this at the end of a chunk
// send it through the mapping.
constexpr size_t kValueRoom = 256;

std::atomic<MappedRecordHook> gMappedRecordHook{nullptr};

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

// Reads up to size bytes at offset into out; returns how many were read
// before the end of the file or a failure.
size_t readAt(int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t r = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The full records of one file: a stretch read into a buffer of the worker's
// own, every other record through the mapping. On a virtual machine the
// first read of each page of a mapping costs more than copying the page from
// the page cache: a chunk's own records are read with pread, and only the
// few records outside it go through the mapping.
class Records {
 public:
  Records(CheckedFile file, int64_t capacity)
      : file_(file), buffer_(file.fd < 0 ? 0 : static_cast<size_t>(capacity) * kFullSize) {}

  // Reads records [lo, hi) into the buffer, as many as it holds and the file
  // yields; the rest stay with the mapping.
  void stage(int64_t lo, int64_t hi) {
    lo_ = hi_ = lo;
    if (file_.fd < 0) return;
    const size_t want = std::min(buffer_.size(), static_cast<size_t>(hi - lo) * kFullSize);
    const size_t got =
        readAt(file_.fd, buffer_.data(), want, static_cast<uint64_t>(lo) * kFullSize);
    hi_ = lo + static_cast<int64_t>(got / kFullSize);
  }

  bool staged(int64_t i) const { return i >= lo_ && i < hi_; }
  // The records [lo, hi) in the buffer, record lo first.
  Bytes stagedView() const {
    return Bytes(buffer_.data(), static_cast<size_t>(hi_ - lo_) * kFullSize);
  }
  int64_t stagedEnd() const { return hi_; }

  const uint8_t* record(int64_t i) const {
    if (staged(i)) return buffer_.data() + static_cast<size_t>(i - lo_) * kFullSize;
    if (MappedRecordHook hook = gMappedRecordHook.load(std::memory_order_relaxed)) {
      hook(file_.view, i);
    }
    return file_.view.data() + static_cast<size_t>(i) * kFullSize;
  }
  const uint8_t* hash(int64_t i) const { return record(i) + kStrippedSize; }
  Bytes mapped() const { return file_.view; }

 private:
  CheckedFile file_;
  std::vector<uint8_t> buffer_;
  int64_t lo_ = 0, hi_ = 0;  // the records in the buffer
};

// The stretch of kvs that holds the kv entries of the staged leaves [lo, hi),
// read into a buffer. Returns false, leaving the chunk to the mapping, when
// a leaf is not staged, the entries spread too wide, the read falls short, or
// any entry does not lie wholly inside the stretch: the leaf phase's own
// checks on the mapping then report every fault exactly as before.
bool stageEntries(const Records& leaves, int64_t lo, int64_t hi, CheckedFile kvs,
                  std::vector<uint8_t>& stretch, uint64_t& base) {
  if (kvs.fd < 0 || lo >= hi || !leaves.staged(lo) || !leaves.staged(hi - 1)) return false;
  const Bytes records = leaves.stagedView();
  uint64_t first = UINT64_MAX, end = 0;
  for (int64_t j = 0; j < hi - lo; ++j) {
    const Leaf leaf = readLeaf(records, j, kFullSize);
    if (leaf.entryOffset >= kvs.view.size()) return false;
    first = std::min(first, leaf.entryOffset);
    end = std::max(end, leaf.entryOffset + 8 + leaf.keyLength + kValueRoom);
  }
  end = std::min<uint64_t>(end, kvs.view.size());
  if (end - first > kEntriesMax) return false;
  stretch.resize(end - first);
  if (readAt(kvs.fd, stretch.data(), stretch.size(), first) != stretch.size()) return false;
  const Bytes inMemory(stretch.data(), stretch.size());
  Entry entry;
  for (int64_t j = 0; j < hi - lo; ++j) {
    Leaf leaf = readLeaf(records, j, kFullSize);
    leaf.entryOffset -= first;
    if (!readEntry(inMemory, leaf, &entry)) return false;
  }
  base = first;
  return true;
}

// A worker's buffers, kept from chunk to chunk.
struct Buffers {
  Records nodes, leaves;
  std::vector<uint8_t> entries;
  LeafScratch leafScratch;
};

void checkLeafChunk(Buffers& in, CheckedFile kvs, int64_t lo, int64_t hi, Findings& found) {
  const Records& leaves = in.leaves;
  auto compare = [&](int64_t offset) {
    return [&, offset](int64_t first, int64_t n, const uint8_t(*hashes)[kDigestSize]) {
      for (int64_t j = 0; j < n; ++j) {
        const int64_t i = offset + first + j;
        if (std::memcmp(hashes[j], leaves.hash(i), kDigestSize) != 0) add(found.leaves, i);
      }
    };
  };
  uint64_t base = 0;
  if (stageEntries(leaves, lo, hi, kvs, in.entries, base)) {
    const LeafInput staged{
        leaves.stagedView(),    kFullSize, Bytes(in.entries.data(), in.entries.size()), base,
        PagesAhead::Use::kRead, true};
    hashLeafGroups(staged, 0, hi - lo, in.leafScratch,
                   compare(lo));  // every entry was found inside
    return;
  }
  const LeafInput mapped{leaves.mapped(), kFullSize, kvs.view, 0, PagesAhead::Use::kRead};
  const int64_t bad = hashLeafGroups(mapped, lo, hi, in.leafScratch, compare(0));
  // The leaves after a bad entry in this chunk go unhashed: the run reports
  // the bad entry, and the smallest one lies at or before it.
  if (bad >= 0 && (found.entryPastEnd < 0 || bad < found.entryPastEnd)) found.entryPastEnd = bad;
}

void checkBranchChunk(const Buffers& in, int64_t lo, int64_t hi, Findings& found) {
  const Records &nodes = in.nodes, &leaves = in.leaves;
  const int64_t leafCount = static_cast<int64_t>(leaves.mapped().size() / kFullSize);
  const int64_t branchCount = static_cast<int64_t>(nodes.mapped().size() / kFullSize);
  auto branchAt = [&](int64_t i) { return readBranch(Bytes(nodes.record(i), kStrippedSize), 0); };
  // Records the buffer lacks are read through the mapping, readied ahead.
  PagesAhead ahead(nodes.mapped().first(static_cast<size_t>(hi) * kFullSize),
                   static_cast<size_t>(std::max(lo, nodes.stagedEnd())) * kFullSize,
                   PagesAhead::Use::kRead);
  uint8_t preimages[kBranchGroup][kBranchPreimageMax];
  uint8_t hashes[kBranchGroup][kDigestSize];
  int64_t index[kBranchGroup];
  HashJob jobs[kBranchGroup];
  for (int64_t a = lo; a < hi;) {
    int64_t n = 0;
    for (; a < hi && n < kBranchGroup; ++a) {
      ahead.reach(static_cast<size_t>(a + 1) * kFullSize);
      if (a + kFarAhead < hi) {
        // A left child that is a branch outside the buffer lies far back:
        // its record is fetched a few branches ahead. The record that names
        // it is not checked yet, so the index is only kept inside the file.
        const int64_t next = a + kFarAhead;
        const Children c = children(branchAt(next), next);
        if (!c.leftIsLeaf && !nodes.staged(c.left)) {
          __builtin_prefetch(nodes.record(std::clamp<int64_t>(c.left, 0, branchCount - 1)));
        }
      }
      // The record is read once: what is checked is what is hashed, so a
      // record rewritten under the run (read through the mapping when a
      // buffered read fell short) can change the outcome but never send a
      // read outside the files.
      const Branch b = branchAt(a);
      if (const char* what = checkBranchWith(branchAt, b, a, branchCount, leafCount)) {
        if (found.layout.branch < 0) found.layout = BranchFault{a, what};
        continue;
      }
      const Children c = children(b, a);
      const uint8_t* left = (c.leftIsLeaf ? leaves : nodes).hash(c.left);
      const uint8_t* right = (c.rightIsLeaf ? leaves : nodes).hash(c.right);
      jobs[n] = HashJob{preimages[n], putBranchPreimage(preimages[n], b, left, right), hashes[n]};
      index[n++] = a;
    }
    sha256Many(jobs, static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
      if (std::memcmp(hashes[j], nodes.hash(index[j]), kDigestSize) != 0) {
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

void setMappedRecordHook(MappedRecordHook hook) {
  gMappedRecordHook.store(hook, std::memory_order_relaxed);
}

StoredHashCheck checkStoredHashes(CheckedFile nodes, CheckedFile leaves, CheckedFile kvs,
                                  int workers, int64_t chunk, Progress* progress) {
  const int64_t leafCount = static_cast<int64_t>(leaves.view.size() / kFullSize);
  const int64_t branchCount = static_cast<int64_t>(nodes.view.size() / kFullSize);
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
      Buffers buffers{Records(nodes, chunk), Records(leaves, chunk), {}, {}};
      ProgressShare done(progress);
      for (int64_t k; (k = cursor.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
        const int64_t lo = k * chunk, leavesHi = std::min(leafCount, lo + chunk);
        const int64_t branchesHi = std::max(lo, std::min(branchCount, lo + chunk));
        buffers.leaves.stage(lo, leavesHi);
        buffers.nodes.stage(lo, branchesHi);
        checkLeafChunk(buffers, kvs, lo, leavesHi, mine);
        if (lo < branchCount) checkBranchChunk(buffers, lo, branchesHi, mine);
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
