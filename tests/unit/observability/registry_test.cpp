/*
 * Checks how a registry accepts metrics and reports their values. Metrics are registered by sort,
 * updated through the caller's own pointers and read back as snapshots, so registry and caller
 * share the same objects. Names must be unique within a sort but not across sorts. The last test
 * reads while another thread registers and updates, so it also exercises the locking.
 */
#include "observability/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace brivel::observability;

TEST(Registry, NamesAreUniquePerSort) {
    MetricsRegistry r("dashboard");
    auto first = NewCounter("x", "first");
    ASSERT_TRUE(r.RegisterCounter(first));
    auto st = r.RegisterCounter(NewCounter("x", "second"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "counter x already registered");
    EXPECT_TRUE(r.RegisterGauge(NewGauge("x", "a gauge"))) << "another sort may use the name";

    struct Dup {
        platform::Status st;
        const char* want;
    };
    ASSERT_TRUE(r.Register(NewHistogram("h", "")));
    ASSERT_TRUE(r.Register(NewCounterVec("cv", "", {})));
    ASSERT_TRUE(r.Register(NewGaugeVec("gv", "", {})));
    ASSERT_TRUE(r.Register(NewHistogramVec("hv", "", {})));
    // The statuses are collected while the array is built. Each entry repeats a name already taken
    // in its sort, so each must fail with that sort's own wording.
    const Dup dups[] = {
        {r.Register(NewGauge("x", "")), "gauge x already registered"},
        {r.Register(NewHistogram("h", "")), "histogram h already registered"},
        {r.Register(NewCounterVec("cv", "", {})), "counterVec cv already registered"},
        {r.Register(NewGaugeVec("gv", "", {})), "gaugeVec gv already registered"},
        {r.Register(NewHistogramVec("hv", "", {})), "histogramVec hv already registered"},
    };
    for (const auto& d : dups) {
        ASSERT_FALSE(d.st) << d.want;
        EXPECT_EQ(d.st.error().message(), d.want);
    }

    first->Add(3);
    const auto all = r.GetAllMetrics();
    // The gauge x is in the snapshot too, so the search goes by type and not by name.
    auto it = std::find_if(all.begin(), all.end(), [](const MetricSnapshot& s) { return s.Type == MetricType::Counter; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->Value, 3) << "the first registration stays";
}

TEST(Registry, RegisterNullAndForeignTypes) {
    MetricsRegistry r("dashboard");
    EXPECT_TRUE(r.Register(std::shared_ptr<Counter>()));
    // A null pointer is accepted without an error and adds nothing.
    EXPECT_TRUE(r.GetAllMetrics().empty());
    auto st = r.Register(std::make_shared<int>(5));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unsupported metric type *int");
}

TEST(Registry, MustRegisterStopsAtFirstFailure) {
    MetricsRegistry r("dashboard");
    r.MustRegister(NewCounter("a", ""), NewGauge("b", ""));
    try {
        // Arguments are registered from left to right, and the first failure throws. What came
        // before it stays registered: h is kept and late is never reached.
        r.MustRegister(NewHistogram("h", ""), NewCounter("a", ""), NewGauge("late", ""));
        FAIL();
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "counter a already registered");
    }
    EXPECT_EQ(r.GetAllMetrics().size(), 3u) << "a, b and h; the gauge after the failure is not registered";
}

TEST(Registry, GetAllMetricsBySortWithValues) {
    MetricsRegistry r("svc");
    EXPECT_EQ(r.Service(), "svc");
    auto hv = NewHistogramVec("hv", "", {"method"});
    auto cv = NewCounterVec("cv", "", {"k"});
    auto gv = NewGaugeVec("gv", "", {"k"});
    auto h = NewHistogram("h", "", {1});
    auto g = NewGauge("g", "");
    auto c = NewCounter("c", "");
    r.MustRegister(hv, cv, gv, h, g, c);
    c->Add(7);
    g->Set(-1.5);
    h->Observe(0.5);
    h->Observe(2);
    hv->With({{"method", "GET"}}).Observe(0.25);
    cv->With({{"k", "1"}}).Add(2);
    cv->With({{"k", "2"}}).Add(3);
    gv->With({{"k", "x"}}).Set(9);

    const auto all = r.GetAllMetrics();
    std::vector<std::string> order;
    for (const auto& s : all) order.push_back(s.Name);
    std::sort(order.begin() + 3, order.begin() + 5);  // children of one vector come in any order
    // The snapshot is grouped by sort: plain counters, gauges and histograms, then the vectors in
    // the same order. Registration ran almost the other way round, so it does not set the order.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "g", "h", "cv", "cv", "gv", "hv"}));

    EXPECT_EQ(all[0].Value, 7);
    EXPECT_EQ(all[0].Count, 0u);
    EXPECT_EQ(all[1].Value, -1.5);
    EXPECT_EQ(all[1].Type, MetricType::Gauge);
    // For a histogram, Value is the sum of the observations, 0.5 + 2, and Count is their number.
    // Counters and gauges leave Count at 0.
    EXPECT_EQ(all[2].Value, 2.5);
    EXPECT_EQ(all[2].Count, 2u);
    EXPECT_EQ(all[2].Type, MetricType::Histogram);
    EXPECT_TRUE(all[2].Labels.empty());
    EXPECT_EQ(all[5].Labels, (Labels{{"k", "x"}}));
    EXPECT_EQ(all[6].Labels, (Labels{{"method", "GET"}}));
    EXPECT_EQ(all[6].Value, 0.25);
    EXPECT_EQ(all[6].Count, 1u);
}

TEST(Registry, ReadsRunAlongsideRegistrationAndUpdates) {
    MetricsRegistry r("svc");
    auto cv = NewCounterVec("cv", "", {"k"});
    r.MustRegister(cv);
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        while (!reading) std::this_thread::yield();  // overlap with the reader, however the threads are scheduled
        // The gauge names contain i, so they never repeat. A duplicate would throw, and an
        // exception leaving a thread ends the process.
        for (int i = 0; i < 2000; ++i) {
            cv->With({{"k", std::to_string(i % 50)}}).Inc();
            if (i % 100 == 0) r.MustRegister(NewGauge("g" + std::to_string(i), ""));
        }
        stop = true;
    });
    size_t reads = 0;
    // The body runs before stop is tested, so at least one read takes place.
    do {
        std::string text;
        r.AppendPrometheus(text);
        // Every snapshot is consistent: a child appears whole or not at all.
        for (const auto& m : r.GetAllMetrics()) {
            if (m.Name == "cv") {
                EXPECT_EQ(m.Labels.size(), 1u);
            }
        }
        ++reads;
        // Lets the writer begin after the first full read. From here on, reads continue until the
        // writer has finished.
        reading = true;
    } while (!stop);
    writer.join();
    EXPECT_GT(reads, 0u);
    // Of the 2000 rounds, every hundredth adds a gauge, which makes 20. The label value i % 50
    // gives 50 children of cv.
    EXPECT_EQ(r.GetAllMetrics().size(), 20u + 50u);
}

}  // namespace
