// Internal to the hashing layer: the CPU kernels, the dispatch table that
// holds the chosen ones, and the list of every kernel set this build has,
// through which the tests and benchmarks reach each kernel. The program
// outside the layer includes sha256.h only.
//
// Kernel files are compiled with their own instruction-set flags. They must
// define no inline function or template that another file also defines (an
// ODR merge could let wide instructions leak into code run on any CPU), so
// this header declares functions and defines only data (the round constants).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hash/sha256.h"

namespace merkfix {

// The round constants, shared by the kernels (aligned for vector loads).
alignas(64) inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One message; the contract of sha256.
using Sha256OneFn = void (*)(const uint8_t* data, size_t len, uint8_t* out);

// A multi-buffer kernel: hashes the messages of jobs[0..n), one per lane.
// Lanes may differ in padded block count (the number of 64-byte blocks after
// padding, sha256PaddedBlocks); the call costs as much as sixteen messages of the
// longest one, so callers group messages of equal block count. Lanes from n
// up to the width idle and write nothing.
// Requires: 1 <= n <= the kernel's width; the jobs meet sha256Many's contract.
using Sha256ManyFn = void (*)(const HashJob* const* jobs, size_t n);

// A multi-buffer kernel's run over a whole batch: hashes jobs[0..n) (any n)
// in the order they come, a width of them at a time and the last group as
// many as are left, each group as the multi-buffer kernel would. Fastest when
// the jobs share one block count: sha256Many uses it for such batches.
// Requires: the jobs meet sha256Many's contract.
using Sha256RunFn = void (*)(const HashJob* jobs, size_t n);

// The dispatch table: the kernels in use. Constant data once chosen.
struct Sha256Kernels {
  const char* name;   // as sha256KernelName reports it
  Sha256OneFn one;    // the single-message kernel
  Sha256ManyFn many;  // the multi-buffer kernel, or null
  size_t lanes;       // the width of many, 1 when it is null
  // sha256Many sends a partly filled group to many only when it carries at
  // least breakEven times its longest message's blocks; below that one
  // message at a time is faster.
  size_t breakEven;
  // The multi-buffer kernel's run over a batch, or null; only a set with no
  // break-even (1) has one, since it hashes a short last group on many.
  Sha256RunFn run;
};

// One kernel set this build knows, and whether this CPU can run it.
struct KernelInfo {
  Sha256Kernels kernels;
  const char* missing;  // null when usable; otherwise why not (CPU or build)
};

// The trusted library digest: the fallback, the baseline and the reference
// in tests. Safe on any CPU and from any thread.
void sha256Lib(const uint8_t* data, size_t len, uint8_t* out);

// The single-message kernel on the SHA extensions.
// Requires: the CPU has SHA, SSSE3 and SSE4.1.
void sha256ShaNi(const uint8_t* data, size_t len, uint8_t* out);

// The two-lane kernel (Sha256ManyFn) on the SHA extensions: two messages
// interleaved, each filling the other's waits on the round instruction. When
// the lanes differ in block count, the longer one goes on alone, so a pair
// of any lengths costs no more than the two one at a time.
// Requires: the CPU has SHA, SSSE3 and SSE4.1.
void sha256x2ShaNi(const HashJob* const* jobs, size_t n);
void sha256x2ShaNiRun(const HashJob* jobs, size_t n);
constexpr size_t kX2ShaNiLanes = 2;

// The four-lane kernel (Sha256ManyFn) on the SHA extensions, and its run
// over a batch: four messages interleaved, as the two-lane kernel does two,
// with the same handling of lanes of different block counts.
// Requires: the CPU has SHA, SSSE3 and SSE4.1.
void sha256x4ShaNi(const HashJob* const* jobs, size_t n);
void sha256x4ShaNiRun(const HashJob* jobs, size_t n);
constexpr size_t kX4ShaNiLanes = 4;

// The multi-buffer kernel (Sha256ManyFn) on AVX-512, in sets of 16 lanes:
// up to 16 messages in one set, 17 to 32 in two sets interleaved, a call of
// one set costing about half one of two.
// Requires: the CPU and the OS support AVX-512 F, BW and VL.
void sha256x16Avx512(const HashJob* const* jobs, size_t n);
constexpr size_t kX16Lanes = 16;
constexpr size_t kAvx512Lanes = 2 * kX16Lanes;

// The widest multi-buffer kernel's width.
constexpr size_t kMaxLanes = kAvx512Lanes;

// The single-message kernel on ARMv8's SHA-256 instructions.
// Requires: the CPU has them (HWCAP_SHA2).
void sha256Armv8(const uint8_t* data, size_t len, uint8_t* out);

// The two- and four-lane kernels (Sha256ManyFn) on the same instructions,
// with their runs over a batch (Sha256RunFn): that many messages
// interleaved, each filling the others' waits on the round instructions.
// When the lanes differ in block count, the longer ones go on with fewer
// lanes, so a group of any lengths costs no more than its messages one at a
// time.
// Requires: the CPU has them (HWCAP_SHA2).
void sha256x2Armv8(const HashJob* const* jobs, size_t n);
void sha256x2Armv8Run(const HashJob* jobs, size_t n);
constexpr size_t kX2Lanes = 2;
void sha256x4Armv8(const HashJob* const* jobs, size_t n);
void sha256x4Armv8Run(const HashJob* jobs, size_t n);
constexpr size_t kX4Lanes = 4;

// Appends the kernel sets of the target processor's family (x86-64 or
// aarch64), best first, each with the reason it cannot run on this CPU (or
// null). Defined by the one CPU file the build compiles for its target; a
// build for any other processor, or with the library alone, has none.
void addProcessorKernels(std::vector<KernelInfo>* all);

// Every kernel set compiled into this build, best first, each with the
// reason it cannot run here (or null). The first usable one is the one in
// use unless it failed its start-up check.
std::vector<KernelInfo> sha256Kernels();

// The usable entries of sha256Kernels(), best first.
std::vector<Sha256Kernels> sha256AvailableKernels();

// sha256Many on a given dispatch table; sha256Many calls it with the table
// in use.
void sha256ManyWith(const Sha256Kernels& k, const HashJob* jobs, size_t n);

}  // namespace merkfix
