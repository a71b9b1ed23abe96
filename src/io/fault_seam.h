// The one seam through which the tests fail this layer's file calls, or act
// at a chosen one of them, without a failing file system. The tool never
// arms it; each call it covers asks it first, at the cost of one atomic load.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace merkfix {

// The calls it covers: the renames and links of the outputs' replacement,
// its removals, and each output's write-back in it; and the checked
// write-back calls themselves (write_back.h: sync_file_range starting a
// write-back, sync_file_range waiting for one, fsync or fdatasync, and the
// close of an output), which ask it right after the real call: an
// armed one is made and then fails, as a write-back that the device refused
// does (its pages written and clean again, the data not on the disk).
enum class SeamCall {
  kRename,
  kLink,
  kUnlink,
  kWriteBack,
  kStartRange,
  kSyncRange,
  kSyncFile,
  kClose,
  kCount
};

// Arms the seam for one kind of call: the count-th call (from 1) of that kind
// from now on, and the times - 1 calls of it after that one, each first run
// `action`, when there is one (to raise a signal at that moment, say), and
// then, when err is not 0, fail with err without being made. Count 0
// disarms it. Each kind is armed and counted apart.
void armSeam(SeamCall call, int count, int err, void (*action)() = nullptr, int times = 1);

// For this layer's units, just before a call of that kind (right after it,
// for the write-back calls): whether it is to fail, errno then holding the
// armed error.
[[nodiscard]] bool seamFails(SeamCall call);

// The moments a test watches or acts at, each given one function (null, the
// tool's, for none), set while no run is under way:
//   a step of the outputs' replacement, as it ends: ("durable", the output's
//     path), ("rename", the output's path), ("directory", the directory);
//   a read of record `index` of a mapped record file by verify's check, on
//     the worker's thread just before it, so that a test can rewrite the
//     record there, as another process may at any moment.
using SeamStep = void (*)(const char* step, const std::string& path);
using SeamRecordRead = void (*)(Bytes view, int64_t index);
void watchSeamSteps(SeamStep watch);
void watchSeamRecordReads(SeamRecordRead watch);

// For the units that reach those moments.
void seamStep(const char* step, const std::string& path);
[[nodiscard]] SeamRecordRead seamRecordReads();

}  // namespace merkfix
