// The floor under everything refill does besides hashing: map the three
// inputs and read every cache line of them once, create the two outputs at
// refill's sizes (emptied, sized, reserved, mapped), write every byte of them
// once, mapping the pages the way refill does (a batch ahead of each thread),
// then write them back and release every mapping. The work is split over
// the same threads as refill's. No hash is computed and nothing is checked,
// so refill can never be faster than this plus its hashing.
//
// Usage: io_floor NODES16 LEAVES16 KVS OUTDIR [THREADS]
// THREADS defaults to the processors of the affinity set. The outputs,
// OUTDIR/io_floor.n48 and OUTDIR/io_floor.l48, are removed at the end.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pages_ahead.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

struct Map {
  uint8_t* data = nullptr;
  size_t size = 0;
  int fd = -1;
};

Map mapInput(const char* path) {
  Map m;
  m.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (m.fd < 0 || ::fstat(m.fd, &st) != 0) fail(path);
  m.size = static_cast<size_t>(st.st_size);
  if (m.size == 0) return m;
  void* p = ::mmap(nullptr, m.size, PROT_READ, MAP_SHARED, m.fd, 0);
  if (p == MAP_FAILED) fail(path);
  m.data = static_cast<uint8_t*>(p);
  return m;
}

Map mapOutput(const std::string& path, size_t size) {
  Map m;
  m.size = size;
  m.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m.fd < 0 || ::ftruncate(m.fd, 0) != 0 || ::ftruncate(m.fd, static_cast<off_t>(size)) != 0 ||
      ::posix_fallocate(m.fd, 0, static_cast<off_t>(size)) != 0) {
    fail(path);
  }
  if (size == 0) return m;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
  if (p == MAP_FAILED) fail(path);
  m.data = static_cast<uint8_t*>(p);
  return m;
}

void release(Map& m, bool sync) {
  if (m.data != nullptr) {
    if (sync && ::msync(m.data, m.size, MS_SYNC) != 0) fail("msync");
    if (::munmap(m.data, m.size) != 0) fail("munmap");
  }
  if (::close(m.fd) != 0) fail("close");
}

// Reads one word of every cache line of in[lo, hi).
uint64_t readLines(const Map& in, size_t lo, size_t hi) {
  merkfix::PagesAhead ahead(merkfix::Bytes(in.data, in.size), lo, merkfix::PagesAhead::Use::kRead);
  uint64_t sum = 0;
  for (size_t i = lo; i + 8 <= hi; i += 64) {
    ahead.reach(i + 8);
    uint64_t w;
    std::memcpy(&w, in.data + i, 8);
    sum += w;
  }
  return sum;
}

// Writes records [lo, hi) of a 48-byte output from the 16-byte records of in,
// with a filler where the hash goes.
void writeRecords(const Map& in, Map& out, size_t lo, size_t hi) {
  using merkfix::PagesAhead;
  PagesAhead inAhead(merkfix::Bytes(in.data, in.size), lo * 16, PagesAhead::Use::kRead);
  PagesAhead outAhead(merkfix::Bytes(out.data, out.size), lo * 48, PagesAhead::Use::kWrite);
  for (size_t i = lo; i < hi; ++i) {
    inAhead.reach((i + 1) * 16);
    outAhead.reach((i + 1) * 48);
    std::memcpy(out.data + i * 48, in.data + i * 16, 16);
    std::memset(out.data + i * 48 + 16, static_cast<int>(i), 32);
  }
}

bool parse(const char* s, unsigned long* v) {
  char* end = nullptr;
  *v = std::strtoul(s, &end, 10);
  return *s != '\0' && *end == '\0' && *v > 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long threads = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) threads = CPU_COUNT(&set);
  if (threads == 0) threads = 1;
  if ((argc != 5 && argc != 6) || (argc == 6 && !parse(argv[5], &threads))) {
    std::fprintf(stderr, "usage: io_floor NODES16 LEAVES16 KVS OUTDIR [THREADS]\n");
    return 2;
  }
  const std::string nodesOut = std::string(argv[4]) + "/io_floor.n48";
  const std::string leavesOut = std::string(argv[4]) + "/io_floor.l48";

  const auto start = std::chrono::steady_clock::now();
  Map nodes = mapInput(argv[1]), leaves = mapInput(argv[2]), kvs = mapInput(argv[3]);
  Map outNodes, outLeaves;
  std::thread sizing([&] { outNodes = mapOutput(nodesOut, nodes.size / 16 * 48); });
  outLeaves = mapOutput(leavesOut, leaves.size / 16 * 48);
  sizing.join();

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
      share(kvs.size, &lo, &hi);
      sums[t] = readLines(kvs, lo, hi);
      share(leaves.size / 16, &lo, &hi);
      writeRecords(leaves, outLeaves, lo, hi);
      share(nodes.size / 16, &lo, &hi);
      writeRecords(nodes, outNodes, lo, hi);
    });
  }
  for (std::thread& w : workers) w.join();
  release(outNodes, true);
  release(outLeaves, true);
  release(kvs, false);
  release(leaves, false);
  release(nodes, false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ::unlink(nodesOut.c_str());
  ::unlink(leavesOut.c_str());
  uint64_t sum = 0;
  for (uint64_t s : sums) sum ^= s;
  std::printf("seconds %.3f (threads %lu, input bytes %zu, output bytes %zu, fold %02x)\n", seconds,
              threads, nodes.size + leaves.size + kvs.size, outNodes.size + outLeaves.size,
              static_cast<unsigned>(sum & 0xff));
  return 0;
}
