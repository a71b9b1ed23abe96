// The kernel set of 64-bit ARM and the CPU feature that decides whether it
// can run: the SHA-256 instructions, as the kernel reports them in the
// auxiliary vector. Compiled only when the target processor is aarch64.
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "hash/sha256_impl.h"

namespace merkfix {
namespace {

// The two-lane kernel costs about one message's time for two, so a pair of
// any lengths is cheaper through it than one at a time (a lone job takes the
// single-message path inside it).
constexpr Sha256Kernels kX2Armv8 = {"armv8x2+armv8", sha256Armv8, sha256x2Armv8,
                                    kX2Lanes,        1,           nullptr};

}  // namespace

void addProcessorKernels(std::vector<KernelInfo>* all) {
  const bool sha2 = (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
  all->push_back({kX2Armv8, sha2 ? nullptr : "the CPU lacks the ARMv8 SHA-256 instructions"});
}

}  // namespace merkfix
