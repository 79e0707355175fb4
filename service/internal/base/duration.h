// Durations as the log lines print them: "2m5s", "1.5s", "300ms".
#pragma once

#include <chrono>
#include <string>

namespace orvek::base {

// A duration the way the log lines print it: "0s", "1.5s", "2m5s", "1h0m3s", "300ms", "1.2µs",
// "15ns", with a leading "-" when negative; the fraction keeps no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvek::base
