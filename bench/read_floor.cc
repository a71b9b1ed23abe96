// The floor under everything verify does besides hashing: map the three files
// and read every cache line of them once, mapping the pages the way verify
// does (a batch ahead of each thread), then release every mapping. The work
// is split over the same threads as verify's. No hash is computed and nothing
// is checked, so verify can never be faster than this plus its hashing.
//
// Usage: read_floor NODES48 LEAVES48 KVS [THREADS]
// THREADS defaults to the processors of the affinity set.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cpus.h"
#include "mapped.h"
#include "pages_ahead.h"

using merkfix::Bytes;
using merkfix::MappedFile;
using merkfix::PagesAhead;

namespace {

// Reads one word of every cache line of in[lo, hi).
uint64_t readLines(Bytes in, size_t lo, size_t hi) {
  PagesAhead ahead(in.first(hi), lo, PagesAhead::Use::kRead);
  uint64_t sum = 0;
  for (size_t i = lo; i + 8 <= hi; i += 64) {
    ahead.reach(i + 8);
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    sum += w;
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
    std::fprintf(stderr, "usage: read_floor NODES48 LEAVES48 KVS [THREADS]\n");
    return 2;
  }

  // Mapped and released through the same calls as verify's files.
  const auto start = std::chrono::steady_clock::now();
  MappedFile nodes = merkfix::mmapRO(argv[1]);
  MappedFile leaves = merkfix::mmapRO(argv[2]);
  MappedFile kvs = merkfix::mmapRO(argv[3]);

  std::vector<std::thread> workers;
  std::vector<uint64_t> sums(threads);
  for (unsigned long t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (Bytes file : {leaves.bytes(), kvs.bytes(), nodes.bytes()}) {
        const size_t per = (file.size() + threads - 1) / threads;
        sums[t] +=
            readLines(file, std::min(file.size(), per * t), std::min(file.size(), per * (t + 1)));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const size_t bytes = nodes.view.size() + leaves.view.size() + kvs.view.size();
  merkfix::unmap(kvs, false);
  merkfix::unmap(leaves, false);
  merkfix::unmap(nodes, false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  uint64_t sum = 0;
  for (uint64_t s : sums) sum ^= s;
  std::printf("seconds %.3f (threads %lu, bytes %zu, fold %02x)\n", seconds, threads, bytes,
              static_cast<unsigned>(sum & 0xff));
  return 0;
}
