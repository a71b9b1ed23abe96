// Picks the hashing kernels once, before main runs, from the sets the target
// processor's file offers and a known-answer check; and spreads sha256Many's
// jobs over them.
#include <algorithm>
#include <cstring>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

constexpr Sha256Kernels kLib = {"openssl", sha256Lib, nullptr, 1, 1, nullptr};

// Every kernel set of the project, on any processor: those this build lacks
// are still listed, with the reason, so that a caller asking by name learns
// why it cannot have one.
constexpr const char* kAllSets[] = {
    "avx512x16+shani", "avx512x16+openssl", "shanix4+shani", "shanix2+shani",
    "shani",           "armv8x4+armv8",     "armv8x2+armv8"};
#ifdef MERKFIX_LIB_SHA_ONLY
constexpr const char* kNotBuilt = "left out of this build (MERKFIX_LIB_SHA_ONLY)";
#else
constexpr const char* kNotBuilt = "not built for this processor (" MERKFIX_PROCESSOR ")";
#endif

// The table in use: valid from the start (the library digest needs no CPU
// check), replaced once by the picker below before main runs and constant
// after that.
constinit Sha256Kernels gKernels = kLib;

// Whether a kernel set gives the known digests: the one-block "abc" through
// the single-message kernel and, through every lane of the multi-buffer
// kernel, "abc" and the two-block 448-bit message in alternate lanes.
bool passesKnownAnswers(const Sha256Kernels& k) {
  static const uint8_t kAbc[] = "abc";
  static const uint8_t kTwoBlocks[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  static const uint8_t kAbcDigest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                         0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                         0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                         0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  static const uint8_t kTwoBlocksDigest[32] = {0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06, 0x38, 0xb8,
                                               0xe5, 0xc0, 0x26, 0x93, 0x0c, 0x3e, 0x60, 0x39,
                                               0xa3, 0x3c, 0xe4, 0x59, 0x64, 0xff, 0x21, 0x67,
                                               0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb, 0x06, 0xc1};
  uint8_t out[kMaxLanes][32];
  k.one(kAbc, 3, out[0]);
  if (std::memcmp(out[0], kAbcDigest, 32) != 0) return false;
  if (k.many == nullptr) return true;
  HashJob jobs[kMaxLanes];
  const HashJob* lanes[kMaxLanes];
  // Every lane this check has room for; a wider kernel gets fewer jobs than
  // its width, which its contract allows.
  const size_t width = std::min(k.lanes, kMaxLanes);
  for (size_t i = 0; i < width; i++) {
    jobs[i] = i % 2 == 0 ? HashJob{kAbc, 3, out[i]} : HashJob{kTwoBlocks, 56, out[i]};
    lanes[i] = &jobs[i];
  }
  k.many(lanes, width);
  for (size_t i = 0; i < width; i++) {
    if (std::memcmp(out[i], i % 2 == 0 ? kAbcDigest : kTwoBlocksDigest, 32) != 0) return false;
  }
  return true;
}

// Chooses on the main thread before main, so before any worker exists.
[[maybe_unused]] const bool gPicked = [] {
  for (const KernelInfo& info : sha256Kernels()) {
    if (info.missing == nullptr && passesKnownAnswers(info.kernels)) {
      gKernels = info.kernels;
      break;
    }
  }
  return true;
}();

}  // namespace

std::vector<KernelInfo> sha256Kernels() {
  std::vector<KernelInfo> all;
#ifdef MERKFIX_PROCESSOR_KERNELS
  addProcessorKernels(&all);
#endif
  for (const char* name : kAllSets) {
    const bool listed = std::any_of(all.begin(), all.end(), [&](const KernelInfo& info) {
      return std::strcmp(info.kernels.name, name) == 0;
    });
    if (!listed) all.push_back({{name, nullptr, nullptr, 1, 1, nullptr}, kNotBuilt});
  }
  all.push_back({kLib, nullptr});
  return all;
}

std::vector<Sha256Kernels> sha256AvailableKernels() {
  std::vector<Sha256Kernels> usable;
  for (const KernelInfo& info : sha256Kernels()) {
    if (info.missing == nullptr) usable.push_back(info.kernels);
  }
  return usable;
}

void sha256ManyWith(const Sha256Kernels& k, const HashJob* jobs, size_t n) {
  if (k.many == nullptr) {
    for (size_t i = 0; i < n; i++) k.one(jobs[i].data, jobs[i].len, jobs[i].out);
    return;
  }
  const size_t lanes = k.lanes < kMaxLanes ? k.lanes : kMaxLanes;
  // The usual batch: every job of one block count (the values of a leaf
  // group, its leaf preimages, a step's branch preimages). Its jobs go to the
  // kernel in the order they come, with no grouping.
  if (n > 0) {
    const size_t blocks = sha256PaddedBlocks(jobs[0].len);
    size_t same = 1;
    while (same < n && sha256PaddedBlocks(jobs[same].len) == blocks) same++;
    if (same == n && blocks <= kManyMaxBlocks) {
      if (k.run != nullptr) {
        k.run(jobs, n);
        return;
      }
      const HashJob* group[kMaxLanes];
      size_t i = 0;
      for (; i + lanes <= n; i += lanes) {
        for (size_t j = 0; j < lanes; j++) group[j] = &jobs[i + j];
        k.many(group, lanes);
      }
      const size_t rest = n - i;
      if (rest == 0) return;
      if (rest >= k.breakEven) {
        for (size_t j = 0; j < rest; j++) group[j] = &jobs[i + j];
        k.many(group, rest);
      } else {
        for (; i < n; i++) k.one(jobs[i].data, jobs[i].len, jobs[i].out);
      }
      return;
    }
  }
  // Pending jobs by padded block count; a group goes to the multi-buffer
  // kernel as soon as it fills every lane. Only pointers are kept, so any
  // batch runs in this fixed space.
  const HashJob* groups[kManyMaxBlocks][kMaxLanes];
  size_t fill[kManyMaxBlocks] = {};
  for (size_t i = 0; i < n; i++) {
    const HashJob& job = jobs[i];
    const size_t blocks = sha256PaddedBlocks(job.len);
    if (blocks > kManyMaxBlocks) {
      // Long messages rarely share a block count; each goes alone.
      k.one(job.data, job.len, job.out);
      continue;
    }
    const HashJob** group = groups[blocks - 1];
    group[fill[blocks - 1]++] = &job;
    if (fill[blocks - 1] == lanes) {
      k.many(group, lanes);
      fill[blocks - 1] = 0;
    }
  }

  // The ragged tail: fewer than a full group of each block count. Taken
  // longest first, they are packed into shared groups, where a shorter lane
  // just finishes early. A group runs on the multi-buffer kernel when the
  // blocks it carries reach breakEven times its longest lane's (all the call
  // costs); else its jobs go one at a time.
  const HashJob* pack[kMaxLanes];
  size_t packed = 0, packedBlocks = 0, longest = 0;
  auto flush = [&] {
    if (packedBlocks >= k.breakEven * longest) {
      k.many(pack, packed);
    } else {
      for (size_t i = 0; i < packed; i++) k.one(pack[i]->data, pack[i]->len, pack[i]->out);
    }
    packed = packedBlocks = 0;
  };
  for (size_t blocks = kManyMaxBlocks; blocks >= 1; blocks--) {
    for (size_t i = 0; i < fill[blocks - 1]; i++) {
      if (packed == 0) longest = blocks;
      pack[packed++] = groups[blocks - 1][i];
      packedBlocks += blocks;
      if (packed == lanes) flush();
    }
  }
  if (packed > 0) flush();
}

void sha256(const uint8_t* data, size_t len, uint8_t* out) { gKernels.one(data, len, out); }

void sha256Many(const HashJob* jobs, size_t n) { sha256ManyWith(gKernels, jobs, n); }

size_t sha256Lanes() { return gKernels.lanes; }

const char* sha256KernelName() { return gKernels.name; }

}  // namespace merkfix
