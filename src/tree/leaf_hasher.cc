// The batching leaf hasher: value digests and leaf hashes, many leaves per
// hashing call, for the leaf phase of refill and for verify's check alike.
#include "tree/leaf_hasher.h"

#include <algorithm>
#include <cstring>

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
// How many leaves ahead a kv entry is prefetched.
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
  if (next <= first || next < in.kvsBase || next - in.kvsBase > in.kvs.size()) {
    return in.kvs.size();
  }
  return static_cast<size_t>(next - in.kvsBase);
}

}  // namespace

int64_t hashLeafGroups(const LeafInput& in, int64_t lo, int64_t hi, LeafScratch& scratch,
                       const LeafGroupSink& emit) {
  const Bytes leaves = in.leaves, kvs = in.kvs;
  const size_t recordSize = in.recordSize;
  // Per leaf of a group: a short key's preimage lies at offsets[j] in the
  // scratch buffer, lengths[j] bytes, its value digest written in place by
  // the value's hashing; a long key's value digest goes to longKeyDigests[j]
  // and its entry is kept for the stream.
  Entry longKeyEntries[kGroup];
  uint32_t versions[kGroup];
  uint8_t longKeyDigests[kGroup][kDigestSize];
  uint8_t leafHashes[kGroup][kDigestSize];
  size_t offsets[kGroup], lengths[kGroup];
  HashJob jobs[kGroup];
  int64_t jobLeaf[kGroup];  // the leaf whose value each job hashes
  std::vector<uint8_t>& arena = scratch.preimages;
  // Long values' digests are remembered by address, which is only stable for
  // the kvs of this call: a worker's staged stretch is read again for its
  // next chunk.
  RecentValues recent;
  // The leaf records and their kv entries (in leaf order in any file the
  // store writes) are both read front to back; the records are readied only
  // up to the end of this block, which may be another thread's next. Buffers
  // already in memory have nothing to ready: the readers start past their end.
  const bool mapped = !in.inMemory;
  const PagesAhead::Use read = in.pages;
  const size_t leavesEnd = static_cast<size_t>(hi) * recordSize;
  PagesAhead leavesAhead(leaves.first(leavesEnd),
                         mapped ? static_cast<size_t>(lo) * recordSize : leavesEnd, read);
  PagesAhead kvsAhead(kvs.first(mapped ? entriesEnd(in, lo, hi) : kvs.size()),
                      mapped ? 0 : kvs.size(), read);

  for (int64_t first = lo; first < hi;) {
    // Decode and check a group of leaves, writing each short key's preimage
    // but for its value digest while the entry is in cache; then hash the
    // values into their places. Every length and offset used comes from the
    // entry as readEntry checked it, and each key is read once: the files
    // may change under the run, and what is read again is never trusted to
    // agree.
    int64_t n = 0;
    size_t jobCount = 0;
    size_t arenaUsed = 0;
    while (n < kGroup && first + n < hi && arenaUsed < kArenaSoftLimit) {
      const int64_t i = first + n;
      leavesAhead.reach(static_cast<size_t>(i + 1) * recordSize);
      if (i + kPrefetchAhead < hi && !kvs.empty()) {
        // The kv entry a few leaves on: its first two cache lines. The
        // offset is not checked yet, so the addresses are kept inside kvs
        // (an unsigned sum or difference that wraps stays below the bound too).
        const uint64_t next =
            readLeaf(leaves, i + kPrefetchAhead, recordSize).entryOffset - in.kvsBase;
        __builtin_prefetch(kvs.data() + std::min<uint64_t>(next, kvs.size() - 1));
        __builtin_prefetch(kvs.data() + std::min<uint64_t>(next + 64, kvs.size() - 1));
      }
      Leaf leaf = readLeaf(leaves, i, recordSize);
      if (leaf.entryOffset < in.kvsBase) return i;
      leaf.entryOffset -= in.kvsBase;  // where the entry lies in kvs
      Entry entry;
      if (!readEntry(kvs, leaf, &entry)) return i;
      kvsAhead.follow(leaf.entryOffset,
                      static_cast<size_t>(entry.value.data() + entry.value.size() - kvs.data()));
      versions[n] = leaf.version;
      uint8_t* valueDigest = longKeyDigests[n];
      if (entry.key.size() < kStreamedKey) {
        // The buffer may move as it grows: the value jobs take their places
        // in it once the group is decoded.
        if (arena.size() < arenaUsed + leafPreimageBound(entry.key.size())) {
          arena.resize(arenaUsed + leafPreimageBound(entry.key.size()));
        }
        uint8_t* pre = arena.data() + arenaUsed;
        const size_t digestAt = putLeafPreimageFront(pre, leaf.version, entry.key);
        offsets[n] = arenaUsed;
        lengths[n] = digestAt + kDigestSize;
        arenaUsed += lengths[n];
        valueDigest = pre + digestAt;
      } else {
        longKeyEntries[n] = entry;
        lengths[n] = 0;
      }
      if (entry.value.size() >= kLongValue) {
        recent.digest(entry.value, valueDigest);
      } else {
        jobLeaf[jobCount] = n;
        jobs[jobCount++] = HashJob{entry.value.data(), entry.value.size(), nullptr};
      }
      ++n;
    }
    for (size_t k = 0; k < jobCount; ++k) {
      const int64_t j = jobLeaf[k];
      jobs[k].out = lengths[j] == 0 ? longKeyDigests[j]
                                    : arena.data() + offsets[j] + lengths[j] - kDigestSize;
    }
    sha256Many(jobs, jobCount);

    jobCount = 0;
    for (int64_t j = 0; j < n; ++j) {
      if (lengths[j] == 0) {
        hashLongLeaf(versions[j], longKeyEntries[j].key, longKeyDigests[j], leafHashes[j]);
      } else {
        jobs[jobCount++] = HashJob{arena.data() + offsets[j], lengths[j], leafHashes[j]};
      }
    }
    sha256Many(jobs, jobCount);
    emit(first, n, leafHashes);
    first += n;
  }
  return -1;
}

}  // namespace merkfix
