// Per-host token buckets driven by a clock that moves only when the test moves it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vhost_test_support.h"
#include "waf/hosts/vhost_ratelimit.h"

namespace brivel::waf {
namespace {

using namespace std::chrono_literals;
using testing::FakeVHostStore;
using testing::ManualClock;

// Requests for a Host and client pair go through Allow, and the tests check which pass, how long a
// refused one must wait and how many buckets the table holds. Limit writes settings to a store
// that the limiter shares, so a test can change them before or after it builds the limiter. Time
// comes from the fixture's clock and stands still between calls to Advance, which makes token
// counts and waits exact. Only the last test uses several threads, and it relies on that still
// clock to rule out refills.
constexpr std::string_view kHost = "app.example.com";
constexpr std::string_view kClient = "203.0.113.5";

class PerVHostRateLimiterTest : public ::testing::Test {
protected:
    void Limit(int64_t rate, int64_t burst, std::string_view host = kHost) {
        VHostConfig cfg;
        cfg.Host = std::string(host);
        cfg.RateLimitPerSecond = rate;
        cfg.RateLimitBurst = burst;
        store->Set(cfg);
    }

    // The limiter keeps a function that points at the fixture's clock, so it must not outlive the
    // fixture; the tests hold it in a local variable.
    std::unique_ptr<PerVHostRateLimiter> Limiter(size_t maxBuckets = PerVHostRateLimiter::kDefaultMaxBuckets,
                                                 std::chrono::nanoseconds maxIdle = 10min) {
        return std::make_unique<PerVHostRateLimiter>(store, maxBuckets, maxIdle, clock.Fn());
    }

    // How many requests pass in a row at the current instant (at most 100).
    static int PassingInARow(PerVHostRateLimiter& limiter, std::string_view client = kClient) {
        // The count ends with a refused call, which the limiter also sees. Without the cap, a Host
        // with no limit would keep the loop running for ever.
        int n = 0;
        while (n < 100 && limiter.Allow(kHost, client).allowed) ++n;
        return n;
    }

    std::shared_ptr<FakeVHostStore> store = std::make_shared<FakeVHostStore>();
    ManualClock clock;
};

void ExpectUnlimited(const RateLimitDecision& d) {
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.retryAfter, 0ns);
    EXPECT_FALSE(d.hasLimit);
    EXPECT_FALSE(d.bucketTableFull);
}

void ExpectRateRefusal(const RateLimitDecision& d, std::chrono::nanoseconds retryAfter) {
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.retryAfter, retryAfter);
    EXPECT_TRUE(d.hasLimit);
    EXPECT_FALSE(d.bucketTableFull);
    EXPECT_EQ(d.reasonLabel(), "rate");
}

TEST_F(PerVHostRateLimiterTest, HostsWithoutAPositiveRateAreNotLimited) {
    PerVHostRateLimiter noStore(nullptr);
    ExpectUnlimited(noStore.Allow(kHost, kClient));

    auto limiter = Limiter();
    ExpectUnlimited(limiter->Allow("unknown.example.com", kClient));
    for (int64_t rate : {0, -3}) {
        Limit(rate, 10);
        // Twenty requests are twice the burst of 10, so a burst applied without a positive rate
        // would show up as a refusal.
        for (int i = 0; i < 20; ++i) ExpectUnlimited(limiter->Allow(kHost, kClient));
    }
    EXPECT_EQ(limiter->Size(), 0u) << "no bucket is made for an unlimited Host";
}

TEST_F(PerVHostRateLimiterTest, BurstOfZeroMeansTheRateAndTheWaitIsAtLeastOneSecond) {
    Limit(5, 0);
    auto limiter = Limiter();
    for (int i = 0; i < 5; ++i) ExpectUnlimited(limiter->Allow(kHost, kClient));  // a pass reports no limit
    ExpectRateRefusal(limiter->Allow(kHost, kClient), 1s);  // 0.2 s computed, raised to 1 s
}

TEST_F(PerVHostRateLimiterTest, RefillsAtTheRateUpToTheBurst) {
    Limit(1, 3);
    auto limiter = Limiter();
    EXPECT_EQ(PassingInARow(*limiter), 3);
    clock.Advance(1h);  // a long idle time refills no further than the burst
    EXPECT_EQ(PassingInARow(*limiter), 3);
    // Half a second at one token per second gives half a token, too little to pass. The refused
    // call must leave it in place, because the next 500 ms complete it.
    clock.Advance(500ms);
    ExpectRateRefusal(limiter->Allow(kHost, kClient), 1s);
    clock.Advance(500ms);
    EXPECT_EQ(PassingInARow(*limiter), 1);
    ExpectRateRefusal(limiter->Allow(kHost, kClient), 1s);
}

TEST_F(PerVHostRateLimiterTest, ATokenIsBackAtTheExactInstant) {
    Limit(4, 4);
    auto limiter = Limiter();
    EXPECT_EQ(PassingInARow(*limiter), 4);
    // At four tokens per second one token takes 250 ms, so this stops one nanosecond short. The
    // refusal must not lose the fraction gathered so far.
    clock.Advance(249'999'999ns);
    EXPECT_FALSE(limiter->Allow(kHost, kClient).allowed);
    clock.Advance(1ns);
    EXPECT_TRUE(limiter->Allow(kHost, kClient).allowed);
    clock.Advance(750ms);  // three more tokens
    EXPECT_EQ(PassingInARow(*limiter), 3);
}

TEST_F(PerVHostRateLimiterTest, EachClientOfEachHostHasItsOwnBucket) {
    Limit(1, 2);
    Limit(1, 2, "other.example.com");
    auto limiter = Limiter();
    EXPECT_EQ(PassingInARow(*limiter), 2);
    EXPECT_EQ(PassingInARow(*limiter, "198.51.100.7"), 2);
    EXPECT_TRUE(limiter->Allow("other.example.com", kClient).allowed);
    EXPECT_EQ(limiter->Size(), 3u);
}

TEST_F(PerVHostRateLimiterTest, ChangedSettingsApplyToExistingBuckets) {
    Limit(1, 1);
    auto limiter = Limiter();
    EXPECT_EQ(PassingInARow(*limiter), 1);
    Limit(1, 3);  // a larger burst
    clock.Advance(10s);
    EXPECT_EQ(PassingInARow(*limiter), 3);

    Limit(0, 3);  // the limit switched off
    ExpectUnlimited(limiter->Allow(kHost, kClient));

    Limit(5, 0);  // burst follows the new rate
    clock.Advance(10s);
    EXPECT_EQ(PassingInARow(*limiter), 5);
    Limit(2, 0);  // and shrinks with it
    clock.Advance(10s);
    EXPECT_EQ(PassingInARow(*limiter), 2);
}

TEST_F(PerVHostRateLimiterTest, AFullTableRefusesNewClientsButKeepsKnownOnes) {
    Limit(1, 2);
    Limit(1, 2, "other.example.com");
    // With two slots and two known clients, a third finds no room on either Host, since the table
    // is shared between Hosts.
    auto limiter = Limiter(/*maxBuckets=*/2, /*maxIdle=*/1min);
    EXPECT_TRUE(limiter->Allow(kHost, "192.0.2.1").allowed);
    EXPECT_TRUE(limiter->Allow(kHost, "192.0.2.2").allowed);

    for (auto host : {kHost, std::string_view("other.example.com")}) {
        const RateLimitDecision d = limiter->Allow(host, "192.0.2.3");
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.retryAfter, 1s);
        EXPECT_TRUE(d.hasLimit);
        EXPECT_TRUE(d.bucketTableFull);
        EXPECT_EQ(d.reasonLabel(), "capacity");
    }
    EXPECT_TRUE(limiter->Allow(kHost, "192.0.2.1").allowed) << "a known client keeps its bucket";
    // The burst is 2 and the clock has not moved: one token went before the table filled, the
    // other on the line above, so this refusal is about rate and not capacity.
    ExpectRateRefusal(limiter->Allow(kHost, "192.0.2.1"), 1s);
    EXPECT_EQ(limiter->Size(), 2u);

    clock.Advance(1min);  // not yet idle for longer than a minute
    EXPECT_TRUE(limiter->Allow(kHost, "192.0.2.3").bucketTableFull);
    clock.Advance(1s);  // a full table looks for idle buckets at most once a second
    EXPECT_TRUE(limiter->Allow(kHost, "192.0.2.3").allowed) << "idle buckets make room";
    EXPECT_EQ(limiter->Size(), 1u);
}

TEST_F(PerVHostRateLimiterTest, KeyBytesAreBoundedToo) {
    // The name alone is as long as the key bytes of two buckets, the whole table here, so the
    // client's bytes no longer fit even though no bucket exists.
    const std::string longHost(2 * PerVHostRateLimiter::kKeyBytesPerBucket, 'a');
    Limit(1, 1, longHost);
    auto limiter = Limiter(/*maxBuckets=*/2);
    EXPECT_TRUE(limiter->Allow(longHost, "192.0.2.1").bucketTableFull);
    EXPECT_EQ(limiter->Size(), 0u);
    Limit(1, 1);
    EXPECT_TRUE(limiter->Allow(kHost, kClient).allowed);
}

TEST_F(PerVHostRateLimiterTest, EvictIdleDropsOnlyBucketsIdleForLongerThanMaxIdle) {
    Limit(1, 1);
    auto limiter = Limiter(PerVHostRateLimiter::kDefaultMaxBuckets, 30s);
    limiter->Allow(kHost, "192.0.2.1");
    clock.Advance(10s);
    limiter->Allow(kHost, "192.0.2.2");
    // The first client was last seen at 0 s and the second at 10 s, so at 30 s they have been idle
    // for 30 s and 20 s. One nanosecond more puts only the first over the limit.
    clock.Advance(20s);
    EXPECT_EQ(limiter->EvictIdle(), 0u);  // exactly 30 s idle stays
    clock.Advance(1ns);
    EXPECT_EQ(limiter->EvictIdle(), 1u);
    EXPECT_EQ(limiter->Size(), 1u);
    // The evicted client starts again with a full bucket.
    EXPECT_TRUE(limiter->Allow(kHost, "192.0.2.1").allowed);
}

TEST_F(PerVHostRateLimiterTest, ZeroSizesTakeTheDefaults) {
    Limit(1, 1);
    auto limiter = Limiter(0, 0ns);
    EXPECT_TRUE(limiter->Allow(kHost, kClient).allowed);
    // Taken literally, zero would leave no room for a bucket and would evict this one after a
    // minute.
    clock.Advance(1min);
    EXPECT_EQ(limiter->EvictIdle(), 0u);
}

TEST(RateLimitDecisionTest, ReasonLabel) {
    EXPECT_EQ((RateLimitDecision{.allowed = false, .retryAfter = 1s, .hasLimit = true}.reasonLabel()), "rate");
    EXPECT_EQ((RateLimitDecision{.allowed = false, .retryAfter = 1s, .hasLimit = true, .bucketTableFull = true}
                   .reasonLabel()),
              "capacity");
    // A refusal without a wait counts as capacity even when the table is not marked full.
    EXPECT_EQ((RateLimitDecision{.allowed = false, .retryAfter = 0s, .hasLimit = true}.reasonLabel()), "capacity");
}

TEST_F(PerVHostRateLimiterTest, ConcurrentRequestsTakeExactlyTheBurst) {
    Limit(1, 100);
    auto limiter = Limiter(/*maxBuckets=*/50);
    // The client needs its bucket before the threads start, because other clients could otherwise
    // fill all 50 slots and have it refused for capacity.
    std::atomic<int> passed{limiter->Allow(kHost, kClient).allowed ? 1 : 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (limiter->Allow(kHost, kClient).allowed) ++passed;
                // Distinct clients race for the few free slots of the table.
                limiter->Allow(kHost, "198.51.100." + std::to_string(t * 200 + i));
            }
        });
    }
    for (auto& th : threads) th.join();
    // There are 801 attempts for 100 tokens, so an update lost between threads would let more
    // through.
    EXPECT_EQ(passed.load(), 100);
    EXPECT_EQ(limiter->Size(), 50u);
}

}  // namespace
}  // namespace brivel::waf
