// The affinity set's size, from the scheduler, and the memory sizes: the
// machine's, and the limit of the process's memory cgroup.
#include "io/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "io/files.h"

namespace merkfix {

int affinityCpuCount() {
  // A set sized by the kernel's answer, not cpu_set_t's 1024 processors:
  // sched_getaffinity fails with EINVAL while the set is smaller than the
  // kernel's, so the set doubles until it fits.
  for (int capacity = 1024; capacity <= (1 << 22); capacity *= 2) {
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 1;
  }
  return 1;
}

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

namespace {

// The limit in a memory cgroup's file: a decimal byte count, or nothing for
// "max" (v2's word for no limit) or a file that is missing or unreadable.
std::optional<uint64_t> limitIn(const std::string& file) {
  std::vector<uint8_t> text;
  if (!readWhole(file, &text).empty() || text.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* first = reinterpret_cast<const char*>(text.data());
  const auto [end, ec] = std::from_chars(first, first + text.size(), value);
  if (ec != std::errc() || end == first) return std::nullopt;
  return value;
}

// Whether the comma-separated list names controller.
bool hasController(std::string_view list, std::string_view controller) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == controller) return true;
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return false;
}

}  // namespace

uint64_t cgroupMemoryLimit(const std::string& root, std::string_view procSelfCgroup) {
  uint64_t limit = UINT64_MAX;
  while (!procSelfCgroup.empty()) {
    const size_t eol = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, eol);
    procSelfCgroup.remove_prefix(eol == std::string_view::npos ? procSelfCgroup.size() : eol + 1);
    // "<hierarchy>:<controllers>:<path>"; v2's one line is "0::<path>".
    const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    if (c1 == std::string_view::npos || c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string dir, file;
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      dir = root;
      file = "memory.max";
    } else if (hasController(controllers, "memory")) {
      dir = root + "/memory";
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    // A limit set on a group above the process's own binds it as well.
    std::string path(line.substr(c2 + 1));
    for (;;) {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      const std::optional<uint64_t> l = limitIn(dir + (path == "/" ? "" : path) + "/" + file);
      if (l) limit = std::min(limit, *l);
      const size_t slash = path.rfind('/');
      if (path.empty() || path == "/" || slash == std::string::npos) break;
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

uint64_t usableMemoryBytes() {
  std::vector<uint8_t> self;
  if (!readWhole("/proc/self/cgroup", &self).empty()) self.clear();
  const uint64_t limit = cgroupMemoryLimit(
      "/sys/fs/cgroup", std::string_view(reinterpret_cast<const char*>(self.data()), self.size()));
  const uint64_t physical = physicalMemoryBytes();
  if (physical == 0) return limit == UINT64_MAX ? 0 : limit;
  return std::min(physical, limit);
}

}  // namespace merkfix
