#pragma once
// The record of a non-allow verdict of the pressure detector: kept by the detector and sent to
// the coordinator by the pressure reporter.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace brivel::waf {

struct PressureEvent {
    std::chrono::system_clock::time_point Timestamp;
    std::string Action;  // "challenge", "throttle" or "block"
    int64_t Status = 0;  // 401, 429 or 403
    std::string ClientIP;
    std::string Subnet;  // subnet key of the client address
    std::string Path;    // normalised path
    std::string Method;
    std::string UserAgent;
    int64_t Score = 0;
    std::string Reason;
    // Signal name to count; absent when the verdict carried no map.
    std::optional<std::map<std::string, int64_t>> Signals;
};

}  // namespace brivel::waf
