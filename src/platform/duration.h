#pragma once
// Durations written the way Go writes and reads them: "300ms", "1.5h", "2h45m", "1m30s".
#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// An optionally signed sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h); a bare "0" is allowed. Errors are Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "1h2m3.5s", "1.5s", "300ms", "2µs", "0s", "-1m0s"; hours are the largest unit ("24h0m0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace platform
