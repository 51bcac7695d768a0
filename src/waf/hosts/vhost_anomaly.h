#pragma once
// Per-Host anomaly detection: the outcome of a Host's last 1000 requests is kept, and when
// errors and blocks make up too much of it the Host is throttled, one request every 30
// seconds, while the requests in between pass with the score reported.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "waf/hosts/vhost.h"
#include "waf/hosts/vhost_table.h"

namespace brivel::waf {

class anomalyVHostState;

struct AnomalyVerdict {
    // (blocked + errored) / samples: a request that was both counts twice, so 0 to 2.
    double score = 0;
    bool throttle = false;
    std::chrono::nanoseconds retryAfter{0};
};

class VHostAnomalyDetector {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr size_t kSampleRing = 1000;
    static constexpr size_t kMinSamples = 20;
    static constexpr double kThrottleScore = 0.7;
    static constexpr std::chrono::seconds kThrottleEvery{30};
    static constexpr std::chrono::seconds kSourceWindow{10};
    // Distinct sources remembered per window; more are not counted.
    static constexpr size_t kMaxWindowSources = 1000;

    static constexpr size_t kDefaultMaxHosts = 10000;
    static constexpr std::chrono::minutes kDefaultMaxIdle{10};
    // Budget for the key bytes of the table, per Host: keys are the client's Host values.
    static constexpr size_t kKeyBytesPerHost = 256;

    // A null store switches detection off. A Host unseen for longer than maxIdle loses its
    // history; when maxHosts Hosts are tracked, further Hosts are neither scored nor recorded.
    // A maxHosts of 0 or a maxIdle of 0 or less takes the default.
    explicit VHostAnomalyDetector(std::shared_ptr<VHostStore> store, size_t maxHosts = kDefaultMaxHosts,
                                  std::chrono::nanoseconds maxIdle = kDefaultMaxIdle, Now now = Clock::now);

    // Scores host once it has 20 samples; at 0.7 or more it throttles for 30 seconds, at most
    // once per 30 seconds. Hosts without AnomalyEnabled score 0.
    AnomalyVerdict Check(std::string_view host);

    // Adds the outcome of one request of host (ignored when the Host's detector is off).
    void Record(std::string_view host, std::string_view clientIP, bool blocked, bool errored);

    struct HostStats {
        size_t samples = 0;
        size_t windowSources = 0;  // distinct sources in the current 10-second window
        uint64_t throttles = 0;
    };
    // What is kept for host; nullopt when it is not tracked. Does not count as a use.
    std::optional<HostStats> Stats(std::string_view host) const;

    // Forgets the Hosts unseen for longer than maxIdle; returns how many went.
    size_t EvictIdle();
    size_t Size() const;

private:
    // The store has settings for host and they switch its detector on.
    bool enabledFor(std::string_view host) const;

    const std::shared_ptr<VHostStore> store_;
    const Now now_;
    IdleEvictingTable<anomalyVHostState> state_;
};

}  // namespace brivel::waf
