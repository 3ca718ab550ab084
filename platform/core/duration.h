// Durations written the conventional way: "0s", "850µs", "12.345678ms", "1.5s", "1m30.5s",
// "1h0m0s" (the largest unit first, fractions without trailing zeros).
#pragma once

#include <chrono>
#include <string>

namespace platform {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace platform
