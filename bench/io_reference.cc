// The sequential read-and-write reference: everything refill does besides hashing: map the three
// inputs and read every cache line of them once, create the two outputs at
// refill's sizes (emptied, sized, reserved, mapped), write every byte of them
// once, mapping the pages the way refill does (a batch ahead of each thread),
// then write them back and release every mapping. The work is split over
// the same threads as refill's. No hash is computed and nothing is checked,
// so refill can never be faster than this plus its hashing.
//
// Usage: io_reference NODES16 LEAVES16 KVS OUTDIR [THREADS]
// THREADS defaults to the processors of the affinity set. The outputs,
// OUTDIR/io_reference.n48 and OUTDIR/io_reference.l48, are removed at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/mapping.h"
#include "io/cpus.h"
#include "io/pages_ahead.h"

using merkfix::Bytes;
using merkfix::MappedInput;
using merkfix::MappedOutput;
using merkfix::PagesAhead;

namespace {

// Reads one word of every cache line of in[lo, hi).
uint64_t readLines(Bytes in, size_t lo, size_t hi) {
  PagesAhead ahead(in, lo, PagesAhead::Use::kRead);
  uint64_t sum = 0;
  for (size_t i = lo; i + 8 <= hi; i += 64) {
    ahead.reach(i + 8);
    uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    sum += w;
  }
  return sum;
}

// Writes records [lo, hi) of a 48-byte output from the 16-byte records of in,
// with a filler where the hash goes.
void writeRecords(Bytes in, merkfix::MutableBytes out, size_t lo, size_t hi) {
  PagesAhead inAhead(in, lo * 16, PagesAhead::Use::kRead);
  PagesAhead outAhead(out, lo * 48, PagesAhead::Use::kWrite);
  for (size_t i = lo; i < hi; ++i) {
    inAhead.reach((i + 1) * 16);
    outAhead.reach((i + 1) * 48);
    std::memcpy(out.data() + i * 48, in.data() + i * 16, 16);
    std::memset(out.data() + i * 48 + 16, static_cast<int>(i), 32);
  }
}

bool parse(const char* s, unsigned long* v) {
  char* end = nullptr;
  *v = std::strtoul(s, &end, 10);
  return *s != '\0' && *end == '\0' && *v > 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long threads = static_cast<unsigned long>(merkfix::affinityCpuCount());
  if ((argc != 5 && argc != 6) || (argc == 6 && !parse(argv[5], &threads))) {
    std::fprintf(stderr, "usage: io_reference NODES16 LEAVES16 KVS OUTDIR [THREADS]\n");
    return 2;
  }
  const std::string nodesOut = std::string(argv[4]) + "/io_reference.n48";
  const std::string leavesOut = std::string(argv[4]) + "/io_reference.l48";

  // Mapped, sized and released through the same calls as refill's files.
  const auto start = std::chrono::steady_clock::now();
  MappedInput nodes = merkfix::mapInput(argv[1]);
  MappedInput leaves = merkfix::mapInput(argv[2]);
  MappedInput kvs = merkfix::mapInput(argv[3]);
  MappedOutput outNodes, outLeaves;
  merkfix::die(merkfix::openRW(nodesOut, {}, &outNodes));
  merkfix::die(merkfix::openRW(leavesOut, {}, &outLeaves));
  merkfix::Error nodesErr;
  std::thread sizing(
      [&] { nodesErr = merkfix::sizeAndMap(outNodes, nodes.view.size() / 16 * 48); });
  const merkfix::Error leavesErr = merkfix::sizeAndMap(outLeaves, leaves.view.size() / 16 * 48);
  sizing.join();
  merkfix::die(nodesErr);
  merkfix::die(leavesErr);

  std::vector<std::thread> workers;
  std::vector<uint64_t> sums(threads);
  for (unsigned long t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      auto share = [&](size_t n, size_t* lo, size_t* hi) {
        const size_t per = (n + threads - 1) / threads;
        *lo = std::min(n, per * t);
        *hi = std::min(n, per * (t + 1));
      };
      size_t lo, hi;
      share(kvs.view.size(), &lo, &hi);
      sums[t] = readLines(kvs.view, lo, hi);
      share(leaves.view.size() / 16, &lo, &hi);
      writeRecords(leaves.view, outLeaves.view, lo, hi);
      share(nodes.view.size() / 16, &lo, &hi);
      writeRecords(nodes.view, outNodes.view, lo, hi);
    });
  }
  for (std::thread& w : workers) w.join();
  const size_t inputBytes = nodes.view.size() + leaves.view.size() + kvs.view.size();
  const size_t outputBytes = outNodes.view.size() + outLeaves.view.size();
  merkfix::release(outNodes, true);
  merkfix::release(outLeaves, true);
  merkfix::release(kvs);
  merkfix::release(leaves);
  merkfix::release(nodes);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ::unlink(nodesOut.c_str());
  ::unlink(leavesOut.c_str());
  uint64_t sum = 0;
  for (uint64_t s : sums) sum ^= s;
  std::printf("seconds %.3f (threads %lu, input bytes %zu, output bytes %zu, fold %02x)\n", seconds,
              threads, inputBytes, outputBytes, static_cast<unsigned>(sum & 0xff));
  return 0;
}
