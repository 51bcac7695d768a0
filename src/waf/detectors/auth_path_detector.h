#pragma once
// The auth-path brute-force detector: counts failed logins (401 answers of the login and
// session endpoints) per client address and path and per client network and path over a
// sliding minute, fires a detection when a threshold is crossed (at most once a minute per
// key), and escalates a client whose address-level detections keep coming.
//
// Fire and escalation records are swept at most once per second, when a threshold is crossed,
// rather than on every crossing: a record too old to hold a detection back decides the same
// as no record, so when it goes changes nothing. They are only made by detections, so they
// number at most the keys that fired in the last 120 seconds (escalated in the last 1800).
//
// Like the pressure detector's, every map here may be bounded (tracked_clients.h): the counters
// evict the key counted least recently, the record maps the record set least recently.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "waf/detectors/abuse_pressure.h"

namespace brivel::waf {

// The rule identity a detection is reported under.
struct authPathRule {
    std::string_view ID;
    std::string_view Name;
};

// The address-level identity for a path: brute force for "/v1/auth/login", session
// enumeration for "/v1/auth/session", empty for any other path.
authPathRule authPathRuleFor(std::string_view path);

// The network-level identity (credential stuffing), whatever the path.
authPathRule authPathNetworkRule();

// Spaces, tabs, carriage returns and line feeds removed from both ends; A-Z lowered.
std::string trimSpaceLower(std::string_view s);

// A client address and the path it failed on.
struct authPathKey {
    std::string clientIP;
    std::string path;
    friend bool operator==(const authPathKey&, const authPathKey&) = default;
};

// Records of the last second something happened to a key, kept in the order they were set,
// so that a full map gives up the oldest first. Not locked: the detector's lock guards it.
template <class Key, class Hash = std::hash<Key>>
class recencyRecords {
public:
    // At most maxKeys records (0: no bound); evictions are counted in tally when it is set.
    recencyRecords(size_t maxKeys, evictionTally* tally) : maxKeys_(maxKeys), tally_(tally) {}

    // Sets the record of key to now and answers true when it had none or one at least `after`
    // seconds old; otherwise leaves it as it is and answers false. A new record that finds the
    // map full evicts the oldest.
    bool SetIfOlder(const Key& key, int64_t now, int64_t after) {
        if (auto it = index_.find(key); it != index_.end()) {
            if (now - it->second->second < after) return false;
            it->second->second = now;
            order_.splice(order_.end(), order_, it->second);
            return true;
        }
        uint64_t evicted = 0;
        for (; maxKeys_ != 0 && index_.size() >= maxKeys_; ++evicted) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        if (evicted != 0 && tally_ != nullptr) tally_->Add(evicted);
        order_.emplace_back(key, now);
        index_.emplace(key, std::prev(order_.end()));
        return true;
    }

    // Removes every record more than `lifetime` seconds old.
    void Sweep(int64_t now, int64_t lifetime) {
        for (auto it = order_.begin(); it != order_.end();) {
            if (now - it->second > lifetime) {
                index_.erase(it->first);
                it = order_.erase(it);
            } else {
                ++it;
            }
        }
    }

    size_t size() const { return index_.size(); }

private:
    using Order = std::list<std::pair<Key, int64_t>>;  // least recently set first
    const size_t maxKeys_;
    evictionTally* const tally_;
    Order order_;
    std::unordered_map<Key, typename Order::iterator, Hash> index_;
};

class authPathDetector {
public:
    // Told about each detection: client address, path, rule ID, rule name.
    using Callback = std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>;
    // Told about each escalation: client address.
    using EscalateCallback = std::function<void(std::string_view)>;

    struct Detection {
        bool fired = false;     // an address-level or network-level detection
        bool escalate = false;  // the client's detections keep coming
    };

    // The service's detector has neither callback, so it never escalates. With the FullScan
    // policy the counters scan on every call and the records are swept on every crossing: the
    // reference for tests.
    // Each map holds at most maxKeys keys (0: no bound), evictions counted in tally when set.
    explicit authPathDetector(Callback callback = nullptr, EscalateCallback escalateCb = nullptr,
                              windowCounter::SweepPolicy sweep = windowCounter::SweepPolicy::ExpiryOrder,
                              size_t maxKeys = 0, evictionTally* tally = nullptr);

    // Records one failed login of clientIP on path (the normalised request path) at `now`.
    // Other paths and empty addresses are ignored. Callbacks run after every lock is released.
    Detection RecordWithEscalation(std::string_view clientIP, std::string_view path,
                                   std::chrono::system_clock::time_point now);

    // Fire and escalation records held, expired ones not yet swept included.
    size_t recordsHeld() const;

private:
    struct KeyHash {
        size_t operator()(const authPathKey& k) const {
            const size_t h = std::hash<std::string>{}(k.clientIP);
            return h ^ (std::hash<std::string>{}(k.path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
        }
    };

    void Sweep(int64_t now);

    const windowCounter::SweepPolicy sweep_;
    const Callback callback;
    const EscalateCallback escalateCb;
    windowCounter counter;
    windowCounter subnetCounter;
    windowCounter escalationCt;

    mutable std::mutex mu;  // guards the three maps below and the sweep state
    recencyRecords<authPathKey, KeyHash> lastFired;
    recencyRecords<std::string> lastSubnetFire;
    recencyRecords<std::string> lastEscalated;
    int64_t lastSweep_ = INT64_MIN;  // the second of the last sweep of the three maps
};

// The process-wide detector, made on first use and never torn down, bounded by
// MaxTrackedClients() and counting into ClientStateEvictions().
authPathDetector& GetAuthPathDetector();

}  // namespace brivel::waf
