// The machine's resources that the modes size their work by: the processors
// this process may run on, and the memory it may use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merkfix {

// The number of processors in the process's affinity set, at least 1.
int affinityCpuCount();

// The machine's physical memory in bytes (0 when the system does not say).
uint64_t physicalMemoryBytes();

// The memory this process may use, in bytes: the smaller of the physical
// memory and the limit of the memory cgroup it runs in (cgroup v2's
// memory.max, v1's memory.limit_in_bytes, of its own group or any group
// above it); 0 when the system says neither.
uint64_t usableMemoryBytes();

// The smallest memory limit set for the cgroups that procSelfCgroup (the text
// of /proc/self/cgroup) names or any group above them, read under root (the
// cgroup file systems' mount point, /sys/fs/cgroup); UINT64_MAX when none is
// set. A limit of "max", a missing or unreadable file counts as none.
uint64_t cgroupMemoryLimit(const std::string& root, std::string_view procSelfCgroup);

}  // namespace merkfix
