// The one seam through which the tests fail this layer's file calls, or act
// at a chosen one of them, without a failing file system. The tool never
// arms it; each call it covers asks it first, at the cost of one atomic load.
#pragma once

namespace merkfix {

// The calls it covers: the renames and links of the outputs' replacement,
// its removals, and each output's write-back in it.
enum class SeamCall { kRename, kLink, kUnlink, kWriteBack, kCount };

// Arms the seam for one kind of call: the count-th call (from 1) of that kind
// from now on, and the times - 1 calls of it after that one, each first run
// `action`, when there is one (to raise a signal at that moment, say), and
// then, when err is not 0, fail with err without being made. Count 0
// disarms it. Each kind is armed and counted apart.
void armSeam(SeamCall call, int count, int err, void (*action)() = nullptr, int times = 1);

// For this layer's units, just before a call of that kind: whether it is to
// fail, errno then holding the armed error.
[[nodiscard]] bool seamFails(SeamCall call);

}  // namespace merkfix
