// Benchmarks of looking keys up (lookupKeys, what get and prove run) in a
// tree whose files the caller made (bench/lookup_bench.sh): batches of 1,
// 10^3 and 10^5 random keys of the tree's own leaves, or each just above one
// (absent, between two neighbours), on one thread and on every processor,
// with and without the proofs' neighbour paths and hash checks. Each reports
// the records one lookup read. BM_LookupBatch is what keeps the sharing of
// a large batch among the workers (LookupOptions::parallelFrom).
//
// Environment: LOOKUP_TREE, the tree's files without their endings
// (LOOKUP_TREE.n48, .l48, .kvs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "io/cpus.h"
#include "tree/lookup.h"
#include "tree/records.h"

namespace merkfix {
namespace {

struct Tree {
  MappedInput nodes, leaves, kvs;
};

const Tree& tree() {
  static Tree* t = [] {
    const char* base = std::getenv("LOOKUP_TREE");
    if (base == nullptr) {
      std::fprintf(stderr, "lookup_bench: LOOKUP_TREE names no tree (see bench/lookup_bench.sh)\n");
      std::exit(2);
    }
    return new Tree{mapInput(std::string(base) + ".n48"), mapInput(std::string(base) + ".l48"),
                    mapInput(std::string(base) + ".kvs")};
  }();
  return *t;
}

// count keys of random leaves, or each with a byte 00 after it (absent).
std::vector<std::vector<uint8_t>> randomKeys(size_t count, bool absent) {
  const Tree& t = tree();
  const int64_t n = static_cast<int64_t>(t.leaves.view.size() / kFullSize);
  std::mt19937_64 rng(count * 2 + absent);
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < count; ++i) {
    Entry e;
    readEntry(t.kvs.view, readLeaf(t.leaves.view, static_cast<int64_t>(rng() % n), kFullSize), &e);
    keys.emplace_back(e.key.begin(), e.key.end());
    if (absent) keys.back().push_back(0);
  }
  return keys;
}

// Arguments: keys, all processors (1) or one (0), proofs (1) or not, absent
// keys (1) or present.
void BM_LookupBatch(benchmark::State& state) {
  const Tree& t = tree();
  const auto keys = randomKeys(static_cast<size_t>(state.range(0)), state.range(3) != 0);
  const std::vector<Bytes> views(keys.begin(), keys.end());
  const LookupOptions options{.workers = state.range(1) != 0 ? affinityCpuCount() : 1,
                              .proofs = state.range(2) != 0};
  int64_t records = 0;
  for (auto _ : state) {
    const LookupResult r = lookupKeys({t.nodes.view, t.leaves.view, t.kvs.view}, views, options);
    if (r.fault.kind != LookupFault::Kind::kNone) state.SkipWithError("the tree is faulty");
    records = r.recordsRead;
    benchmark::DoNotOptimize(r.keys.data());
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["records/key"] = static_cast<double>(records) / static_cast<double>(keys.size());
  state.counters["workers"] = options.workers;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LookupBatch)
    ->ArgNames({"keys", "all_cpus", "proofs", "absent"})
    ->ArgsProduct({{1, 1000, 100000}, {0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace merkfix

BENCHMARK_MAIN();
