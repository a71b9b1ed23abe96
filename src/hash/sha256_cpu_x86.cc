// The kernel sets of x86-64 and the CPU features that decide which of them
// can run: read with cpuid, and the register state the OS saves with xgetbv.
// Compiled only when the target processor is x86-64.
#include <cpuid.h>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

// How many lanes' worth of blocks a multi-buffer call must carry to beat the
// set's single-message kernel on the same jobs: a call costs the same with
// its lanes busy or idle. Measured with BM_X16PartialLanes against BM_One,
// one-block and two-block messages alike (the README's speed table).
constexpr size_t kBreakEvenShaNi = 7;
constexpr size_t kBreakEvenLib = 5;

constexpr Sha256Kernels kShaNi = {"shani", sha256ShaNi, nullptr, 1, 1, nullptr};
// The two-lane kernel hands a lone job to the single-message one and runs a
// pair of different block counts side by side only while both have blocks,
// so any group is at least as fast through it: no break-even.
constexpr Sha256Kernels kX2ShaNi = {"shanix2+shani", sha256ShaNi, sha256x2ShaNi,
                                    kX2ShaNiLanes,   1,           sha256x2ShaNiRun};
constexpr Sha256Kernels kX4ShaNi = {"shanix4+shani", sha256ShaNi, sha256x4ShaNi,
                                    kX4ShaNiLanes,   1,           sha256x4ShaNiRun};
#ifndef MERKFIX_NO_AVX512
constexpr Sha256Kernels kX16ShaNi = {"avx512x16+shani", sha256ShaNi,     sha256x16Avx512,
                                     kAvx512Lanes,      kBreakEvenShaNi, nullptr};
constexpr Sha256Kernels kX16Lib = {"avx512x16+openssl", sha256Lib,     sha256x16Avx512,
                                   kAvx512Lanes,        kBreakEvenLib, nullptr};
#endif

struct Features {
  bool shaNi = false;   // SHA, SSSE3, SSE4.1
  bool avx512 = false;  // AVX-512 F, BW, VL, with the OS saving the opmask and ZMM state
};

// The extended control register XCR0: which register states the OS saves.
// Inline assembly, since the intrinsic wants a flag this file does not get.
uint64_t xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

Features cpuFeatures() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  // The XMM registers are saved by every x86-64 OS; nothing more to ask.
  f.shaNi = (b & bit_SHA) != 0 && ssse3 && sse41;
  const bool avx512 = (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 && (b & bit_AVX512VL) != 0;
  // XMM, YMM, opmask, the upper halves of ZMM0-15 and ZMM16-31.
  constexpr uint64_t kZmmState = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;
  f.avx512 = avx512 && osxsave && (xcr0() & kZmmState) == kZmmState;
  return f;
}

}  // namespace

void addProcessorKernels(std::vector<KernelInfo>* all) {
  const Features f = cpuFeatures();
  const char* noShaNi = "the CPU lacks the SHA extensions (SHA, SSSE3, SSE4.1)";
#ifdef MERKFIX_NO_AVX512
  const char* kOut = "left out of this build (MERKFIX_NO_AVX512)";
  all->push_back({{"avx512x16+shani", nullptr, nullptr, kAvx512Lanes, 1, nullptr}, kOut});
  all->push_back({{"avx512x16+openssl", nullptr, nullptr, kAvx512Lanes, 1, nullptr}, kOut});
#else
  const char* noAvx512 = "the CPU or the OS lacks AVX-512 F/BW/VL";
  all->push_back({kX16ShaNi, !f.avx512 ? noAvx512 : !f.shaNi ? noShaNi : nullptr});
  all->push_back({kX16Lib, !f.avx512 ? noAvx512 : nullptr});
#endif
  // The rule, by measurement (BM_Many and BM_X16PartialLanes, the README's
  // speed table): for groups, the AVX-512 lanes wherever the CPU and the OS
  // have them, since sixteen lanes beat four SHA-NI messages interleaved,
  // and two sets of sixteen beat one, on every CPU with both that has run
  // them; else four SHA-NI messages interleaved, which beat two on AMD Zen 5
  // and gained little over two, but nothing lost, on Zen 3. The two-message
  // set stays listed, for the tests and the benchmark. For single messages,
  // SHA-NI where the CPU has it, else the library.
  all->push_back({kX4ShaNi, f.shaNi ? nullptr : noShaNi});
  all->push_back({kX2ShaNi, f.shaNi ? nullptr : noShaNi});
  all->push_back({kShaNi, f.shaNi ? nullptr : noShaNi});
}

}  // namespace merkfix
