#pragma once
// Per-Host, per-client token buckets. Each client of a rate-limited Host gets a bucket that
// starts full, holds up to the Host's burst and refills at its rate; a request takes one
// token. The Host's settings are read on every request, so a changed rate or burst applies to
// existing buckets at their next request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "waf/hosts/vhost.h"
#include "waf/hosts/vhost_table.h"

namespace brivel::waf {

class tokenBucket;

struct RateLimitDecision {
    bool allowed = true;
    std::chrono::nanoseconds retryAfter{0};
    // True only for a refusal by a configured limit.
    bool hasLimit = false;
    // The refusal came from a full bucket table, not from the client's own rate.
    bool bucketTableFull = false;

    // The reason label of a refusal: "capacity" when the table was full (or no wait was
    // computed), "rate" when the client exceeded its rate.
    std::string_view reasonLabel() const;
};

class PerVHostRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr size_t kDefaultMaxBuckets = 100000;
    static constexpr std::chrono::minutes kDefaultMaxIdle{10};
    // Budget for the key bytes of the table, per bucket: keys hold the client's Host value,
    // which only the server's header limit bounds.
    static constexpr size_t kKeyBytesPerBucket = 256;

    // A null store switches every limit off. Buckets unused for longer than maxIdle are dropped
    // while the table grows or when it is full. A maxBuckets of 0 or a maxIdle of 0 or less
    // takes the default.
    explicit PerVHostRateLimiter(std::shared_ptr<VHostStore> store, size_t maxBuckets = kDefaultMaxBuckets,
                                 std::chrono::nanoseconds maxIdle = kDefaultMaxIdle, Now now = Clock::now);

    // Takes a token from the bucket of (host, clientIP). Hosts without a positive rate are not
    // limited: allowed, no limit. A full table refuses a new client for one second; a client
    // out of tokens is refused until one has refilled, but for at least one second.
    RateLimitDecision Allow(std::string_view host, std::string_view clientIP);

    // Drops the buckets unused for longer than maxIdle; returns how many went.
    size_t EvictIdle();
    size_t Size() const;

private:
    // The bucket of key, created full when missing; null when the table has no room for it.
    std::shared_ptr<tokenBucket> getOrCreateBucket(std::string_view key, int64_t rate, int64_t burst,
                                                   Clock::time_point now);

    const std::shared_ptr<VHostStore> store_;
    const Now now_;
    IdleEvictingTable<tokenBucket> buckets_;
};

}  // namespace brivel::waf
