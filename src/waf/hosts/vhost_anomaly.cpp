/*
 * Keeps a ring of recent request outcomes for each Host and turns it into a score that can
 * throttle the Host. Record adds an outcome and Check reads the ring; both ask the store first
 * whether the Host's detector is on, then fetch the Host's entry from a table that creates it on
 * first use. The clock is read once per call, so table and entry work with the same time.
 */
#include "waf/hosts/vhost_anomaly.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace brivel::waf {

using Clock = VHostAnomalyDetector::Clock;

// Each method holds mu_ for its whole run, so the ring, the source set and the throttle stamp stay
// consistent between concurrent requests of one Host.
class anomalyVHostState {
public:
    anomalyVHostState() { sourceIPs_.reserve(100); }

    void record(std::string_view clientIP, bool blocked, bool errored, Clock::time_point now) {
        std::lock_guard lock(mu_);
        // The window does not slide: a window begun at 0 s still collects at 9 s and is emptied by
        // the first record at 10 s or later. The set feeds stats, not the score.
        if (!sourceWindowAt_ || now - *sourceWindowAt_ >= VHostAnomalyDetector::kSourceWindow) {
            sourceIPs_.clear();
            sourceWindowAt_ = now;
        }
        if (!clientIP.empty() && sourceIPs_.size() < VHostAnomalyDetector::kMaxWindowSources) {
            sourceIPs_.emplace(clientIP);
        }
        // Both flags share one byte; once the ring is full this overwrites the oldest outcome.
        samples_[next_] = static_cast<uint8_t>((errored ? kErrored : 0) | (blocked ? kBlocked : 0));
        next_ = (next_ + 1) % samples_.size();
        if (count_ < samples_.size()) ++count_;
    }

    AnomalyVerdict check(Clock::time_point now) {
        std::lock_guard lock(mu_);
        if (count_ < VHostAnomalyDetector::kMinSamples) return {};
        size_t hits = 0;
        // Before the ring wraps, only the first count_ slots are filled; afterwards count_ equals
        // the ring size, so this range fits both phases.
        for (size_t i = 0; i < count_; ++i) {
            hits += (samples_[i] & kErrored ? 1 : 0) + (samples_[i] & kBlocked ? 1 : 0);
        }
        // With 20 samples, 6 both blocked and errored and 2 only errored, hits is 14 and the score
        // 0.7, which reaches the threshold.
        const double score = static_cast<double>(hits) / static_cast<double>(count_);
        if (score < VHostAnomalyDetector::kThrottleScore) return {.score = score};
        // Only a throttling verdict moves the stamp, so the calls in between do not extend the
        // wait.
        if (lastThrottle_ && now - *lastThrottle_ < VHostAnomalyDetector::kThrottleEvery) return {.score = score};
        lastThrottle_ = now;
        ++throttles_;
        return {.score = score, .throttle = true, .retryAfter = VHostAnomalyDetector::kThrottleEvery};
    }

    VHostAnomalyDetector::HostStats stats() const {
        std::lock_guard lock(mu_);
        return {.samples = count_, .windowSources = sourceIPs_.size(), .throttles = throttles_};
    }

private:
    static constexpr uint8_t kErrored = 1;
    static constexpr uint8_t kBlocked = 2;

    mutable std::mutex mu_;
    std::array<uint8_t, VHostAnomalyDetector::kSampleRing> samples_{};
    size_t next_ = 0;
    size_t count_ = 0;
    std::unordered_set<std::string> sourceIPs_;
    std::optional<Clock::time_point> sourceWindowAt_;
    std::optional<Clock::time_point> lastThrottle_;
    uint64_t throttles_ = 0;
};

VHostAnomalyDetector::VHostAnomalyDetector(std::shared_ptr<VHostStore> store, size_t maxHosts,
                                           std::chrono::nanoseconds maxIdle, Now now)
    : store_(std::move(store)),
      now_(std::move(now)),
      state_(maxHosts > 0 ? maxHosts : kDefaultMaxHosts, (maxHosts > 0 ? maxHosts : kDefaultMaxHosts) * kKeyBytesPerHost,
             maxIdle > std::chrono::nanoseconds(0) ? maxIdle : std::chrono::nanoseconds(kDefaultMaxIdle)) {}

bool VHostAnomalyDetector::enabledFor(std::string_view host) const {
    if (!store_) return false;
    const auto cfg = store_->Lookup(host);
    return cfg && cfg->AnomalyEnabled;
}

AnomalyVerdict VHostAnomalyDetector::Check(std::string_view host) {
    // Asked before the table is touched, so a Host without the detector takes no slot.
    if (!enabledFor(host)) return {};
    const Clock::time_point now = now_();
    const auto state = state_.getOrCreate(host, now, [] { return std::make_shared<anomalyVHostState>(); });
    if (!state) return {};
    return state->check(now);
}

void VHostAnomalyDetector::Record(std::string_view host, std::string_view clientIP, bool blocked, bool errored) {
    if (!enabledFor(host)) return;
    const Clock::time_point now = now_();
    const auto state = state_.getOrCreate(host, now, [] { return std::make_shared<anomalyVHostState>(); });
    if (state) state->record(clientIP, blocked, errored, now);
}

std::optional<VHostAnomalyDetector::HostStats> VHostAnomalyDetector::Stats(std::string_view host) const {
    const auto state = state_.find(host);
    if (!state) return std::nullopt;
    return state->stats();
}

size_t VHostAnomalyDetector::EvictIdle() { return state_.evictIdle(now_()); }

size_t VHostAnomalyDetector::Size() const { return state_.size(); }

}  // namespace brivel::waf
