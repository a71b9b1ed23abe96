// The registry of temporary files.
#include "base/temporaries.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace merkfix {

namespace {

// A run writes at most two outputs at once; the rest is room to spare.
constexpr int kPlaces = 8;

// Filled by the main thread only; a handler may read it at any moment on any
// thread, so a place's path is written before the place is marked in use.
struct Place {
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};
Place places[kPlaces];

}  // namespace

int noteTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kPlaces; ++i) {
    Place& p = places[i];
    if (p.used.load(std::memory_order_relaxed)) continue;
    std::memcpy(p.path, path.c_str(), path.size() + 1);
    p.used.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void forgetTemporary(int place) {
  if (place >= 0 && place < kPlaces) places[place].used.store(false, std::memory_order_release);
}

void removeTemporaries() {
  for (Place& p : places) {
    if (p.used.exchange(false, std::memory_order_acq_rel)) ::unlink(p.path);
  }
}

}  // namespace merkfix
