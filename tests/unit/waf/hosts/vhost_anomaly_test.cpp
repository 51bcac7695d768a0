// The per-host anomaly detector through its thresholds, with a clock moved by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vhost_test_support.h"
#include "waf/hosts/vhost_anomaly.h"

namespace brivel::waf {
namespace {

using namespace std::chrono_literals;
using testing::FakeVHostStore;
using testing::ManualClock;

constexpr std::string_view kHost = "app.example.com";
constexpr std::string_view kClient = "203.0.113.5";

// Each test gets a fresh store and clock. Detectors share both with the fixture, so a test can
// change a host's setting or move time after building one.
class VHostAnomalyDetectorTest : public ::testing::Test {
protected:
    void Enable(bool on, std::string_view host = kHost) {
        VHostConfig cfg;
        cfg.Host = std::string(host);
        cfg.AnomalyEnabled = on;
        store->Set(cfg);
    }

    std::unique_ptr<VHostAnomalyDetector> Detector(size_t maxHosts = VHostAnomalyDetector::kDefaultMaxHosts,
                                                   std::chrono::nanoseconds maxIdle = 10min) {
        return std::make_unique<VHostAnomalyDetector>(store, maxHosts, maxIdle, clock.Fn());
    }

    // Every record comes from the same client, so these calls add at most one source to a window.
    static void RecordN(VHostAnomalyDetector& d, int n, bool blocked, bool errored, std::string_view host = kHost) {
        for (int i = 0; i < n; ++i) d.Record(host, kClient, blocked, errored);
    }

    std::shared_ptr<FakeVHostStore> store = std::make_shared<FakeVHostStore>();
    ManualClock clock;
};

// A wait is given only with a throttle. A high score inside the quiet period after one comes with
// a zero wait.
void ExpectVerdict(const AnomalyVerdict& v, double score, bool throttle) {
    EXPECT_DOUBLE_EQ(v.score, score);
    EXPECT_EQ(v.throttle, throttle);
    EXPECT_EQ(v.retryAfter, throttle ? 30s : 0s);
}

TEST_F(VHostAnomalyDetectorTest, OffUnlessTheHostEnablesIt) {
    // Without a store no host can be enabled, so records are dropped and the score stays zero.
    VHostAnomalyDetector noStore(nullptr);
    RecordN(noStore, 50, true, true);
    ExpectVerdict(noStore.Check(kHost), 0, false);

    auto detector = Detector();
    RecordN(*detector, 50, true, true, "unknown.example.com");
    Enable(false);
    RecordN(*detector, 50, true, true);
    ExpectVerdict(detector->Check(kHost), 0, false);
    // Neither the unconfigured host nor the disabled one takes a place in the table.
    EXPECT_EQ(detector->Size(), 0u);

    Enable(true);
    RecordN(*detector, 50, true, true);
    Enable(false);  // switched off again: the history stays but is not scored
    ExpectVerdict(detector->Check(kHost), 0, false);
}

// Scoring starts at 20 samples. Check changes state: the call that throttles starts a 30 s period
// in which further calls still report the score but do not throttle. The steps land at 10 s, 1 ns
// short of 30 s, and exactly 30 s, where throttling is allowed again.
TEST_F(VHostAnomalyDetectorTest, ThrottlesOncePerThirtySeconds) {
    Enable(true);
    auto detector = Detector();
    RecordN(*detector, 19, false, true);
    ExpectVerdict(detector->Check(kHost), 0, false);  // too few samples
    RecordN(*detector, 1, false, true);
    ExpectVerdict(detector->Check(kHost), 1.0, true);
    clock.Advance(10s);
    ExpectVerdict(detector->Check(kHost), 1.0, false);
    clock.Advance(20s - 1ns);
    ExpectVerdict(detector->Check(kHost), 1.0, false);
    clock.Advance(1ns);  // 30 s after the throttle
    ExpectVerdict(detector->Check(kHost), 1.0, true);
    // Only the two checks that throttled are counted, not the two in between.
    EXPECT_EQ(detector->Stats(kHost)->throttles, 2u);
}

TEST_F(VHostAnomalyDetectorTest, ScoreCountsBlocksAndErrorsSeparately) {
    struct Case {
        int blockedAndErrored, blockedOnly, erroredOnly, clean;
        double score;
        bool throttle;
    };
    // The score is blocks plus errors divided by requests, so it ranges from 0 to 2. Seven
    // requests that are both, out of 20, give 14/20 = 0.7, which is just enough to throttle; 6 + 7
    // gives 13/20 = 0.65, which is not.
    const Case cases[] = {
        {7, 0, 0, 13, 0.7, true},  // a blocked error counts twice
        {0, 6, 7, 7, 0.65, false},
        {0, 7, 7, 6, 0.7, true},
        {20, 0, 0, 0, 2.0, true},
        {0, 0, 0, 20, 0.0, false},
    };
    for (const auto& c : cases) {
        Enable(true);
        // A new detector per case keeps history and the 30 s period from carrying over.
        auto detector = Detector();
        RecordN(*detector, c.blockedAndErrored, true, true);
        RecordN(*detector, c.blockedOnly, true, false);
        RecordN(*detector, c.erroredOnly, false, true);
        RecordN(*detector, c.clean, false, false);
        SCOPED_TRACE(c.score);
        ExpectVerdict(detector->Check(kHost), c.score, c.throttle);
    }
}

TEST_F(VHostAnomalyDetectorTest, OnlyTheLastThousandRequestsCount) {
    Enable(true);
    auto detector = Detector();
    RecordN(*detector, 1000, true, true);
    // A thousand clean requests displace all the bad ones. The 700 errors that follow replace 700
    // of those, leaving 700/1000 = 0.7.
    RecordN(*detector, 1000, false, false);
    ExpectVerdict(detector->Check(kHost), 0, false);
    RecordN(*detector, 700, false, true);
    ExpectVerdict(detector->Check(kHost), 0.7, true);
    EXPECT_EQ(detector->Stats(kHost)->samples, 1000u);
}

TEST_F(VHostAnomalyDetectorTest, SourcesAreCountedPerTenSecondWindowAndBounded) {
    Enable(true);
    auto detector = Detector();
    // Four records give two sources: the repeated address counts once and the empty one not at
    // all.
    for (std::string_view ip : {"192.0.2.1", "192.0.2.2", "192.0.2.1", ""}) detector->Record(kHost, ip, false, false);
    EXPECT_EQ(detector->Stats(kHost)->windowSources, 2u);
    clock.Advance(9s);
    detector->Record(kHost, "192.0.2.3", false, false);
    EXPECT_EQ(detector->Stats(kHost)->windowSources, 3u);
    // This makes 10 s since the window opened, so the next record starts a new window holding only
    // its own address.
    clock.Advance(1s);
    detector->Record(kHost, "192.0.2.3", false, false);
    EXPECT_EQ(detector->Stats(kHost)->windowSources, 1u);
    for (size_t i = 0; i < VHostAnomalyDetector::kMaxWindowSources + 10; ++i) {
        detector->Record(kHost, "2001:db8::" + std::to_string(i), false, false);
    }
    // Addresses beyond the limit are not added, so the count stops there.
    EXPECT_EQ(detector->Stats(kHost)->windowSources, VHostAnomalyDetector::kMaxWindowSources);
}

TEST_F(VHostAnomalyDetectorTest, HostTableIsBounded) {
    Enable(true);
    Enable(true, "other.example.com");
    auto detector = Detector(/*maxHosts=*/1, /*maxIdle=*/1min);
    RecordN(*detector, 1, false, false);
    RecordN(*detector, 30, true, true, "other.example.com");
    EXPECT_FALSE(detector->Stats("other.example.com")) << "a full table tracks no new Host";
    ExpectVerdict(detector->Check("other.example.com"), 0, false);
    EXPECT_EQ(detector->Size(), 1u);

    clock.Advance(1min + 1ns);  // the first Host is now idle
    // Recording for the new host makes room by dropping the idle one. Exactly 20 samples are sent,
    // enough to score without the 30 refused earlier.
    RecordN(*detector, 20, true, true, "other.example.com");
    ExpectVerdict(detector->Check("other.example.com"), 2.0, true);
    EXPECT_FALSE(detector->Stats(kHost));
    EXPECT_EQ(detector->Size(), 1u);

    // One byte more than two hosts' allowance of key bytes, so the name is refused although the
    // table has free places.
    const std::string longHost(2 * VHostAnomalyDetector::kKeyBytesPerHost + 1, 'a');
    Enable(true, longHost);
    auto roomy = Detector(/*maxHosts=*/2);
    RecordN(*roomy, 20, true, true, longHost);
    EXPECT_EQ(roomy->Size(), 0u) << "key bytes are bounded too";
}

TEST_F(VHostAnomalyDetectorTest, EvictIdleForgetsQuietHosts) {
    Enable(true);
    auto detector = Detector(VHostAnomalyDetector::kDefaultMaxHosts, 30s);
    RecordN(*detector, 20, true, true);
    clock.Advance(30s);
    // A host idle for exactly the limit is kept; it has to be exceeded, here by 1 ns.
    EXPECT_EQ(detector->EvictIdle(), 0u);
    clock.Advance(1ns);
    EXPECT_EQ(detector->EvictIdle(), 1u);
    ExpectVerdict(detector->Check(kHost), 0, false);
}

TEST_F(VHostAnomalyDetectorTest, ZeroSizesTakeTheDefaults) {
    Enable(true);
    // Taken literally, zeros would leave no room for hosts and expire them at once. Instead the
    // host is tracked and survives a minute of quiet.
    auto detector = Detector(0, 0ns);
    RecordN(*detector, 20, false, true);
    ExpectVerdict(detector->Check(kHost), 1.0, true);
    clock.Advance(1min);
    EXPECT_EQ(detector->EvictIdle(), 0u);
}

TEST_F(VHostAnomalyDetectorTest, ConcurrentRecordsAreAllCounted) {
    Enable(true);
    auto detector = Detector();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Every request is an error and those of the two even threads are also blocked:
                // (400 + 200) / 400 = 1.5. The total stays under the thousand kept, so a lost
                // record would show in the sample count.
                detector->Record(kHost, "192.0.2." + std::to_string(t), t % 2 == 0, true);
                detector->Check(kHost);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(detector->Stats(kHost)->samples, 400u);
    // Only the score is compared, since a check in one of the threads may already have used up the
    // throttle.
    EXPECT_DOUBLE_EQ(detector->Check(kHost).score, 1.5);
    EXPECT_EQ(detector->Stats(kHost)->windowSources, 4u);
}

}  // namespace
}  // namespace brivel::waf
