/*
 * Checks that the WAF metrics are one process-wide set with fixed names, labels and bounds, and
 * that they do not appear in the text of a registry built for the dashboard.
 */
#include "waf/engine/metrics.h"

#include <gtest/gtest.h>

#include "metrics/metrics_native.h"

namespace {

using namespace brivel;

TEST(WAFMetricSet, ExistsAtStartAndStaysOutOfTheRegistry) {
    auto& set = waf::Metrics();
    EXPECT_EQ(&set, &waf::Metrics());
    EXPECT_EQ(set.RequestsInspectedTotal->Name(), "brivel_waf_requests_inspected_total");
    EXPECT_EQ(set.BodyTruncatedTotal->Help(), "Requests whose body exceeded BodyInspectionLimit (0.9.229.0 WAF-01)");
    EXPECT_EQ(set.RequestsBlockedTotal->LabelNames(), (std::vector<std::string>{"attack_type", "rule_id"}));
    EXPECT_EQ(set.RateLimitedRequests->LabelNames(), (std::vector<std::string>{"limit_type", "client_ip_range"}));
    const auto snap = set.InspectionLatencySeconds->GetSnapshot();
    ASSERT_EQ(snap.Buckets.size(), 11u);
    EXPECT_EQ(snap.Buckets.front().Bound, 0.001);
    EXPECT_EQ(snap.Buckets[9].Bound, 1);

    // Counts once before rendering, so the missing name cannot be put down to an unused counter.
    // The set is shared, so this count outlasts the test.
    set.RequestsInspectedTotal->Inc();
    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    std::string text;
    m->Registry->AppendPrometheus(text);
    EXPECT_EQ(text.find("brivel_waf_"), std::string::npos);
}

}  // namespace
