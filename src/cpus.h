// The processors this process may run on.
#pragma once

namespace merkfix {

// The number of processors in the process's affinity set, at least 1.
int affinityCpuCount();

}  // namespace merkfix
