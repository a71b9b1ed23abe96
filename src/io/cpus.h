// The machine's resources that the modes size their work by: the processors
// this process may run on, and the memory.
#pragma once

#include <cstdint>

namespace merkfix {

// The number of processors in the process's affinity set, at least 1.
int affinityCpuCount();

// The machine's physical memory in bytes (0 when the system does not say).
uint64_t physicalMemoryBytes();

}  // namespace merkfix
