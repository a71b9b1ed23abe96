// The batching leaf hasher: value digests and leaf hashes, many leaves per
// hashing call, for the leaf phase of refill and for verify's check alike.
#include "tree/leaf_hasher.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "hash/sha256.h"
#include "io/pages_ahead.h"
#include "tree/preimage.h"

namespace merkfix {

namespace {

// Leaves are hashed in groups so that the hashing layer can work on many
// independent messages at once: first the value digests of a group, then
// its leaf preimages.
constexpr int64_t kGroup = 64;
// A group ends early once its preimages fill this much of the buffer.
constexpr size_t kArenaSoftLimit = size_t{256} << 10;
// A leaf with a key of at least this many bytes streams its preimage's parts
// through the digest instead of gathering them in the buffer, which thus
// stays bounded whatever the key length. Shorter keys are copied: the
// stream's library digest is a few percent slower than the kernels on
// messages of 16 KiB, and a copy costs far less than the hashing.
constexpr size_t kStreamedKey = size_t{64} << 10;
// A value of at least this many bytes makes a message that the hashing layer
// takes alone anyway (only short ones share a multi-buffer call), so nothing
// is lost by hashing it at once, apart from its group, and remembering its
// digest.
constexpr size_t kLongValue = 1024;
static_assert(sha256PaddedBlocks(kLongValue) > kManyMaxBlocks,
              "a long value must make a message that the hashing layer takes alone");
// How many leaves ahead a kv entry is prefetched: entries out of leaf order
// (leaves that share an earlier leaf's entry) are far apart, where the
// processor's own prefetch cannot follow (leaves_bench, 30% shared; in leaf
// order it gains nothing: refill_bench random-10000000).
constexpr int64_t kPrefetchAhead = 16;

// The digests of the last few long values a worker hashed, by where each
// lies in the kvs file: leaves that share a kv entry share its value, which
// is then hashed once however many leaves use it.
class RecentValues {
 public:
  // Writes the digest of value, a part of the kvs mapping, to out.
  void digest(Bytes value, uint8_t* out) {
    for (const Remembered& r : slots_) {
      if (r.data == value.data() && r.size == value.size()) {
        std::memcpy(out, r.digest, kDigestSize);
        return;
      }
    }
    Remembered& r = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    sha256(value.data(), value.size(), r.digest);
    r.data = value.data();
    r.size = value.size();
    std::memcpy(out, r.digest, kDigestSize);
  }

 private:
  static constexpr size_t kSlots = 8;
  struct Remembered {
    const uint8_t* data = nullptr;  // never a long value's start
    size_t size = 0;
    uint8_t digest[kDigestSize];
  };
  Remembered slots_[kSlots];
  size_t next_ = 0;
};

// The leaf hash of a leaf with a long key, from the preimage's parts in
// place: no copy of the key.
void hashLongLeaf(uint32_t version, Bytes key, const uint8_t* valueDigest, uint8_t* out) {
  uint8_t head[kLeafHeadMax];
  uint8_t tail[1 + kDigestSize] = {kDigestSize};
  std::memcpy(tail + 1, valueDigest, kDigestSize);
  Sha256Stream stream;
  stream.update(head, putLeafHead(head, version, static_cast<uint32_t>(key.size())));
  stream.update(key.data(), key.size());
  stream.update(tail, sizeof tail);
  stream.finish(out);
}

// Where the kv entries of leaves [lo, hi) end, to bound the reading ahead:
// the entry of leaf hi, the next block's first, when it lies past leaf lo's
// (entries in leaf order); else all of kvs. Reading ahead past this block's
// entries would ask the disk again for pages that the next block's worker has
// read and handed back by then. A hint only: an entry that reaches past it is
// still read, through the mapping, and nothing here is trusted beyond that.
size_t entriesEnd(const LeafInput& in, int64_t lo, int64_t hi) {
  const size_t count = in.leaves.size() / in.recordSize;
  if (lo >= hi || static_cast<size_t>(hi) >= count) return in.kvs.size();
  const uint64_t first = readLeaf(in.leaves, lo, in.recordSize).entryOffset;
  const uint64_t next = readLeaf(in.leaves, hi, in.recordSize).entryOffset;
  if (next <= first || next > in.kvs.size()) return in.kvs.size();
  return static_cast<size_t>(next);
}

// The most bytes of the scratch buffer a group's preimages take: a group
// ends once they fill the soft limit, after a preimage of any key that is not
// streamed.
constexpr size_t kArenaBytes = kArenaSoftLimit + leafPreimageBound(kStreamedKey - 1);

// Writes the leaf preimage of a short key at pre but for the value digest,
// as putLeafPreimageFront does, and returns where the digest goes. A key of
// at most 32 bytes is copied as 32 bytes when kvs holds them (the bytes past
// the key land where the 0x20 and the value digest are then written), so the
// common keys take a copy of fixed size instead of a call.
inline size_t putShortKeyFront(uint8_t* pre, uint32_t version, Bytes key, const uint8_t* kvsEnd) {
  uint8_t* p = pre + putLeafHead(pre, version, static_cast<uint32_t>(key.size()));
  if (key.size() <= kDigestSize && kvsEnd - key.data() >= static_cast<ptrdiff_t>(kDigestSize)) {
    std::memcpy(p, key.data(), kDigestSize);
  } else if (!key.empty()) {
    std::memcpy(p, key.data(), key.size());
  }
  p += key.size();
  *p++ = kDigestSize;
  return static_cast<size_t>(p - pre);
}

// A leaf whose key is streamed: its version, key and value digest until
// the value digests of its group are done, and where its hash goes.
struct LongKeyLeaf {
  uint32_t version;
  Bytes key;
  uint8_t* out;
  uint8_t valueDigest[kDigestSize];
};

// The hashing of the leaves [lo, hi) shared by both callers, where Out says
// what becomes of each group: Out::begin(first, last) before the group that
// may take leaves [first, last) is read, Out::record(i, rec) for each of its
// leaves (rec its 16-byte record), Out::slot(i, j) where the hash of leaf i,
// the group's j-th, is written, and Out::end(first, n) once it is.
template <class Out>
int64_t hashGroups(const LeafInput& in, int64_t lo, int64_t hi, LeafScratch& scratch, Out& out) {
  const Bytes leaves = in.leaves, kvs = in.kvs;
  const uint8_t* const kvsEnd = kvs.data() + kvs.size();
  const size_t recordSize = in.recordSize;
  // Per group: the value jobs (each writing its digest into the preimage it
  // belongs to, or a long key's digest slot) and the leaf jobs of the short
  // keys' preimages; the leaves with a long key are hashed by streaming.
  HashJob valueJobs[kGroup];
  HashJob leafJobs[kGroup];
  LongKeyLeaf longKeys[kGroup];
  if (!scratch.preimages)
    scratch.preimages = std::make_unique_for_overwrite<uint8_t[]>(kArenaBytes);
  uint8_t* const arena = scratch.preimages.get();
  // Long values' digests are remembered by where they lie in kvs, for the
  // leaves of this call.
  RecentValues recent;
  // The leaf records and their kv entries (in leaf order in any file the
  // store writes) are both read front to back; the records are readied only
  // up to the end of this block, which may be another thread's next.
  const size_t leavesEnd = static_cast<size_t>(hi) * recordSize;
  PagesAhead leavesAhead(leaves.first(leavesEnd), static_cast<size_t>(lo) * recordSize, in.pages);
  PagesAhead kvsAhead(kvs.first(entriesEnd(in, lo, hi)), 0, in.kvsPages);

  for (int64_t first = lo; first < hi;) {
    // Decode and check a group of leaves, writing each short key's preimage
    // but for its value digest while the entry is in cache; then hash the
    // values into their places. Every length and offset used comes from the
    // entry as readEntry checked it, and each key is read once: the files
    // may change under the run, and what is read again is never trusted to
    // agree.
    const int64_t last = std::min(hi, first + kGroup);
    leavesAhead.reach(static_cast<size_t>(last) * recordSize);
    out.begin(first, last);
    int64_t n = 0;
    size_t values = 0, shortKeys = 0, longKeyCount = 0;
    size_t arenaUsed = 0;
    for (; first + n < last && arenaUsed < kArenaSoftLimit; ++n) {
      const int64_t i = first + n;
      if (i + kPrefetchAhead < hi && !kvs.empty()) {
        // The kv entry a few leaves on: its first two cache lines. The
        // offset is not checked yet, so the addresses are kept inside kvs
        // (an unsigned sum or difference that wraps stays below the bound too).
        const uint64_t next = readLeaf(leaves, i + kPrefetchAhead, recordSize).entryOffset;
        __builtin_prefetch(kvs.data() + std::min<uint64_t>(next, kvs.size() - 1));
        __builtin_prefetch(kvs.data() + std::min<uint64_t>(next + 64, kvs.size() - 1));
      }
      const uint8_t* rec = leaves.data() + static_cast<size_t>(i) * recordSize;
      const Leaf leaf = readLeaf(leaves, i, recordSize);
      Entry entry;
      if (!readEntry(kvs, leaf, &entry)) return i;
      out.record(i, rec);
      const size_t entryEnd =
          static_cast<size_t>(entry.value.data() + entry.value.size() - kvs.data());
      kvsAhead.follow(leaf.entryOffset, entryEnd);
      uint8_t* valueDigest;
      if (entry.key.size() < kStreamedKey) {
        uint8_t* pre = arena + arenaUsed;
        const size_t digestAt = putShortKeyFront(pre, leaf.version, entry.key, kvsEnd);
        const size_t length = digestAt + kDigestSize;
        leafJobs[shortKeys++] = HashJob{pre, length, out.slot(i, n)};
        arenaUsed += length;
        valueDigest = pre + digestAt;
      } else {
        LongKeyLeaf& l = longKeys[longKeyCount++];
        l.version = leaf.version;
        l.key = entry.key;
        l.out = out.slot(i, n);
        valueDigest = l.valueDigest;
      }
      if (entry.value.size() >= kLongValue) {
        recent.digest(entry.value, valueDigest);
      } else {
        valueJobs[values++] = HashJob{entry.value.data(), entry.value.size(), valueDigest};
      }
    }
    sha256Many(valueJobs, values);
    for (size_t k = 0; k < longKeyCount; ++k) {
      const LongKeyLeaf& l = longKeys[k];
      hashLongLeaf(l.version, l.key, l.valueDigest, l.out);
    }
    sha256Many(leafJobs, shortKeys);
    out.end(first, n);
    first += n;
  }
  return -1;
}

// Verify's groups: the hashes in a buffer of the group's, handed on.
class ToSink {
 public:
  explicit ToSink(const LeafGroupSink& emit) : emit_(emit) {}
  void begin(int64_t, int64_t) {}
  void record(int64_t, const uint8_t*) {}
  uint8_t* slot(int64_t, int64_t j) { return hashes_[j]; }
  void end(int64_t first, int64_t n) { emit_(first, n, hashes_); }

 private:
  const LeafGroupSink& emit_;
  uint8_t hashes_[kGroup][kDigestSize];
};

// Refill's groups: whole records written in place, their pages left to the
// writes' own faults (readying them for writing a group ahead paid nothing,
// in memory or larger than memory: bench/cgroup_bench.sh).
class ToRecords {
 public:
  ToRecords(MutableBytes records, const LeafRecordsDone& done) : records_(records), done_(done) {}
  void begin(int64_t, int64_t) {}
  void record(int64_t i, const uint8_t* rec) {
    std::memcpy(records_.data() + static_cast<size_t>(i) * kFullSize, rec, kStrippedSize);
  }
  uint8_t* slot(int64_t i, int64_t) { return hashAt(records_, i); }
  void end(int64_t, int64_t n) { done_(n); }

 private:
  MutableBytes records_;
  const LeafRecordsDone& done_;
};

}  // namespace

int64_t hashLeafGroups(const LeafInput& in, int64_t lo, int64_t hi, LeafScratch& scratch,
                       const LeafGroupSink& emit) {
  ToSink out(emit);
  return hashGroups(in, lo, hi, scratch, out);
}

int64_t hashLeafRecords(const LeafInput& in, int64_t lo, int64_t hi, LeafScratch& scratch,
                        MutableBytes records, const LeafRecordsDone& done) {
  ToRecords out(records, done);
  return hashGroups(in, lo, hi, scratch, out);
}

}  // namespace merkfix
