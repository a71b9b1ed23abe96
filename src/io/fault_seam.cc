// The armed calls of the fault seam.
#include "io/fault_seam.h"

#include <atomic>
#include <cerrno>

namespace merkfix {

namespace {

struct Armed {
  std::atomic<int> left{0};  // calls of the kind until the first armed one; 0: none
  int times = 0;             // armed calls from that one on
  int err = 0;
  void (*action)() = nullptr;
};
Armed armed[static_cast<int>(SeamCall::kCount)];
std::atomic<SeamStep> stepWatch{nullptr};
std::atomic<SeamRecordRead> recordReadWatch{nullptr};

}  // namespace

void armSeam(SeamCall call, int count, int err, void (*action)(), int times) {
  Armed& a = armed[static_cast<int>(call)];
  a.left.store(0, std::memory_order_relaxed);
  a.times = times;
  a.err = err;
  a.action = action;
  a.left.store(count, std::memory_order_release);
}

bool seamFails(SeamCall call) {
  Armed& a = armed[static_cast<int>(call)];
  if (a.left.load(std::memory_order_acquire) == 0) return false;
  if (a.left.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  // The seam's own calls come from the main thread alone.
  if (--a.times > 0) a.left.store(1, std::memory_order_release);
  if (a.action != nullptr) a.action();
  if (a.err == 0) return false;
  errno = a.err;
  return true;
}

void watchSeamSteps(SeamStep watch) { stepWatch.store(watch, std::memory_order_relaxed); }

void watchSeamRecordReads(SeamRecordRead watch) {
  recordReadWatch.store(watch, std::memory_order_relaxed);
}

void seamStep(const char* step, const std::string& path) {
  if (SeamStep watch = stepWatch.load(std::memory_order_relaxed)) watch(step, path);
}

SeamRecordRead seamRecordReads() { return recordReadWatch.load(std::memory_order_relaxed); }

}  // namespace merkfix
