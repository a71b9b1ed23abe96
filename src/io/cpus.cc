// The affinity set's size, from the scheduler, and the memory size.
#include "io/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace merkfix
