// Micro-benchmarks of the leaf hashing on one thread, the files in memory:
// refill's leaf phase writing full records (hashLeaves) and verify's leaf
// check comparing the hashes with the stored ones (hashLeafGroups), per
// leaf, on 32-byte keys and values (kv entries all apart, or 30% of the
// leaves sharing an earlier one's) and on 16 KiB keys. The trees are larger
// than the processor's caches, as the files of a real run are, and their kv
// entries lie in leaf order, as in any file the store writes. The time per
// leaf here is the hashing and the work around it; the system's part of a
// whole run (readying pages, unmapping) is not in it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tree/leaf_hasher.h"
#include "tree/leaves.h"
#include "tree/records.h"
#include "tree/stored_hashes.h"

namespace merkfix {
namespace {

// A tree's leaf files in memory: leaves16 and kvs, and the full records the
// refill of them writes (the stored hashes that verify's check compares).
struct LeafFiles {
  std::vector<uint8_t> leaves16, kvs, leaves48;
};

uint64_t nextRandom(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// A tree of count leaves with keys and values of the given lengths, made once;
// a share of them (in percent) reuse the kv entry of a random earlier leaf.
const LeafFiles& files(const benchmark::State& state) {
  const int64_t count = state.range(0);
  const auto keyLength = static_cast<uint32_t>(state.range(1));
  const auto valueLength = static_cast<uint32_t>(state.range(2));
  const int64_t share = state.range(3);
  const int64_t name = ((count * 100003 + keyLength) * 1009 + valueLength) * 101 + share;
  static std::vector<std::pair<int64_t, LeafFiles>> made;
  for (const auto& [key, f] : made) {
    if (key == name) return f;
  }
  LeafFiles f;
  const size_t entry = 8 + size_t{keyLength} + valueLength;
  f.leaves16.resize(static_cast<size_t>(count) * kStrippedSize);
  f.kvs.resize(static_cast<size_t>(count) * entry);
  uint64_t s = 0x9e3779b97f4a7c15u;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* r = f.leaves16.data() + static_cast<size_t>(i) * kStrippedSize;
    const uint32_t version = static_cast<uint32_t>(nextRandom(s) % 1001);
    std::memcpy(r, &version, 4);
    if (i > 0 && static_cast<int64_t>(nextRandom(s) % 100) < share) {
      const uint8_t* earlier =
          f.leaves16.data() + static_cast<size_t>(nextRandom(s) % i) * kStrippedSize;
      std::memcpy(r + 4, earlier + 4, 12);  // its key length and entry
      continue;
    }
    const uint64_t offset = static_cast<uint64_t>(i) * entry;
    std::memcpy(r + 4, &keyLength, 4);
    std::memcpy(r + 8, &offset, 8);
    uint8_t* e = f.kvs.data() + offset;
    std::memcpy(e, &keyLength, 4);
    for (size_t b = 4; b < 4 + keyLength; b += 8) {
      const uint64_t v = nextRandom(s);
      std::memcpy(e + b, &v, std::min<size_t>(8, 4 + keyLength - b));
    }
    std::memcpy(e + 4 + keyLength, &valueLength, 4);
    for (size_t b = 8 + keyLength; b < entry; b += 8) {
      const uint64_t v = nextRandom(s);
      std::memcpy(e + b, &v, std::min<size_t>(8, entry - b));
    }
  }
  f.leaves48.resize(static_cast<size_t>(count) * kFullSize);
  hashLeaves(f.leaves16, f.kvs, MutableBytes(f.leaves48), 0, count);
  made.emplace_back(name, std::move(f));
  return made.back().second;
}

// Refill's leaf phase on one thread: every leaf's full record written.
void refillLeaves(benchmark::State& state) {
  const int64_t count = state.range(0);
  const LeafFiles& f = files(state);
  std::vector<uint8_t> out(f.leaves48.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(hashLeaves(f.leaves16, f.kvs, MutableBytes(out), 0, count));
    benchmark::ClobberMemory();
  }
  if (out != f.leaves48) state.SkipWithError("the records differ from the first refill's");
  state.SetItemsProcessed(state.iterations() * count);
}

// Verify's leaf check on one thread, in chunks as verify takes them: every
// leaf hash compared with the stored one.
void verifyLeaves(benchmark::State& state) {
  const int64_t count = state.range(0);
  const LeafFiles& f = files(state);
  const LeafInput in{f.leaves48, kFullSize, f.kvs, PagesAhead::Use::kByFaults};
  LeafScratch scratch;
  int64_t mismatches = 0;
  for (auto _ : state) {
    for (int64_t lo = 0; lo < count; lo += kCheckChunk) {
      hashLeafGroups(in, lo, std::min(count, lo + kCheckChunk), scratch,
                     [&](int64_t first, int64_t n, const uint8_t(*hashes)[kDigestSize]) {
                       for (int64_t j = 0; j < n; ++j) {
                         mismatches += std::memcmp(hashes[j], hashAt(Bytes(f.leaves48), first + j),
                                                   kDigestSize) != 0;
                       }
                     });
    }
  }
  if (mismatches != 0) state.SkipWithError("a leaf hash differs from the stored one");
  state.SetItemsProcessed(state.iterations() * count);
}

// Leaves, key length, value length, percent of leaves sharing an earlier entry.
void shapes(benchmark::internal::Benchmark* b) {
  b->Args({1 << 20, 32, 32, 0})->Args({1 << 20, 32, 32, 30})->Args({4096, 16384, 32, 0});
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(refillLeaves)->Apply(shapes);
BENCHMARK(verifyLeaves)->Apply(shapes);

}  // namespace
}  // namespace merkfix

BENCHMARK_MAIN();
