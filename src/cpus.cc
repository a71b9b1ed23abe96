// The affinity set's size, from the scheduler.
#include "cpus.h"

#include <sched.h>

namespace merkfix {

int affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace merkfix
