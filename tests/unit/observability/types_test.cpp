/*
 * Drives single metrics directly: values go in through Observe, Add, Set and their variants, and
 * come back out through Get or a histogram snapshot. The histogram tests compare whole rows of
 * cumulative counts, so a value landing in the wrong slot shows up at once. The last two tests
 * feed names to the validator, first directly and then through the New functions, of which the
 * counter one throws on a bad name while the gauge and histogram ones accept it.
 */
#include "observability/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace brivel::observability;

std::vector<uint64_t> Counts(const HistogramSnapshot& s) {
    std::vector<uint64_t> out;
    for (const auto& b : s.Buckets) out.push_back(b.Count);
    return out;
}

TEST(Histogram, ObservationsAreCumulativeWithOverflowSlot) {
    struct Case {
        const char* name;
        std::vector<double> observed;
        std::vector<uint64_t> want;  // per bound 0.05, 0.1, 0.25, then +Inf
    };
    const Case cases[] = {
        {"equal to a bound counts in that slot and above", {0.1}, {0, 1, 1, 1}},
        {"above every bound reaches only the overflow", {7}, {0, 0, 0, 1}},
        {"NaN reaches only the overflow", {NAN}, {0, 0, 0, 1}},
        {"mixed", {0.01, 0.2, 0.3, 0.05}, {2, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // A new histogram per case keeps counts from carrying over. In the mixed case 0.01 and
        // 0.05 fall at or below 0.05 (2), nothing is added by 0.1 (2), 0.2 joins at 0.25 (3), and
        // 0.3 is seen by +Inf alone (4).
        Histogram h("h", "help", {0.05, 0.1, 0.25});
        for (double v : c.observed) h.Observe(v);
        const auto snap = h.GetSnapshot();
        EXPECT_EQ(Counts(snap), c.want) << c.name;
        EXPECT_EQ(snap.Count, c.observed.size()) << c.name;
        EXPECT_TRUE(std::isinf(snap.Buckets.back().Bound)) << c.name;
    }
    Histogram h("h", "help", {0.05});
    h.Observe(NAN);
    // One NaN turns the running sum into NaN, and NaN equals nothing, so isnan is needed here.
    EXPECT_TRUE(std::isnan(h.GetSnapshot().Sum));
}

TEST(Histogram, EmptyBoundsGiveDefaultsAndResetClears) {
    Histogram h("h", "help", {});
    // Eleven finite default bounds plus the +Inf slot, so index 10 below is the last finite bound.
    ASSERT_EQ(h.GetSnapshot().Buckets.size(), 12u);
    EXPECT_EQ(h.GetSnapshot().Buckets[0].Bound, 0.005);
    EXPECT_EQ(h.GetSnapshot().Buckets[10].Bound, 10);
    h.Observe(0.3);
    h.Observe(0.7);
    EXPECT_DOUBLE_EQ(h.GetSnapshot().Sum, 1.0);
    h.Reset();
    const auto s = h.GetSnapshot();
    EXPECT_EQ(s.Sum, 0);
    EXPECT_EQ(s.Count, 0u);
    for (const auto& b : s.Buckets) EXPECT_EQ(b.Count, 0u);
}

TEST(Counter, ArithmeticEdges) {
    Counter c("c", "help");
    // The fraction is cut off, not rounded: 2.9 adds 2.
    c.AddFloat(2.9);
    EXPECT_EQ(c.Get(), 2u);
    c.AddFloat(-1);
    c.AddFloat(NAN);
    c.AddFloat(INFINITY);
    c.AddFloat(1e30);
    EXPECT_EQ(c.Get(), 2u) << "unusable deltas leave the count alone";
    c.Reset();
    c.Add(UINT64_MAX);
    c.Inc();
    EXPECT_EQ(c.Get(), 0u) << "the count wraps modulo 2^64";
    EXPECT_EQ(c.Type().String(), "counter");
}

TEST(Gauge, AtomicUpdatesUnderContention) {
    Gauge g("g", "help");
    g.Set(-0.5);
    EXPECT_EQ(g.Get(), -0.5);
    g.Reset();
    constexpr int kPerThread = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                g.Inc();
                g.Add(2);
                g.Sub(1);
                g.Dec();
            }
        });
    for (auto& t : threads) t.join();
    // Each round nets 1 + 2 - 1 - 1 = 1, so two threads of 50000 rounds must end at 100000. A lost
    // update would leave another total.
    EXPECT_EQ(g.Get(), 2.0 * kPerThread);
    EXPECT_EQ(g.Type().String(), "gauge");
}

TEST(MetricName, Validation) {
    for (const char* bad : {"1abc", "a-b", "a:b", "", "a b"}) {
        auto st = ValidateMetricName(bad);
        ASSERT_FALSE(st) << bad;
        EXPECT_EQ(st.error().message(),
                  std::string("invalid metric name \"") + bad + "\": must match [a-zA-Z_][a-zA-Z0-9_]*");
    }
    for (const char* good : {"_a1", "a", "brivel_http_requests_total", "A_9"}) EXPECT_TRUE(ValidateMetricName(good)) << good;
}

TEST(MetricName, NewCounterRefusesInvalidNameOthersDoNot) {
    try {
        NewCounter("a-b", "help");
        FAIL() << "expected ProgrammingError";
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "invalid metric name \"a-b\": must match [a-zA-Z_][a-zA-Z0-9_]*");
    }
    EXPECT_EQ(NewGauge("a-b", "h")->Name(), "a-b");
    EXPECT_EQ(NewHistogram("a-b", "h")->Name(), "a-b");
}

}  // namespace
