/*
 * Limits how fast each client may call each Host, using token buckets kept in a bounded table.
 * Allow reads the Host's rate and burst from the store, finds or creates the bucket for Host and
 * client, and lets the bucket refill and pay in one locked step. Refusals carry a wait and tell an
 * exhausted bucket from a full table.
 */
#include "waf/hosts/vhost_ratelimit.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

namespace brivel::waf {

namespace {

using std::chrono::nanoseconds;
using Clock = PerVHostRateLimiter::Clock;

constexpr std::chrono::seconds kMinRetryAfter{1};
// The wait reported when the rate is below 1, where no refill time can be computed.
constexpr std::chrono::hours kNoRefillRetryAfter{1};

// A burst of 0 or less means "as many as the rate".
int64_t effectiveBurst(int64_t rate, int64_t burst) { return burst >= 1 ? burst : rate; }

}  // namespace

// The Host's rate and burst are not kept here: they are read from its settings on every request.
class tokenBucket {
public:
    tokenBucket(int64_t rate, int64_t burst, Clock::time_point now)
        : tokens_(static_cast<double>(effectiveBurst(rate, burst))), lastRefill_(now) {}

    // Refills for the time since the last refill and takes a token. A refusal says how long
    // until a token will be there (at least a second).
    std::pair<bool, nanoseconds> allow(int64_t rate, int64_t burst, Clock::time_point now) {
        std::lock_guard lock(mu_);
        const double elapsed = std::chrono::duration<double>(now - lastRefill_).count();
        // Requests read the clock before they take the lock, so now may lie before lastRefill_;
        // such a request skips the refill and leaves the stamp where it is.
        if (elapsed > 0 && rate > 0) {
            const auto capacity = static_cast<double>(effectiveBurst(rate, burst));
            // At rate 5 and burst 10, a bucket holding 2 tokens has 9.5 after 1.5 s; after 3 s it
            // would have 17 and is cut to 10. A lowered burst takes effect here as well.
            tokens_ = std::min(capacity, tokens_ + elapsed * static_cast<double>(rate));
            lastRefill_ = now;
        }
        if (tokens_ >= 1) {
            tokens_ -= 1;
            return {true, nanoseconds(0)};
        }
        // Keeps a rate of 0 out of the division below; Allow returns earlier for such rates.
        if (rate < 1) return {false, kNoRefillRetryAfter};
        const double deficit = 1 - tokens_;
        // With 0.25 tokens at rate 2, 0.75 is lacking, which takes 0.375 s; the result is then
        // raised to 1 s.
        const auto wait = nanoseconds(static_cast<int64_t>(deficit / static_cast<double>(rate) * 1e9));
        return {false, std::max<nanoseconds>(wait, kMinRetryAfter)};
    }

private:
    std::mutex mu_;
    double tokens_;
    Clock::time_point lastRefill_;
};

std::string_view RateLimitDecision::reasonLabel() const {
    return bucketTableFull || retryAfter <= nanoseconds(0) ? "capacity" : "rate";
}

PerVHostRateLimiter::PerVHostRateLimiter(std::shared_ptr<VHostStore> store, size_t maxBuckets,
                                         std::chrono::nanoseconds maxIdle, Now now)
    : store_(std::move(store)),
      now_(std::move(now)),
      buckets_(maxBuckets > 0 ? maxBuckets : kDefaultMaxBuckets,
               (maxBuckets > 0 ? maxBuckets : kDefaultMaxBuckets) * kKeyBytesPerBucket,
               maxIdle > nanoseconds(0) ? maxIdle : nanoseconds(kDefaultMaxIdle)) {}

RateLimitDecision PerVHostRateLimiter::Allow(std::string_view host, std::string_view clientIP) {
    if (!store_) return {};
    const auto cfg = store_->Lookup(host);
    // Returns before a bucket is made, so unlimited Hosts use no table space.
    if (!cfg || cfg->RateLimitPerSecond <= 0) return {};
    const int64_t rate = cfg->RateLimitPerSecond;
    const int64_t burst = cfg->RateLimitBurst;

    std::string key;
    key.reserve(host.size() + 1 + clientIP.size());
    key.append(host).append("|").append(clientIP);
    const Clock::time_point now = now_();
    const auto bucket = getOrCreateBucket(key, rate, burst, now);
    if (!bucket) return {.allowed = false, .retryAfter = kMinRetryAfter, .hasLimit = true, .bucketTableFull = true};
    const auto [allowed, retryAfter] = bucket->allow(rate, burst, now);
    if (!allowed) return {.allowed = false, .retryAfter = retryAfter, .hasLimit = true};
    // hasLimit stays false for an allowed request even when its Host has a limit.
    return {};
}

std::shared_ptr<tokenBucket> PerVHostRateLimiter::getOrCreateBucket(std::string_view key, int64_t rate, int64_t burst,
                                                                     Clock::time_point now) {
    // The bucket is created full at now, and Allow then takes the first token from it like any
    // other.
    return buckets_.getOrCreate(key, now, [&] { return std::make_shared<tokenBucket>(rate, burst, now); });
}

size_t PerVHostRateLimiter::EvictIdle() { return buckets_.evictIdle(now_()); }

size_t PerVHostRateLimiter::Size() const { return buckets_.size(); }

}  // namespace brivel::waf
