// Micro-benchmarks of every hashing kernel set this CPU has, on the message
// shapes the tool hashes: value bodies (0-200 bytes), leaf preimages (about
// 40 bytes plus the key) and branch preimages (69-78 bytes), one message at a
// time and in sha256Many batches. Also the library's entry points, which
// decide the cheapest call for the library digest, and the multi-buffer
// kernel with some lanes idle, which gives sha256Many's break-even.
//
// Messages sit at varying unaligned offsets (kv entries have no alignment),
// and every digest is kept alive so that no call is optimised away.
#define OPENSSL_SUPPRESS_DEPRECATED  // to time the library's low-level calls
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "hash/sha256_impl.h"

namespace merkfix {

namespace {

// Messages are read from this arena at offsets that step by an odd amount,
// so consecutive messages start at different alignments; it is small enough
// to stay in the first-level cache, as the hashed bytes of one record are.
constexpr size_t kArena = 16384;
constexpr size_t kOffsets = 64;
constexpr size_t kPage = 4096;

const uint8_t* arena() {
  static const std::vector<uint8_t> a = [] {
    std::vector<uint8_t> v(kArena + 8192 + kPage);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  // From the start of a page, so that the same messages cross the same page
  // and line edges in every build.
  const uintptr_t at = reinterpret_cast<uintptr_t>(a.data());
  return a.data() + (kPage - at % kPage) % kPage;
}

size_t offsetOf(size_t i) { return (i % kOffsets) * 197 % kArena; }

void setCounters(benchmark::State& state, size_t messagesPerIteration, size_t bytesPerIteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messagesPerIteration));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
}

// One message per call through a kernel set's single-message kernel.
void oneBench(benchmark::State& state, Sha256OneFn one) {
  const size_t len = static_cast<size_t>(state.range(0));
  const uint8_t* a = arena();
  uint8_t out[32];
  size_t i = 0;
  for (auto _ : state) {
    one(a + offsetOf(i++), len, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  setCounters(state, 1, len);
}

// A batch of jobs through sha256Many on a kernel set; lengths: one length,
// or (with mixed) the value bodies 0..len spread evenly.
void manyBench(benchmark::State& state, Sha256Kernels k, bool mixed) {
  const size_t len = static_cast<size_t>(state.range(0));
  const size_t batch = static_cast<size_t>(state.range(1));
  const uint8_t* a = arena();
  std::vector<uint8_t> out(32 * batch);
  std::vector<HashJob> jobs(batch);
  size_t bytes = 0;
  for (size_t i = 0; i < batch; i++) {
    const size_t l = mixed ? i * 7919 % (len + 1) : len;
    jobs[i] = {a + offsetOf(i), l, &out[32 * i]};
    bytes += l;
  }
  for (auto _ : state) {
    sha256ManyWith(k, jobs.data(), batch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, batch, bytes);
}

// The multi-buffer kernel with only `lanes` lanes busy: the call costs the
// same, so messages per second grow with the lanes. Where this passes the
// single-message kernel of the same set is sha256Many's break-even.
void lanesBench(benchmark::State& state, Sha256Kernels k) {
  const size_t len = static_cast<size_t>(state.range(0));
  const size_t lanes = static_cast<size_t>(state.range(1));
  const uint8_t* a = arena();
  std::vector<uint8_t> out(32 * lanes);
  std::vector<HashJob> jobs(lanes);
  std::vector<const HashJob*> ptrs(lanes);
  for (size_t i = 0; i < lanes; i++) {
    jobs[i] = {a + offsetOf(i), len, &out[32 * i]};
    ptrs[i] = &jobs[i];
  }
  for (auto _ : state) {
    k.many(ptrs.data(), lanes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, lanes, lanes * len);
}

// The library's candidate entry points for one short message.
void libOneShot(const uint8_t* d, size_t n, uint8_t* out) { SHA256(d, n, out); }

void libLowLevel(const uint8_t* d, size_t n, uint8_t* out) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, d, n);
  SHA256_Final(out, &c);
}

EVP_MD* fetchedSha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void libEvpDigest(const uint8_t* d, size_t n, uint8_t* out) {
  EVP_Digest(d, n, out, nullptr, fetchedSha256(), nullptr);
}

void libEvpInit2(const uint8_t* d, size_t n, uint8_t* out) {
  static EVP_MD_CTX* const c = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex2(c, fetchedSha256(), nullptr);
  EVP_DigestUpdate(c, d, n);
  EVP_DigestFinal_ex(c, out, &len);
}

void libEvpCopy(const uint8_t* d, size_t n, uint8_t* out) {
  static EVP_MD_CTX* const initial = [] {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex2(c, fetchedSha256(), nullptr);
    return c;
  }();
  static EVP_MD_CTX* const c = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_MD_CTX_copy_ex(c, initial);
  EVP_DigestUpdate(c, d, n);
  EVP_DigestFinal_ex(c, out, &len);
}

// The shapes: value bodies, leaf preimages (2 + version + key length + key +
// 33: 80 bytes for a 43-byte key) and branch preimages.
const std::vector<int64_t> kValueLengths = {0, 16, 32, 55, 64, 100, 128, 200};
const std::vector<int64_t> kLeafLengths = {48, 80, 144, 240};
const std::vector<int64_t> kBranchLengths = {69, 72, 78};

void registerAll() {
  for (const KernelInfo& info : sha256Kernels()) {
    const Sha256Kernels k = info.kernels;
    const std::string name = k.name;
    if (info.missing != nullptr) {
      std::fprintf(stderr, "note: kernel set %s not benchmarked: %s\n", k.name, info.missing);
      continue;
    }
    // A set's single-message kernel is timed once, under the set that has no
    // multi-buffer kernel; a set with one is timed on sha256Many.
    if (k.many == nullptr) {
      struct Shape {
        const char* shape;
        const std::vector<int64_t>* lengths;
      } shapes[] = {
          {"value", &kValueLengths}, {"leaf", &kLeafLengths}, {"branch", &kBranchLengths}};
      for (const Shape& s : shapes) {
        auto* b = benchmark::RegisterBenchmark(("BM_One/" + name + "/" + s.shape).c_str(), oneBench,
                                               k.one);
        for (int64_t len : *s.lengths) b->Arg(len);
      }
    } else {
      for (int64_t lanes : {1, 2, 3, 4, 6, 7, 8, 12, 16, 17, 24, 32}) {
        if (static_cast<size_t>(lanes) > k.lanes) break;
        benchmark::RegisterBenchmark(("BM_X16PartialLanes/" + name).c_str(), lanesBench, k)
            ->Args({32, lanes})
            ->Args({72, lanes});
      }
    }
    struct Shape {
      const char* shape;
      int64_t len;
      bool mixed;
    } shapes[] = {{"value", 32, false},
                  {"branch", 72, false},
                  {"leaf", 80, false},
                  {"values0-200", 200, true}};
    for (const Shape& s : shapes) {
      benchmark::RegisterBenchmark(("BM_Many/" + name + "/" + s.shape).c_str(), manyBench, k,
                                   s.mixed)
          ->Args({s.len, 64})
          ->Args({s.len, 256});
    }
  }
  struct Call {
    const char* name;
    Sha256OneFn fn;
  } calls[] = {{"BM_LibCall/SHA256", libOneShot},
               {"BM_LibCall/EVP_Digest", libEvpDigest},
               {"BM_LibCall/EVP_DigestInit_ex2", libEvpInit2},
               {"BM_LibCall/EVP_MD_CTX_copy_ex", libEvpCopy},
               {"BM_LibCall/SHA256_Init", libLowLevel}};
  for (const Call& c : calls)
    benchmark::RegisterBenchmark(c.name, oneBench, c.fn)->Arg(32)->Arg(72);
}

}  // namespace
}  // namespace merkfix

int main(int argc, char** argv) {
  std::fprintf(stderr, "kernels in use: %s (%zu lanes)\n", merkfix::sha256KernelName(),
               merkfix::sha256Lanes());
  benchmark::Initialize(&argc, argv);
  merkfix::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
