// lookupKeys: one descent per part of the sorted keys, each key's path read
// once for all the keys that share it, on the workers for a large batch.
#include "tree/lookup.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <numeric>

#include "base/error.h"
#include "base/workers.h"
#include "hash/sha256.h"
#include "io/pages_ahead.h"
#include "tree/diff_cursor.h"
#include "tree/preimage.h"
#include "tree/tree_check.h"
#include "tree/tree_files.h"

namespace merkfix {

namespace {

// A leaf whose key bounds the keys of a subtree's leaves: the leaf that
// splits the nearest ancestor on that side. index -1: none (the subtree
// reaches that end of the tree, or leaf 0 not yet read).
struct Bound {
  int64_t index = -1;
  Leaf record{};
  Entry entry{};
};

// A subtree still to descend, with the keys that go into it
// ([from, to) of the sorted keys) and the leaves that bound its own.
struct Frame {
  int32_t parent;  // -1: the root
  int side;        // which child of parent
  size_t from, to;
  Bound lo, hi;
};

class Descent {
 public:
  Descent(const LookupTree& t, bool proofs, LookupPart* part, LookupFault* fault)
      : t_(t),
        proofs_(proofs),
        part_(part),
        fault_(fault),
        branchCount_(static_cast<int64_t>(t.nodes.size() / kFullSize)),
        leafCount_(static_cast<int64_t>(t.leaves.size() / kFullSize)) {}

  // Looks up keys (ascending, distinct) into found[j] for keys[j]. Returns
  // false, with the fault set, at the first fault.
  bool byKeys(std::span<const Bytes> keys, KeyFound* found);

  // The node of leaf `leaf`, reached from the root through the nodes met
  // already, reading and checking the records not yet met. -1 at a fault.
  int32_t byIndex(int64_t leaf);

  // Checks the hashes of every node met: see lookupKeys.
  bool checkHashes();

  // Counts what the checks of the branches met read besides the nodes.
  void countChecked();

 private:
  int32_t node(int32_t parent, int side);
  bool readEntryOf(int64_t leaf, Bound* out);
  bool fail(LookupFault::Kind kind, int64_t record, const char* what = nullptr,
            int64_t previous = -1) {
    *fault_ = LookupFault{kind, record, what, previous};
    return false;
  }

  const LookupTree& t_;
  const bool proofs_;
  LookupPart* part_;
  LookupFault* fault_;
  const int64_t branchCount_, leafCount_;
};

bool Descent::readEntryOf(int64_t leaf, Bound* out) {
  out->index = leaf;
  out->record = readLeaf(t_.leaves, leaf, kFullSize);
  ++part_->recordsRead;
  if (!readEntry(t_.kvs, out->record, &out->entry)) return fail(LookupFault::Kind::kEntry, leaf);
  return true;
}

// The node of the root (parent -1) or of a child of a node met, made when
// first met: a branch's record is read once and checked before any of its
// children is taken, and for proofs its children's stored hashes are kept.
int32_t Descent::node(int32_t parent, int side) {
  const auto branchAt = [&](int64_t i) { return readBranch(t_.nodes, i, kFullSize); };
  PathNode n{};
  n.parent = parent;
  n.leftOfParent = side == 0;
  n.child[0] = n.child[1] = -1;
  if (parent < 0) {
    if (!part_->nodes.empty()) return 0;
    n.leaf = branchCount_ == 0;
    n.index = n.leaf ? 0 : branchCount_ - 1;
    const uint8_t* root = n.leaf ? hashAt(t_.leaves, 0) : hashAt(t_.nodes, n.index);
    std::memcpy(part_->rootHash.data(), root, kDigestSize);
  } else {
    const PathNode& p = part_->nodes[static_cast<size_t>(parent)];
    if (p.child[side] >= 0) return p.child[side];
    const Children c = children(p.branch, p.index);
    n.leaf = side == 0 ? c.leftIsLeaf : c.rightIsLeaf;
    n.index = side == 0 ? c.left : c.right;
    // Without proofs the parent was checked without its children's records:
    // the child taken is read and checked against it now, the other never.
    if (!proofs_ && !n.leaf) {
      if (const char* what = checkBranchWith(branchAt, p.branch, p.index, branchCount_, leafCount_,
                                             side == 0 ? kLeftRecord : kRightRecord)) {
        fail(LookupFault::Kind::kBranch, p.index, what);
        return -1;
      }
    }
  }
  if (!n.leaf) {
    // Read once: the record checked is the record whose children are taken.
    // A proof carries both children's hashes, so both records are read and
    // checked at once; a lookup alone reads only the children it goes into.
    n.branch = branchAt(n.index);
    ++part_->recordsRead;
    if (const char* what = checkBranchWith(branchAt, n.branch, n.index, branchCount_, leafCount_,
                                           proofs_ ? kBothRecords : kNoChildRecord)) {
      fail(LookupFault::Kind::kBranch, n.index, what);
      return -1;
    }
  }
  const int32_t id = static_cast<int32_t>(part_->nodes.size());
  part_->nodes.push_back(n);
  if (proofs_) {
    std::array<uint8_t, 2 * kDigestSize> h{};
    if (!n.leaf) {
      // The check has put both children inside the record files.
      const Children c = children(n.branch, n.index);
      std::memcpy(h.data(), hashAt(c.leftIsLeaf ? t_.leaves : t_.nodes, c.left), kDigestSize);
      std::memcpy(h.data() + kDigestSize, hashAt(c.rightIsLeaf ? t_.leaves : t_.nodes, c.right),
                  kDigestSize);
    }
    part_->hashes.push_back(h);
  }
  if (parent >= 0) part_->nodes[static_cast<size_t>(parent)].child[side] = id;
  return id;
}

bool Descent::byKeys(std::span<const Bytes> keys, KeyFound* found) {
  // Depth first, left before right, so that faults are met in key order.
  std::vector<Frame> todo{Frame{-1, 0, 0, keys.size(), Bound{}, Bound{}}};
  while (!todo.empty()) {
    Frame f = todo.back();
    todo.pop_back();
    const int32_t id = node(f.parent, f.side);
    if (id < 0) return false;
    PathNode& n = part_->nodes[static_cast<size_t>(id)];
    if (n.leaf) {
      // Leaf 0 bounds nothing above it and is read here; every other leaf
      // split an ancestor and was read there.
      if (f.lo.index < 0) {
        if (!readEntryOf(n.index, &f.lo)) return false;
        if (f.hi.index >= 0 && !keyLess(f.lo.entry.key, f.hi.entry.key)) {
          return fail(LookupFault::Kind::kOrder, f.hi.index, nullptr, n.index);
        }
      }
      n.record = f.lo.record;
      n.entry = f.lo.entry;
      n.entryRead = true;
      const int64_t next = n.index + 1 < leafCount_ ? n.index + 1 : -1;
      for (size_t j = f.from; j < f.to; ++j) {
        const int order = keyCompare(keys[j], n.entry.key);
        KeyFound& k = found[j];
        k.present = order == 0;
        k.leaf = order >= 0 ? id : -1;
        // Marked for byIndex: the right neighbour's node comes later.
        k.right = order == 0 ? -1 : order < 0 ? id : next >= 0 ? -2 : -1;
      }
      continue;
    }
    const Branch b = n.branch;
    Bound split;
    if (!readEntryOf(b.rightFirstLeaf, &split)) return false;
    const Bytes key = split.entry.key;
    if (f.lo.index >= 0 && !keyLess(f.lo.entry.key, key)) {
      return fail(LookupFault::Kind::kOrder, split.index, nullptr, f.lo.index);
    }
    if (f.hi.index >= 0 && !keyLess(key, f.hi.entry.key)) {
      return fail(LookupFault::Kind::kOrder, f.hi.index, nullptr, split.index);
    }
    const size_t middle =
        static_cast<size_t>(std::partition_point(keys.begin() + static_cast<ptrdiff_t>(f.from),
                                                 keys.begin() + static_cast<ptrdiff_t>(f.to),
                                                 [&](Bytes k) { return keyLess(k, key); }) -
                            keys.begin());
    if (middle < f.to) todo.push_back(Frame{id, 1, middle, f.to, split, f.hi});
    if (f.from < middle) todo.push_back(Frame{id, 0, f.from, middle, f.lo, split});
  }
  return true;
}

int32_t Descent::byIndex(int64_t leaf) {
  int32_t id = node(-1, 0);
  while (id >= 0 && !part_->nodes[static_cast<size_t>(id)].leaf) {
    const PathNode& n = part_->nodes[static_cast<size_t>(id)];
    id = node(id, leaf >= n.branch.rightFirstLeaf ? 1 : 0);
  }
  if (id < 0) return -1;
  PathNode& n = part_->nodes[static_cast<size_t>(id)];
  if (!n.entryRead) {
    // Read before as the key that splits an ancestor: counted there.
    Bound b;
    if (!readEntryOf(n.index, &b)) return -1;
    --part_->recordsRead;
    n.record = b.record;
    n.entry = b.entry;
    n.entryRead = true;
  }
  return id;
}

bool Descent::checkHashes() {
  std::vector<uint8_t> preimage;
  uint8_t digest[kDigestSize];
  // Children before their parents (a node is made after its parent): the
  // fault named is the lowest record whose stored hash its own preimage
  // does not give, not an ancestor that merely stores the hash above it.
  for (size_t i = part_->nodes.size(); i-- > 0;) {
    const PathNode& n = part_->nodes[i];
    const uint8_t* stored = n.parent < 0 ? part_->rootHash.data()
                                         : part_->hashes[static_cast<size_t>(n.parent)].data() +
                                               (n.leftOfParent ? 0 : kDigestSize);
    if (n.leaf) {
      uint8_t valueDigest[kDigestSize];
      sha256(n.entry.value.data(), n.entry.value.size(), valueDigest);
      preimage.resize(leafPreimageBound(n.entry.key.size()));
      const size_t length =
          putLeafPreimage(preimage.data(), n.record.version, n.entry.key, valueDigest);
      sha256(preimage.data(), length, digest);
    } else {
      uint8_t buffer[kBranchPreimageMax];
      const uint8_t* h = part_->hashes[i].data();
      sha256(buffer, putBranchPreimage(buffer, n.branch, h, h + kDigestSize), digest);
    }
    if (std::memcmp(digest, stored, kDigestSize) != 0) {
      return fail(n.leaf ? LookupFault::Kind::kLeafHash : LookupFault::Kind::kBranchHash, n.index);
    }
  }
  return true;
}

void Descent::countChecked() {
  if (!proofs_) return;  // only proofs read the children they do not go into
  for (const PathNode& n : part_->nodes) {
    if (n.leaf) continue;
    const Children c = children(n.branch, n.index);
    if (!c.leftIsLeaf && n.child[0] < 0) ++part_->recordsRead;
    if (!c.rightIsLeaf && n.child[1] < 0) ++part_->recordsRead;
  }
}

// One part of the sorted keys: its descent, and for proofs its neighbours'
// paths and its hashes.
bool lookupPart(const LookupTree& t, std::span<const Bytes> keys, bool proofs, LookupPart* part,
                KeyFound* found, LookupFault* fault) {
  Descent d(t, proofs, part, fault);
  bool ok = d.byKeys(keys, found);
  for (size_t j = 0; ok && j < keys.size(); ++j) {
    KeyFound& k = found[j];
    if (k.right != -2) continue;
    if (!proofs) {
      k.right = -1;
      continue;
    }
    const int64_t next = part->nodes[static_cast<size_t>(k.leaf)].index + 1;
    // Keys that share a left neighbour share the right one.
    const KeyFound& before = found[j > 0 ? j - 1 : j];
    k.right = j > 0 && !before.present && before.leaf == k.leaf ? before.right : d.byIndex(next);
    ok = k.right >= 0;
  }
  if (ok && proofs) ok = d.checkHashes();
  d.countChecked();
  return ok;
}

}  // namespace

Error lookupFaultMessage(const LookupFault& f, const std::string& nodesPath,
                         const std::string& leavesPath, const std::string& kvsPath) {
  switch (f.kind) {
    case LookupFault::Kind::kBranch:
      return branchFaultMessage(nodesPath, BranchFault{f.record, f.what});
    case LookupFault::Kind::kEntry:
      return entryPastEndMessage(leavesPath, f.record, kvsPath);
    case LookupFault::Kind::kOrder:
      return keyOrderMessage(leavesPath, f.record, f.previous);
    case LookupFault::Kind::kLeafHash:
      return format("%s: лист %" PRId64 ": хранимый хеш не равен вычисленному", leavesPath.c_str(),
                    f.record);
    case LookupFault::Kind::kBranchHash:
      return format("%s: ветка %" PRId64 ": хранимый хеш не равен вычисленному", nodesPath.c_str(),
                    f.record);
    case LookupFault::Kind::kNone:
      break;
  }
  return {};
}

LookupResult lookupKeys(const LookupTree& t, std::span<const Bytes> keys,
                        const LookupOptions& options) {
  // A path takes a record here and there (RunPlan::randomAccess).
  if (options.randomAccess) {
    for (Bytes view : {t.nodes, t.leaves, t.kvs}) adviseRandom(view);
  }
  LookupResult r;
  r.keys.resize(keys.size());
  // The distinct keys in ascending order, and where each given key is among them.
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keyLess(keys[a], keys[b]); });
  std::vector<Bytes> sorted;
  std::vector<size_t> rank(keys.size());
  for (size_t i : order) {
    if (sorted.empty() || keyLess(sorted.back(), keys[i])) sorted.push_back(keys[i]);
    rank[i] = sorted.size() - 1;
  }

  // Parts of whole runs of keys, each descending from the root: the paths
  // that parts share near the root are read once by each.
  size_t parts = 1;
  if (options.workers > 1 && sorted.size() >= options.parallelFrom) {
    parts = std::min(static_cast<size_t>(options.workers) * 4, sorted.size() / 256);
  }
  std::vector<KeyFound> found(sorted.size());
  std::vector<LookupFault> faults(parts);
  r.parts.resize(parts);
  const auto run = [&](size_t p) {
    const size_t from = sorted.size() * p / parts, to = sorted.size() * (p + 1) / parts;
    lookupPart(t, std::span<const Bytes>(sorted).subspan(from, to - from), options.proofs,
               &r.parts[p], found.data() + from, &faults[p]);
    for (size_t j = from; j < to; ++j) found[j].part = static_cast<int32_t>(p);
  };
  if (parts == 1) {
    run(0);
  } else {
    std::atomic<size_t> next{0};
    Workers workers;
    const int threads = std::min(options.workers, static_cast<int>(parts));
    for (int w = 0; w < threads; ++w) {
      workers.start([&] {
        for (size_t p; (p = next.fetch_add(1)) < parts;) run(p);
      });
    }
    workers.join();
    r.failure = workers.failure("lookup");
  }
  for (size_t p = 0; p < parts; ++p) {
    r.recordsRead += r.parts[p].recordsRead;
    if (r.fault.kind == LookupFault::Kind::kNone) r.fault = faults[p];
  }
  for (size_t i = 0; i < keys.size(); ++i) r.keys[i] = found[rank[i]];
  return r;
}

}  // namespace merkfix
