// The reading reference: everything verify does besides hashing: map the three files
// as verify does, read them once the way verify reads them (in place through the
// mappings, the disk asked ahead of the reader, the pages mapped by its faults and
// taken out of the page tables again behind it) and read every cache line, then
// release every mapping.
// The work is split over the same threads as verify's. No hash is computed and
// nothing is checked, so verify can never be faster than this plus its hashing.
//
// Usage: read_reference NODES48 LEAVES48 KVS [THREADS]
// THREADS defaults to the processors of the affinity set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "app/mapping.h"
#include "io/cpus.h"
#include "io/page_plan.h"
#include "io/pages_ahead.h"

using merkfix::MappedInput;

namespace {

// Reads one word of every cache line of bytes [lo, hi) of a mapped view,
// asking the disk ahead and handing the pages back in stretches behind.
uint64_t readLines(merkfix::Bytes view, size_t lo, size_t hi, merkfix::PagesAhead::Use use) {
  constexpr size_t kStretch = size_t{12} << 20;
  merkfix::PagesAhead ahead(view.first(hi), lo, use);
  uint64_t sum = 0;
  size_t handed = lo;
  for (size_t at = lo; at + 8 <= hi; at += 64) {
    ahead.reach(at + 64);
    uint64_t w;
    std::memcpy(&w, view.data() + at, 8);
    sum += w;
    if (at >= handed + 2 * kStretch) {
      merkfix::unmapPages(view, handed, handed + kStretch);
      handed += kStretch;
    }
  }
  return sum;
}

bool parse(const char* s, unsigned long* v) {
  char* end = nullptr;
  *v = std::strtoul(s, &end, 10);
  return *s != '\0' && *end == '\0' && *v > 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long threads = static_cast<unsigned long>(merkfix::affinityCpuCount());
  if ((argc != 4 && argc != 5) || (argc == 5 && !parse(argv[4], &threads))) {
    std::fprintf(stderr, "usage: read_reference NODES48 LEAVES48 KVS [THREADS]\n");
    return 2;
  }

  // Mapped and released through the same calls as verify's files.
  const auto start = std::chrono::steady_clock::now();
  MappedInput nodes = merkfix::mapInput(argv[1]);
  MappedInput leaves = merkfix::mapInput(argv[2]);
  MappedInput kvs = merkfix::mapInput(argv[3]);
  // Each file's pages taken as verify's plan says.
  const merkfix::RunPlan plan =
      merkfix::planRun(merkfix::RunFacts{.mode = merkfix::RunMode::kVerify,
                                         .faultsAlone = {merkfix::faultsMapPageAlone(nodes.view),
                                                         merkfix::faultsMapPageAlone(leaves.view),
                                                         merkfix::faultsMapPageAlone(kvs.view)}});

  std::vector<std::thread> workers;
  std::vector<uint64_t> sums(threads);
  for (unsigned long t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      const std::pair<const MappedInput*, merkfix::PagesAhead::Use> files[] = {
          {&leaves, plan.checkReads[1]}, {&kvs, plan.checkReads[2]}, {&nodes, plan.checkReads[0]}};
      for (const auto& [file, use] : files) {
        const size_t size = file->view.size();
        const size_t per = (size + threads - 1) / threads;
        sums[t] +=
            readLines(file->view, std::min(size, per * t), std::min(size, per * (t + 1)), use);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const size_t bytes = nodes.view.size() + leaves.view.size() + kvs.view.size();
  merkfix::release(kvs);
  merkfix::release(leaves);
  merkfix::release(nodes);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  uint64_t sum = 0;
  for (uint64_t s : sums) sum ^= s;
  std::printf("seconds %.3f (threads %lu, bytes %zu, fold %02x)\n", seconds, threads, bytes,
              static_cast<unsigned>(sum & 0xff));
  return 0;
}
