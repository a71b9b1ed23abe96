// The kernel set of 64-bit ARM and the CPU feature that decides whether it
// can run: the SHA-256 instructions, as the kernel reports them in the
// auxiliary vector. Compiled only when the target processor is aarch64.
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

// The interleaving kernels hand a lone job to the single-message one and run
// lanes of different block counts side by side only while each has blocks,
// so any group is at least as fast through them: no break-even.
constexpr Sha256Kernels kX4Armv8 = {"armv8x4+armv8", sha256Armv8, sha256x4Armv8,
                                    kX4Lanes,        1,           sha256x4Armv8Run};
constexpr Sha256Kernels kX2Armv8 = {"armv8x2+armv8", sha256Armv8, sha256x2Armv8,
                                    kX2Lanes,        1,           sha256x2Armv8Run};

}  // namespace

void addProcessorKernels(std::vector<KernelInfo>* all) {
  const bool sha2 = (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
  const char* noSha2 = sha2 ? nullptr : "the CPU lacks the ARMv8 SHA-256 instructions";
  // The rule: for groups, four messages interleaved, since the round
  // instructions' published latency (several cycles, one issued a cycle)
  // leaves room for more than two chains; two stays listed for the tests.
  // Neither width's speed has been measured on ARM hardware.
  all->push_back({kX4Armv8, noSha2});
  all->push_back({kX2Armv8, noSha2});
}

}  // namespace merkfix
