// Process statistics from the Linux process information files.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "platform/core/result.h"

namespace platform::proc {

// Accumulated CPU time of the process in seconds: user + system + block-I/O delay.
Result<double> CpuSeconds(pid_t pid);
// Resident set size in bytes.
Result<uint64_t> ResidentBytes(pid_t pid);
// Total physical memory of the machine in bytes.
Result<uint64_t> MemTotalBytes();
// Fails when the process cannot be looked at.
Status Exists(pid_t pid);

}  // namespace platform::proc
