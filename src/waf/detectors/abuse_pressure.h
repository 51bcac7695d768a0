#pragma once
// The abuse-pressure detector: counts every request it sees in per-second sliding windows,
// keyed by client address, client network, path, address and path, user agent and path, and
// turns how hard each of them has been hitting the service into a verdict (allow, challenge,
// throttle, block) that the WAF middleware carries out. All counting is in memory.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/log.h"
#include "waf/detectors/pressure_event.h"
#include "waf/detectors/tracked_clients.h"
#include "waf/engine/classify.h"

namespace brivel::waf {

// The counts of one window query. A window without events reads 0.
class WindowCounts {
public:
    static constexpr size_t kMaxWindows = 4;

    int64_t Get(int64_t window) const {
        for (size_t i = 0; i < n_; ++i)
            if (counts_[i].first == window) return counts_[i].second;
        return 0;
    }

private:
    friend class windowCounter;
    std::array<std::pair<int64_t, int64_t>, kMaxWindows> counts_{};  // (window, events)
    size_t n_ = 0;
};

// A keyed sliding-window counter of events per whole second. Each key keeps one bucket per
// second; a query sums, for every window asked, the buckets younger than the window (a 10-second
// window covers the current second and the nine before it). Times are seconds since the Unix
// epoch; windows are seconds. Every counter here is always asked with the same windows.
//
// Keys nobody has counted for their largest window plus 30 seconds are expired and removed.
// Rather than scanning the whole map for them on every call, the counter keeps its keys in the
// order of their last event, so the expired ones are always the oldest: each call removes those
// and stops at the first live key, and a call costs the same however many keys are held. (Only
// after the clock has stepped back is that order broken; until it is whole again, the map is
// scanned instead, at most once per second: within one second no further key can expire.) The
// counts are exactly those of a full scan on every call, and the map holds only the keys counted
// in the last largest-window + 30 seconds, each with at most largest-window + 2 buckets.
//
// A counter may also be bounded (see tracked_clients.h): a new key that finds it full, once the
// expired keys are gone, makes room by evicting the key counted least recently, the oldest of
// the same order.
class windowCounter {
public:
    enum class SweepPolicy {
        ExpiryOrder,  // remove the oldest keys while they are expired
        FullScan,     // scan the whole map on every call: the reference the other is measured against
    };

    explicit windowCounter(SweepPolicy policy = SweepPolicy::ExpiryOrder) : policy_(policy) {}
    windowCounter(const windowCounter&) = delete;
    windowCounter& operator=(const windowCounter&) = delete;

    void setSweepPolicy(SweepPolicy policy);
    // At most maxKeys keys (0: no bound); evictions are counted in tally when it is set.
    void setBound(size_t maxKeys, evictionTally* tally);

    // Counts one event for key in second now and answers the counts of the windows asked
    // (at most kMaxWindows). An empty key counts nothing and answers no counts.
    WindowCounts AddAndCount(std::string_view key, int64_t now, std::initializer_list<int64_t> windows);

    // The counts of an existing key without counting an event or removing other keys; no counts
    // for a key the counter does not hold.
    WindowCounts Count(std::string_view key, int64_t now, std::initializer_list<int64_t> windows);

    // Keys held.
    size_t size() const;

private:
    struct counterEntry {
        std::vector<std::pair<int64_t, int64_t>> buckets;  // (second, events)
        int64_t lastSeen = 0;
        // Links of the last-event order; the map's nodes never move, so the links and the view
        // of the key (the map's own copy) stay valid until the entry is erased.
        std::string_view key;
        counterEntry* older = nullptr;
        counterEntry* newer = nullptr;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    static WindowCounts Collect(counterEntry& entry, int64_t now, std::initializer_list<int64_t> windows);
    void Unlink(counterEntry& entry);
    void LinkNewest(counterEntry& entry);
    void Erase(counterEntry& entry);
    void RemoveExpired(int64_t now, int64_t maxWindow);
    void ScanAll(int64_t now, int64_t maxWindow);
    void Sweep(int64_t now, int64_t maxWindow);
    void MakeRoom(int64_t now, int64_t maxWindow);

    mutable std::mutex mu_;
    SweepPolicy policy_;
    size_t maxKeys_ = 0;  // 0: unbounded
    evictionTally* tally_ = nullptr;
    std::unordered_map<std::string, counterEntry, KeyHash, std::equal_to<>> entries_;
    counterEntry* oldest_ = nullptr;
    counterEntry* newest_ = nullptr;
    bool ordered_ = true;            // lastSeen never decreases from oldest_ to newest_
    int64_t lastScan_ = INT64_MIN;  // the second of the last full scan
};

// A verdict text: one of the four constants below.
using pressureAction = std::string_view;
inline constexpr pressureAction pressureAllow = "allow";
inline constexpr pressureAction pressureChallenge = "challenge";
inline constexpr pressureAction pressureThrottle = "throttle";
inline constexpr pressureAction pressureBlock = "block";

// What Evaluate answers.
struct pressureResult {
    pressureAction Action = pressureAllow;
    int64_t Score = 0;
    std::string Reason;  // the reasons of the signals that fired, joined with ", "
    SignalMap Signals;   // empty: no signal map
};

// The HTTP status a verdict implies: block 403, throttle 429, challenge 401, anything else 200.
int pressureActionStatus(std::string_view action);

// Lower-cased, then trimmed; "/" when nothing is left.
std::string normalizePressurePath(std::string_view path);
// Lower-cased, then trimmed; "unknown" when nothing is left; cut to its first 96 bytes.
std::string normalizePressureUserAgent(std::string_view userAgent);
// "a.b.c.0/24" for an IPv4 (or IPv4-mapped) address, "g1:g2:g3:g4::/64" for another IPv6
// address, "unknown" for anything else (a zone is not accepted).
std::string ipSubnetKey(std::string_view ip);

// The record of a non-allow verdict for request r from clientIP, stamped `at`: its subnet key
// and normalised path are derived here; userAgent is the text to report (the middleware sends
// the header as received, the detector keeps the normalised one).
PressureEvent newPressureEvent(const pressureResult& result, const platform::http::Request& r,
                               std::string_view clientIP, std::string userAgent,
                               std::chrono::system_clock::time_point at);

// The signal map as a log field value (a map from name to count).
platform::LogValue signalsLogValue(const SignalMap& signals);

using pressureClock = std::function<std::chrono::system_clock::time_point()>;

class pressureDetector {
public:
    static constexpr size_t kMaxRecentEvents = 200;

    // The clock can be replaced for tests. Each counter holds at most maxKeys keys (0: no
    // bound), evictions counted in tally when set.
    explicit pressureDetector(pressureClock now = [] { return std::chrono::system_clock::now(); },
                              size_t maxKeys = 0, evictionTally* tally = nullptr);

    // Switches the sweep policy of every counter. The reference policy scans on every call,
    // which makes filling the windows with many keys quadratic: tests and benchmarks fill them
    // under the service's policy and switch afterwards.
    void setSweepPolicy(windowCounter::SweepPolicy policy);

    // Counts the request and answers its verdict. A trusted internal request counts nothing and
    // is allowed with score 0.
    pressureResult Evaluate(const platform::http::Request& r);
    // The same with the request's facts already worked out.
    pressureResult Evaluate(const platform::http::Request& r, const RequestFacts& facts);

    struct Totals {
        uint64_t challenges = 0;
        uint64_t throttles = 0;
        uint64_t blocks = 0;
    };
    Totals totals() const;
    // The keys held by the fullest counter.
    size_t largestCounter();
    // The last non-allow verdicts, newest first (at most kMaxRecentEvents).
    std::vector<PressureEvent> recentEvents() const;

private:
    void recordResult(const pressureResult& result, const platform::http::Request& r, std::string_view clientIP,
                      std::string userAgent, std::chrono::system_clock::time_point at);

    std::array<windowCounter*, 8> counters();

    const pressureClock now_;
    windowCounter ipCounter;
    windowCounter subnetCounter;
    windowCounter pathCounter;
    windowCounter ipPathCounter;
    windowCounter userAgentPath;
    windowCounter noCookiePathCounter;
    // Failed and concurrent logins per client address. Nothing in this service feeds them, so
    // the login signals read 0; they are read so that a feed would change the score at once.
    windowCounter authFailureCounter;
    windowCounter authConcurrent;

    mutable std::mutex mu;  // guards the totals and recentEvents_
    uint64_t totalChallenges = 0;
    uint64_t totalThrottles = 0;
    uint64_t totalBlocks = 0;
    std::deque<PressureEvent> recentEvents_;  // newest first
};

// The process-wide detector, made on first use and never torn down, bounded by
// MaxTrackedClients() and counting into ClientStateEvictions().
pressureDetector& GetPressureDetector();

}  // namespace brivel::waf
