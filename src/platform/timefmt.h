#pragma once
// Wall-clock times as text.
#include <chrono>
#include <string>

namespace platform {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped (no fraction when it
// is zero): "2026-01-02T03:04:05.5Z". The form log collectors and the coordinator both parse.
void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace platform
