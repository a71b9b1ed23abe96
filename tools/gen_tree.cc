// gen_tree: writes a pseudo-random tree as stripped record files (nodes,
// leaves, kvs) for tests, the demo and benchmarks, and optionally the
// full-record files with every hash, computed by a reference hasher that
// shares no code with the tool.
//
//   gen_tree [options] <nodes16> <leaves16> <kvs>
//     --leaves N          leaf count, 0 to 2^32-1 (required; 0 gives empty files)
//     --shape S           balanced | random | left | right   (default random)
//                           balanced: the left subtree takes ceil(n/2) leaves
//                           random:   the left subtree takes a uniform count in [1, n-1]
//                           left:     ((((L0 L1) L2) L3) ...), every right child a leaf
//                           right:    (L0 (L1 (L2 ...))), every left child a leaf
//     --key A[:B]         key length, or a uniform range [A, B] (default 32)
//     --value A[:B]       value length, or a uniform range [A, B] (default 32)
//     --seed S            seed of every pseudo-random choice (default 1)
//     --version-max M     leaf and branch versions uniform in [0, M] (default 1000)
//     --share P           percent of leaves (after the first) that reuse the kv
//                         entry of a uniformly chosen earlier leaf (default 0)
//     --full N48 L48      also write the full-record nodes and leaves files and
//                         print "ROOT <64 hex>" (no line for an empty tree)
//     --ascending         keys ascend from left to right, as in the store's
//                         trees: each key starts with an 8-byte big-endian
//                         counter (2i for leaf i), the rest is random; keys
//                         must be at least 8 bytes, and --share is refused
//     --shape-seed S      seed of the shape alone (default: --seed), so that
//                         the same leaves take another random shape
//   A changed copy of the tree of the same options (needs --ascending; N
//   distinct leaves of that tree for each, drawn from a stream of their own):
//     --changed N         N leaves changed: every other one its value (new
//                         bytes of the same length, or its version when the
//                         value is empty), the others their version
//     --removed N         N leaves left out
//     --inserted N        N leaves with new keys, each right after a leaf of
//                         that tree (counter 2i + 1)
//     The copy has N - removed + inserted leaves.
//     --help
//
//   gen_tree --check K <nodes16> <leaves16> <kvs> <nodes48> <leaves48>
//     checks K leaves and K branches spread over the full-record files (the
//     first, the last and the root among them) against the reference hasher:
//     each record's first 16 bytes against the stripped file and its hash
//     against the one recomputed from its inputs (for a branch, from the
//     hashes stored in its children's records). Prints "check: ..." and exits
//     with status 0 when all match, 1 otherwise. For trees too large to
//     generate twice.
//
// The same seed gives the same leaves and kvs files whatever the shape: the
// leaves, the shape and the branch versions draw from separate streams.
// A tree in which some branch would have more than 255 pending subtrees
// (a right vine of more than 257 leaves, say) cannot be stored; the generator
// then stops with status 1, leaving the files it had begun.
// Any error prints "gen_tree: ..." on standard error and exits with status 1.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kStripped = 16;
constexpr size_t kDigest = 32;
constexpr size_t kWriteBuffer = size_t{4} << 20;

const char kUsage[] =
    "usage: gen_tree [options] <nodes16> <leaves16> <kvs>\n"
    "  --leaves N          leaf count, 0 to 4294967295 (required)\n"
    "  --shape S           balanced | random | left | right (default random);\n"
    "                      balanced gives the left subtree ceil(n/2) leaves,\n"
    "                      random a uniform count in [1, n-1]\n"
    "  --key A[:B]         key length or uniform range (default 32)\n"
    "  --value A[:B]       value length or uniform range (default 32)\n"
    "  --seed S            seed (default 1)\n"
    "  --version-max M     versions uniform in [0, M], M <= 4294967295 (default 1000)\n"
    "  --share P           percent of leaves reusing an earlier leaf's kv entry (default 0)\n"
    "  --full N48 L48      also write the full-record files and print the ROOT line\n"
    "  --ascending         keys ascend from left to right (8-byte counter, then random)\n"
    "  --shape-seed S      seed of the shape alone (default: --seed)\n"
    "  --changed N         a copy with N values or versions changed (needs --ascending)\n"
    "  --removed N         a copy with N leaves left out (needs --ascending)\n"
    "  --inserted N        a copy with N leaves of new keys inserted (needs --ascending)\n";

[[noreturn]] void fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "gen_tree: %s\n", message.c_str());
  std::exit(1);
}

// xoshiro256**, seeded through splitmix64. Each purpose gets its own stream
// so that, for example, changing the shape leaves the kvs file unchanged.
struct Rng {
  uint64_t s[4];

  Rng(uint64_t seed, uint64_t stream) {
    uint64_t x = seed ^ (stream * 0xD1B54A32D192ED03ull);
    for (uint64_t& w : s) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }

  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t next() {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }

  // Uniform in [lo, hi] for hi - lo < 2^32: the 64-bit draw times the range,
  // high half, so the bias is below 2^-32 and there is no division.
  uint32_t between(uint32_t lo, uint32_t hi) {
    const uint64_t span = uint64_t{hi} - lo + 1;
    return lo + static_cast<uint32_t>((static_cast<unsigned __int128>(next()) * span) >> 64);
  }
};

enum : uint64_t {
  kStreamLeaves = 1,
  kStreamShape = 2,
  kStreamBranchVersions = 3,
  kStreamChangedLeaves = 4,  // which leaves the copy changes, removes or inserts after
  kStreamChanges = 5,        // the new values, versions and inserted leaves
};

// Buffered output to one file. With keep set nothing is written before
// close(), so the bytes stay readable in data() for the reference hasher.
class Writer {
 public:
  Writer(const std::string& path, bool keep) : path_(path), keep_(keep) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) fail("cannot create " + path + ": " + std::strerror(errno));
    if (!keep_) buf_.reserve(kWriteBuffer);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  uint64_t size() const { return written_ + buf_.size(); }
  void reserve(uint64_t n) { buf_.reserve(n); }
  const std::vector<uint8_t>& data() const { return buf_; }

  void append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    if (!keep_ && buf_.size() >= kWriteBuffer) flush();
  }

  void appendU32(uint32_t v) {
    uint8_t b[4];
    putU32(b, v);
    append(b, 4);
  }

  // n pseudo-random bytes, generated in pieces so a huge value needs no
  // buffer of its own size.
  void appendRandom(Rng& random, uint64_t n) {
    uint8_t piece[4096];
    while (n > 0) {
      const size_t m = static_cast<size_t>(std::min<uint64_t>(n, sizeof piece));
      for (size_t i = 0; i < m; i += 8) {
        const uint64_t r = random.next();
        std::memcpy(piece + i, &r, std::min<size_t>(8, m - i));
      }
      append(piece, m);
      n -= m;
    }
  }

  // Draws exactly what appendRandom(random, n) draws, writing nothing: a
  // leaf left out of a changed copy leaves the stream where the original is.
  static void skipRandom(Rng& random, uint64_t n) {
    while (n > 0) {
      const uint64_t m = std::min<uint64_t>(n, 4096);
      for (uint64_t i = 0; i < m; i += 8) random.next();
      n -= m;
    }
  }

  void close() {
    flush();
    if (std::fclose(file_) != 0) fail("writing " + path_ + ": " + std::strerror(errno));
    file_ = nullptr;
  }

  static void putU32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static void putU64(uint8_t* b, uint64_t v) {
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  void flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) {
      fail("writing " + path_ + ": " + std::strerror(errno));
    }
    written_ += buf_.size();
    buf_.clear();
  }

  std::string path_;
  bool keep_;
  std::FILE* file_ = nullptr;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

uint32_t getU32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint64_t getU64(const uint8_t* b) { return getU32(b) | uint64_t{getU32(b + 4)} << 32; }

// ---- command line ----

enum class Shape { kBalanced, kRandom, kLeft, kRight };

struct Options {
  bool haveLeaves = false;
  uint64_t leaves = 0;
  Shape shape = Shape::kRandom;
  uint32_t keyLo = 32, keyHi = 32;
  uint32_t valueLo = 32, valueHi = 32;
  uint64_t seed = 1;
  uint32_t versionMax = 1000;
  uint32_t share = 0;
  bool full = false;
  std::string fullNodes, fullLeaves;
  bool ascending = false;
  bool haveShapeSeed = false;
  uint64_t shapeSeed = 0;
  uint64_t changed = 0, removed = 0, inserted = 0;
  std::vector<std::string> paths;  // nodes16, leaves16, kvs
};

// Parses all of text as a decimal number no larger than max.
uint64_t parseNumber(const std::string& option, std::string_view text, uint64_t max) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v > max) {
    fail("bad value for " + option + ": \"" + std::string(text) + "\"");
  }
  return v;
}

void parseRange(const std::string& option, std::string_view text, uint32_t* lo, uint32_t* hi) {
  const size_t colon = text.find(':');
  *lo = static_cast<uint32_t>(parseNumber(option, text.substr(0, colon), UINT32_MAX));
  *hi = colon == std::string_view::npos
            ? *lo
            : static_cast<uint32_t>(parseNumber(option, text.substr(colon + 1), UINT32_MAX));
  if (*hi < *lo) fail("bad range for " + option + ": \"" + std::string(text) + "\"");
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      o.paths.push_back(a);
      continue;
    }
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--ascending") {
      o.ascending = true;
      continue;
    }
    const int need = a == "--full" ? 2 : 1;
    if (i + need >= argc) fail("option " + a + " needs " + (need == 2 ? "two values" : "a value"));
    const std::string v = argv[++i];
    if (a == "--leaves") {
      o.leaves = parseNumber(a, v, UINT32_MAX);
      o.haveLeaves = true;
    } else if (a == "--shape") {
      if (v == "balanced") {
        o.shape = Shape::kBalanced;
      } else if (v == "random") {
        o.shape = Shape::kRandom;
      } else if (v == "left") {
        o.shape = Shape::kLeft;
      } else if (v == "right") {
        o.shape = Shape::kRight;
      } else {
        fail("unknown shape \"" + v + "\"");
      }
    } else if (a == "--key") {
      parseRange(a, v, &o.keyLo, &o.keyHi);
    } else if (a == "--value") {
      parseRange(a, v, &o.valueLo, &o.valueHi);
    } else if (a == "--seed") {
      o.seed = parseNumber(a, v, UINT64_MAX);
    } else if (a == "--version-max") {
      o.versionMax = static_cast<uint32_t>(parseNumber(a, v, UINT32_MAX));
    } else if (a == "--share") {
      o.share = static_cast<uint32_t>(parseNumber(a, v, 100));
    } else if (a == "--shape-seed") {
      o.shapeSeed = parseNumber(a, v, UINT64_MAX);
      o.haveShapeSeed = true;
    } else if (a == "--changed") {
      o.changed = parseNumber(a, v, UINT32_MAX);
    } else if (a == "--removed") {
      o.removed = parseNumber(a, v, UINT32_MAX);
    } else if (a == "--inserted") {
      o.inserted = parseNumber(a, v, UINT32_MAX);
    } else if (a == "--full") {
      o.full = true;
      o.fullNodes = v;
      o.fullLeaves = argv[++i];
    } else {
      fail("unknown option " + a + "\n" + kUsage);
    }
  }
  if (o.paths.size() != 3) fail(std::string("expected three file operands\n") + kUsage);
  if (!o.haveLeaves) fail(std::string("--leaves is required\n") + kUsage);
  if (!o.haveShapeSeed) o.shapeSeed = o.seed;
  if (o.ascending && o.keyLo < 8) fail("--ascending needs keys of at least 8 bytes");
  if (o.ascending && o.share > 0) fail("--ascending cannot share kv entries: keys would repeat");
  if ((o.changed > 0 || o.removed > 0 || o.inserted > 0) && !o.ascending) {
    fail("--changed, --removed and --inserted need --ascending");
  }
  if (o.changed + o.removed + o.inserted > o.leaves) {
    fail("--changed, --removed and --inserted together exceed --leaves");
  }
  if (o.leaves - o.removed + o.inserted > UINT32_MAX) fail("the copy would have too many leaves");
  return o;
}

// ---- leaves and kv entries ----

enum class Change : uint8_t { kValue, kVersion, kRemove, kInsertAfter };

// The leaves a changed copy changes: o.changed + o.removed + o.inserted
// distinct leaves of the original tree (Floyd's sampling), the first drawn
// changed (values and versions in turn), the next removed, the rest each
// followed by an inserted leaf. Sorted by leaf.
std::vector<std::pair<uint64_t, Change>> pickChanges(const Options& o) {
  const uint64_t n = o.changed + o.removed + o.inserted;
  std::vector<std::pair<uint64_t, Change>> picked;
  if (n == 0) return picked;
  Rng random(o.seed, kStreamChangedLeaves);
  std::vector<uint64_t> chosen;
  std::set<uint64_t> seen;
  for (uint64_t j = o.leaves - n; j < o.leaves; j++) {
    uint64_t t = random.next() % (j + 1);
    if (seen.count(t) != 0) t = j;
    chosen.push_back(t);
    seen.insert(t);
  }
  for (uint64_t k = 0; k < n; k++) {
    const Change c = k < o.changed               ? (k % 2 == 0 ? Change::kValue : Change::kVersion)
                     : k < o.changed + o.removed ? Change::kRemove
                                                 : Change::kInsertAfter;
    picked.emplace_back(chosen[k], c);
  }
  std::sort(picked.begin(), picked.end());
  return picked;
}

// Writes one leaf record and its kv entry: with keyPrefix set (ascending
// keys) the key starts with it, big-endian, and only the rest is random.
// A value given in newValue replaces the random value bytes (which are still
// drawn, so that the leaves after it come out as in the original).
void writeLeaf(Rng& random, uint32_t version, uint32_t keyLength, uint32_t valueLength,
               const uint64_t* keyPrefix, Rng* newValue, Writer& leaves, Writer& kvs) {
  const uint64_t entryOffset = kvs.size();
  kvs.appendU32(keyLength);
  if (keyPrefix != nullptr) {
    uint8_t b[8];
    for (int k = 0; k < 8; k++) b[k] = static_cast<uint8_t>(*keyPrefix >> (56 - 8 * k));
    kvs.append(b, 8);
    kvs.appendRandom(random, keyLength - 8);
  } else {
    kvs.appendRandom(random, keyLength);
  }
  kvs.appendU32(valueLength);
  if (newValue != nullptr) {
    Writer::skipRandom(random, valueLength);
    kvs.appendRandom(*newValue, valueLength);
  } else {
    kvs.appendRandom(random, valueLength);
  }
  uint8_t rec[kStripped];
  Writer::putU32(rec, version);
  Writer::putU32(rec + 4, keyLength);
  Writer::putU64(rec + 8, entryOffset);
  leaves.append(rec, sizeof rec);
}

// Writes the leaf records (kept in memory: sharing looks back at them, and so
// does the reference hasher) and the kv entries back to back, so entry offsets
// fall wherever the previous lengths put them. Returns the number of leaves
// written: o.leaves, or what a changed copy has.
uint64_t generateLeaves(const Options& o, Writer& leaves, Writer& kvs) {
  Rng random(o.seed, kStreamLeaves);
  Rng changes(o.seed, kStreamChanges);
  const std::vector<std::pair<uint64_t, Change>> picked = pickChanges(o);
  size_t next = 0;  // the first of picked not yet reached
  uint64_t written = 0;
  for (uint64_t i = 0; i < o.leaves; i++) {
    const bool isPicked = next < picked.size() && picked[next].first == i;
    const Change change = isPicked ? picked[next++].second : Change::kValue;
    uint32_t version = random.between(0, o.versionMax);
    if (o.share > 0 && i > 0 && random.between(0, 99) < o.share) {
      const uint64_t j = random.next() % i;
      const uint8_t* earlier = leaves.data().data() + j * kStripped;
      uint8_t rec[kStripped];
      Writer::putU32(rec, version);
      std::memcpy(rec + 4, earlier + 4, 12);  // keyLength and entryOffset
      leaves.append(rec, sizeof rec);
      written++;
      continue;
    }
    const uint32_t keyLength = random.between(o.keyLo, o.keyHi);
    const uint32_t valueLength = random.between(o.valueLo, o.valueHi);
    const uint64_t prefix = 2 * i;
    const uint64_t* keyPrefix = o.ascending ? &prefix : nullptr;
    if (isPicked && change == Change::kRemove) {
      Writer::skipRandom(random, keyLength - (o.ascending ? 8 : 0));
      Writer::skipRandom(random, valueLength);
    } else {
      const bool newValue = isPicked && change == Change::kValue && valueLength > 0;
      if (isPicked && !newValue && change != Change::kInsertAfter) version ^= 1;
      writeLeaf(random, version, keyLength, valueLength, keyPrefix, newValue ? &changes : nullptr,
                leaves, kvs);
      written++;
    }
    if (isPicked && change == Change::kInsertAfter) {
      const uint64_t insertedPrefix = prefix + 1;
      // One draw after another: the order of a call's arguments is unspecified.
      const uint32_t v = changes.between(0, o.versionMax);
      const uint32_t k = changes.between(o.keyLo, o.keyHi);
      const uint32_t n = changes.between(o.valueLo, o.valueHi);
      writeLeaf(changes, v, k, n, &insertedPrefix, nullptr, leaves, kvs);
      written++;
    }
  }
  return written;
}

// ---- the tree shape, in post-order ----

struct Branch {
  uint32_t height;  // the true height; the record stores its low byte
  uint32_t pendingTrees;
  uint32_t version;
  uint32_t leafCount;
  uint32_t rightFirstLeaf;
};

void encodeBranch(const Branch& b, uint8_t rec[kStripped]) {
  std::memset(rec, 0, kStripped);
  rec[0] = static_cast<uint8_t>(b.height & 0xFF);
  rec[1] = static_cast<uint8_t>(b.pendingTrees);
  Writer::putU32(rec + 4, b.version);
  Writer::putU32(rec + 8, b.leafCount);
  Writer::putU32(rec + 12, b.rightFirstLeaf);
}

// Walks the tree of leafCount leaves depth first, calling onLeaf(i) for each
// leaf from left to right and onBranch(branch) for each branch in post-order.
// The walk keeps its own stack: a left vine is as deep as it has leaves.
template <class OnLeaf, class OnBranch>
void walkShape(const Options& o, uint64_t leafCount, OnLeaf onLeaf, OnBranch onBranch) {
  struct Frame {
    uint32_t first, count, leftCount;
    uint32_t leftHeight;
    uint16_t pendingTrees;  // ancestors whose right subtree holds this one
    uint16_t state;         // 0: not split yet, 1: left done, 2: right done
  };
  Rng shape(o.shapeSeed, kStreamShape);
  Rng versions(o.seed, kStreamBranchVersions);
  std::vector<Frame> stack;
  if (leafCount > 0) stack.push_back({0, static_cast<uint32_t>(leafCount), 0, 0, 0, 0});
  uint32_t childHeight = 0;  // the height of the subtree just finished
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.count == 1) {
      onLeaf(f.first);
      childHeight = 0;
      stack.pop_back();
      continue;
    }
    if (f.state == 0) {
      switch (o.shape) {
        case Shape::kBalanced:
          f.leftCount = f.count - f.count / 2;
          break;
        case Shape::kRandom:
          f.leftCount = shape.between(1, f.count - 1);
          break;
        case Shape::kLeft:
          f.leftCount = f.count - 1;
          break;
        case Shape::kRight:
          f.leftCount = 1;
          break;
      }
      f.state = 1;
      const Frame left{f.first, f.leftCount, 0, 0, f.pendingTrees, 0};
      stack.push_back(left);  // invalidates f
    } else if (f.state == 1) {
      f.leftHeight = childHeight;
      f.state = 2;
      const Frame right{f.first + f.leftCount,
                        f.count - f.leftCount,
                        0,
                        0,
                        static_cast<uint16_t>(f.pendingTrees + 1),
                        0};
      if (right.count >= 2 && right.pendingTrees > 255) {
        fail("a branch over leaves " + std::to_string(right.first) + " to " +
             std::to_string(uint64_t{right.first} + right.count - 1) +
             " would have more than 255 pending subtrees; such a tree cannot be stored");
      }
      stack.push_back(right);
    } else {
      const Branch b{std::max(f.leftHeight, childHeight) + 1, f.pendingTrees,
                     versions.between(0, o.versionMax), f.count, f.first + f.leftCount};
      childHeight = b.height;
      stack.pop_back();
      onBranch(b);
    }
  }
}

// ---- the reference hasher ----

void appendUvarint(std::vector<uint8_t>& buf, uint64_t u) {
  while (u >= 0x80) {
    buf.push_back(static_cast<uint8_t>(u | 0x80));
    u >>= 7;
  }
  buf.push_back(static_cast<uint8_t>(u));
}

// Zigzag: every value hashed here is non-negative, so this is 2x, but the
// negative half is kept so the function means what its name says.
void appendVarint(std::vector<uint8_t>& buf, int64_t x) {
  const uint64_t u = x >= 0 ? uint64_t(x) << 1 : ~(uint64_t(x) << 1);
  appendUvarint(buf, u);
}

void appendBytes(std::vector<uint8_t>& buf, const uint8_t* p, size_t n) {
  appendUvarint(buf, n);
  buf.insert(buf.end(), p, p + n);
}

struct Digest {
  uint8_t b[kDigest];
};

// SHA-256 through one reused digest context: the one-shot call looks the
// algorithm up again on every message, which triples the cost of the small
// preimages hashed here.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) fail("cannot set up SHA-256");
  }
  ~Sha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Digest operator()(const uint8_t* p, size_t n) {
    Digest d;
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 || EVP_DigestUpdate(ctx_, p, n) != 1 ||
        EVP_DigestFinal_ex(ctx_, d.b, &len) != 1 || len != kDigest) {
      fail("SHA-256 failed");
    }
    return d;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// Hashes the tree as the walk delivers it: leaves arrive left to right and a
// branch arrives right after its two subtrees, so the subtrees still waiting
// for a parent form a stack whose top two are the branch's children. Its own
// view of each subtree (first leaf, leaf count, height) checks the record the
// walk made, so a slip in either one stops the run instead of shipping wrong
// expectations.
class Reference {
 public:
  Reference(const Options& o, const std::vector<uint8_t>& leaves, const std::vector<uint8_t>& kvs)
      : leaves_(leaves),
        kvs_(kvs),
        outNodes_(o.fullNodes, false),
        outLeaves_(o.fullLeaves, false) {}

  void leaf(uint32_t i) {
    const uint8_t* rec = leaves_.data() + uint64_t{i} * kStripped;
    const uint32_t version = getU32(rec);
    const uint32_t keyLength = getU32(rec + 4);
    const uint64_t entry = getU64(rec + 8);
    const uint8_t* key = kvs_.data() + entry + 4;
    const uint32_t valueLength = getU32(key + keyLength);
    const Digest valueDigest = sha256_(key + keyLength + 4, valueLength);
    buf_.clear();
    appendVarint(buf_, 0);  // height
    appendVarint(buf_, 1);  // size
    appendVarint(buf_, version);
    appendBytes(buf_, key, keyLength);
    appendBytes(buf_, valueDigest.b, kDigest);
    const Subtree s{sha256_(buf_.data(), buf_.size()), i, 1, 0};
    outLeaves_.append(rec, kStripped);
    outLeaves_.append(s.hash.b, kDigest);
    pending_.push_back(s);
  }

  void branch(const Branch& b) {
    if (pending_.size() < 2) fail("internal error: branch without two subtrees");
    const Subtree right = pending_.back();
    pending_.pop_back();
    const Subtree left = pending_.back();
    pending_.pop_back();
    const Subtree s{
        {}, left.first, left.leafCount + right.leafCount, std::max(left.height, right.height) + 1};
    if (b.pendingTrees != pending_.size() || b.leafCount != s.leafCount ||
        b.rightFirstLeaf != right.first || b.height != s.height) {
      fail("internal error: branch record disagrees with the tree");
    }
    uint8_t rec[kStripped];
    encodeBranch(b, rec);
    buf_.clear();
    appendVarint(buf_, rec[0]);  // the stored height byte, not the true height
    appendVarint(buf_, s.leafCount);
    appendVarint(buf_, b.version);
    appendBytes(buf_, left.hash.b, kDigest);
    appendBytes(buf_, right.hash.b, kDigest);
    pending_.push_back(s);
    pending_.back().hash = sha256_(buf_.data(), buf_.size());
    outNodes_.append(rec, kStripped);
    outNodes_.append(pending_.back().hash.b, kDigest);
  }

  // Closes both files and prints the root line when the tree has a root.
  void finish() {
    outNodes_.close();
    outLeaves_.close();
    if (pending_.size() > 1) fail("internal error: subtrees left without a parent");
    if (pending_.empty()) return;
    char hex[2 * kDigest + 1];
    for (size_t i = 0; i < kDigest; i++) {
      std::snprintf(hex + 2 * i, 3, "%02x", pending_[0].hash.b[i]);
    }
    std::printf("ROOT %s\n", hex);
  }

 private:
  struct Subtree {
    Digest hash;
    uint32_t first;
    uint32_t leafCount;
    uint32_t height;
  };

  const std::vector<uint8_t>& leaves_;
  const std::vector<uint8_t>& kvs_;
  Writer outNodes_, outLeaves_;
  std::vector<Subtree> pending_;
  std::vector<uint8_t> buf_;
  Sha256 sha256_;
};

// ---- the sample check ----

// A whole file mapped read-only (the sample check reads a few records of
// files far larger than memory).
struct Mapped {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  explicit Mapped(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) fail("cannot open " + path);
    size = static_cast<uint64_t>(st.st_size);
    if (size > 0) {
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) fail("cannot map " + path);
      data = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
  }
};

int checkSample(uint64_t k, char** paths) {
  const Mapped nodes(paths[0]), leaves(paths[1]), kvs(paths[2]), nodes48(paths[3]),
      leaves48(paths[4]);
  const uint64_t leafCount = leaves.size / kStripped, branchCount = nodes.size / kStripped;
  if (nodes48.size != branchCount * 48 || leaves48.size != leafCount * 48) {
    std::printf("check: output lengths differ from the inputs'\n");
    return 1;
  }
  Sha256 sha256;
  std::vector<uint8_t> buf;
  uint64_t bad = 0;
  auto matches = [&](const Mapped& in, const Mapped& out, uint64_t i, const Digest& d) {
    return std::memcmp(out.data + 48 * i, in.data + kStripped * i, kStripped) == 0 &&
           std::memcmp(out.data + 48 * i + kStripped, d.b, kDigest) == 0;
  };
  for (uint64_t n = 0; n < k && leafCount > 0; n++) {
    const uint64_t i = k == 1 ? 0 : n * (leafCount - 1) / (k - 1);
    const uint8_t* rec = leaves.data + i * kStripped;
    const uint32_t keyLength = getU32(rec + 4);
    const uint64_t entry = getU64(rec + 8);
    if (entry > kvs.size || kvs.size - entry < 8 + uint64_t{keyLength})
      fail("kv entry outside kvs");
    const uint8_t* key = kvs.data + entry + 4;
    const uint32_t valueLength = getU32(key + keyLength);
    if (kvs.size - entry - 8 - keyLength < valueLength) fail("kv value outside kvs");
    const Digest value = sha256(key + keyLength + 4, valueLength);
    buf.clear();
    appendVarint(buf, 0);
    appendVarint(buf, 1);
    appendVarint(buf, getU32(rec));
    appendBytes(buf, key, keyLength);
    appendBytes(buf, value.b, kDigest);
    if (!matches(leaves, leaves48, i, sha256(buf.data(), buf.size()))) bad++;
  }
  for (uint64_t n = 0; n < k && branchCount > 0; n++) {
    const uint64_t a = k == 1 ? branchCount - 1 : n * (branchCount - 1) / (k - 1);
    const uint8_t* rec = nodes.data + a * kStripped;
    const uint32_t pending = rec[1], count = getU32(rec + 8), split = getU32(rec + 12);
    // The children from the record alone: the subtree's leaves end at
    // a + pending + 1, and a one-leaf side is recognised by where the split is.
    const uint64_t lastLeaf = a + pending + 1;
    const uint64_t firstLeaf = lastLeaf + 1 - count;
    const uint8_t* left = split == firstLeaf + 1
                              ? leaves48.data + 48 * firstLeaf
                              : nodes48.data + 48 * (uint64_t{split} - pending - 2);
    const uint8_t* right =
        split == lastLeaf ? leaves48.data + 48 * uint64_t{split} : nodes48.data + 48 * (a - 1);
    buf.clear();
    appendVarint(buf, rec[0]);
    appendVarint(buf, count);
    appendVarint(buf, getU32(rec + 4));
    appendBytes(buf, left + kStripped, kDigest);
    appendBytes(buf, right + kStripped, kDigest);
    if (!matches(nodes, nodes48, a, sha256(buf.data(), buf.size()))) bad++;
  }
  const uint64_t leavesChecked = leafCount > 0 ? k : 0, branchesChecked = branchCount > 0 ? k : 0;
  std::printf("check: %llu leaves, %llu branches, %llu wrong\n",
              static_cast<unsigned long long>(leavesChecked),
              static_cast<unsigned long long>(branchesChecked),
              static_cast<unsigned long long>(bad));
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--check") {
    return checkSample(parseNumber("--check", argv[2], uint64_t{1} << 32), argv + 3);
  }
  const Options o = parseOptions(argc, argv);
  // Every output is created before any work, so a bad path fails at once.
  Writer nodes(o.paths[0], false);
  Writer leaves(o.paths[1], true);
  Writer kvs(o.paths[2], o.full);
  std::optional<Reference> ref;
  if (o.full) ref.emplace(o, leaves.data(), kvs.data());

  leaves.reserve(o.leaves * kStripped);
  const uint64_t leafCount = generateLeaves(o, leaves, kvs);
  walkShape(
      o, leafCount,
      [&](uint32_t i) {
        if (ref) ref->leaf(i);
      },
      [&](const Branch& b) {
        uint8_t rec[kStripped];
        encodeBranch(b, rec);
        nodes.append(rec, kStripped);
        if (ref) ref->branch(b);
      });

  // The reference reads the kept leaves and kvs bytes, which closing frees.
  if (ref) ref->finish();
  nodes.close();
  leaves.close();
  kvs.close();
  return 0;
}
