// The library one-message baseline: how many leaves per second a design that hashes
// one message at a time could reach at best. Each thread hashes, per leaf,
// what the refill run hashes per leaf: the value body, the leaf preimage
// (00 02, varint(2 * version), varint(key length), key, 20, value digest) and
// one branch preimage (a tree has one branch per leaf, less one), all through
// the library digest the hashing layer falls back to. Nothing else is done,
// so the refill benchmark can be set against it.
//
// Usage: lib_one_message KEYSIZE VALUESIZE LEAVES [THREADS]
// THREADS defaults to the processors of the affinity set.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hash/sha256_impl.h"
#include "io/cpus.h"

namespace {

void appendUvarint(std::vector<uint8_t>& b, uint64_t u) {
  for (; u >= 0x80; u >>= 7) b.push_back(static_cast<uint8_t>(u | 0x80));
  b.push_back(static_cast<uint8_t>(u));
}

// Hashes leaves [lo, hi); returns a fold of the digests so none is dead.
uint8_t hashLeaves(size_t keySize, size_t valueSize, uint64_t lo, uint64_t hi) {
  // A few distinct kv entries, packed without alignment as in a kvs file.
  constexpr size_t kEntries = 64;
  const size_t entrySize = 8 + keySize + valueSize;
  std::vector<uint8_t> kvs(kEntries * entrySize + 1);
  for (size_t i = 0; i < kvs.size(); i++) kvs[i] = static_cast<uint8_t>(i * 151 + 3);
  std::vector<uint8_t> pre;
  pre.reserve(256);
  uint8_t value[32], leaf[32], branch[32] = {};
  uint8_t fold = 0;
  for (uint64_t i = lo; i < hi; i++) {
    const uint8_t* entry = kvs.data() + 1 + (i % kEntries) * entrySize;
    const uint64_t version = 1000 + i % 4096;
    merkfix::sha256Lib(entry + 8 + keySize, valueSize, value);
    pre.clear();
    pre.push_back(0x00);
    pre.push_back(0x02);
    appendUvarint(pre, 2 * version);
    appendUvarint(pre, keySize);
    pre.insert(pre.end(), entry + 4, entry + 4 + keySize);
    pre.push_back(0x20);
    pre.insert(pre.end(), value, value + 32);
    merkfix::sha256Lib(pre.data(), pre.size(), leaf);
    // A branch over this leaf and the previous branch: height, leaf count
    // and version varints, then the two 0x20-prefixed hashes (72 bytes here).
    pre.clear();
    appendUvarint(pre, 2 * 3);
    appendUvarint(pre, 2 * 200);
    appendUvarint(pre, 2 * version);
    pre.push_back(0x20);
    pre.insert(pre.end(), leaf, leaf + 32);
    pre.push_back(0x20);
    pre.insert(pre.end(), branch, branch + 32);
    merkfix::sha256Lib(pre.data(), pre.size(), branch);
    fold ^= branch[0];
  }
  return fold;
}

bool parse(const char* s, uint64_t* v) {
  char* end = nullptr;
  *v = std::strtoull(s, &end, 10);
  return *s != '\0' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t keySize = 0, valueSize = 0, leaves = 0, threads = 0;
  threads = static_cast<uint64_t>(merkfix::affinityCpuCount());
  if ((argc != 4 && argc != 5) || !parse(argv[1], &keySize) || !parse(argv[2], &valueSize) ||
      !parse(argv[3], &leaves) || (argc == 5 && (!parse(argv[4], &threads) || threads == 0))) {
    std::fprintf(stderr, "usage: lib_one_message KEYSIZE VALUESIZE LEAVES [THREADS]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  std::vector<uint8_t> folds(threads);
  const uint64_t per = (leaves + threads - 1) / threads;
  for (uint64_t t = 0; t < threads; t++) {
    const uint64_t lo = per * t < leaves ? per * t : leaves;
    const uint64_t hi = per * (t + 1) < leaves ? per * (t + 1) : leaves;
    workers.emplace_back([&folds, t, keySize, valueSize, lo, hi] {
      folds[t] = hashLeaves(keySize, valueSize, lo, hi);
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint8_t fold = 0;
  for (uint8_t f : folds) fold ^= f;
  std::printf("leaves/s %.0f\n", static_cast<double>(leaves) / seconds);
  std::printf("seconds %.3f (threads %llu, key %llu, value %llu, leaves %llu, fold %02x)\n",
              seconds, static_cast<unsigned long long>(threads),
              static_cast<unsigned long long>(keySize), static_cast<unsigned long long>(valueSize),
              static_cast<unsigned long long>(leaves), fold);
  return 0;
}
