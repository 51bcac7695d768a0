#pragma once
// The record of one non-allow verdict of the abuse-pressure detector: kept by the detector in
// its recent-event list and reported to the coordinator by the block logger.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivel::waf {

// Signal name to count, held in ascending name order, the order in which every consumer
// (security event line, coordinator report) writes it. A flat list: a verdict carries about
// ten signals, so one allocation holds them all.
class SignalMap {
public:
    using Entry = std::pair<std::string, int64_t>;

    void reserve(size_t n) { entries_.reserve(n); }

    // Inserts the signal, or replaces its count when it is already there.
    void Set(std::string_view name, int64_t count) {
        auto it = LowerBound(name);
        if (it != entries_.end() && it->first == name) {
            it->second = count;
            return;
        }
        entries_.emplace(it, std::string(name), count);
    }

    // The count of a signal; 0 when the map does not hold it.
    int64_t Get(std::string_view name) const {
        auto it = LowerBound(name);
        return it != entries_.end() && it->first == name ? it->second : 0;
    }

    bool Has(std::string_view name) const {
        auto it = LowerBound(name);
        return it != entries_.end() && it->first == name;
    }

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    friend bool operator==(const SignalMap&, const SignalMap&) = default;

private:
    std::vector<Entry>::iterator LowerBound(std::string_view name) {
        return std::lower_bound(entries_.begin(), entries_.end(), name,
                                [](const Entry& e, std::string_view n) { return e.first < n; });
    }
    std::vector<Entry>::const_iterator LowerBound(std::string_view name) const {
        return std::lower_bound(entries_.begin(), entries_.end(), name,
                                [](const Entry& e, std::string_view n) { return e.first < n; });
    }

    std::vector<Entry> entries_;
};

struct PressureEvent {
    std::chrono::system_clock::time_point Timestamp;  // written in UTC
    std::string Action;                               // "challenge", "throttle" or "block"
    int Status = 0;                                   // pressureActionStatus of the action
    std::string ClientIP;
    std::string Subnet;     // ipSubnetKey of the client address
    std::string Path;       // normalizePressurePath of the request path
    std::string Method;
    std::string UserAgent;  // omitted from the report when empty
    int64_t Score = 0;
    std::string Reason;
    SignalMap Signals;  // empty: no map (reported as null)
};

}  // namespace brivel::waf
