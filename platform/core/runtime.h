// Process-wide parallelism: how many threads may run service code at the same time.
#pragma once

namespace platform {

// The number of logical CPUs in the process's affinity set (at least 1).
int AvailableCpus();
// Set once at start; pools size themselves from it.
void SetParallelism(int n);
int Parallelism();

}  // namespace platform
