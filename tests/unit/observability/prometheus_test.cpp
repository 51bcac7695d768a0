/*
 * Checks the Prometheus text that a registry produces, mostly by registering metrics, giving them
 * known values and comparing the rendered output. Families are written in order of name, each with
 * its help and type lines, its samples and a closing blank line. The tests also cover vectors with
 * and without children, label escaping, number formats, and the variant that hands the text to a
 * callback.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "observability/registry.h"

namespace {

using namespace brivel::observability;

// AppendPrometheus adds to the string it is given, so a fresh one yields exactly this registry's
// text.
std::string Render(const MetricsRegistry& r) {
    std::string out;
    r.AppendPrometheus(out);
    return out;
}

TEST(Prometheus, PlainFamilies) {
    MetricsRegistry r("svc");
    auto c = NewCounter("c_total", "A counter.");
    auto g1 = NewGauge("g_quarter", "Quarter.");
    auto g2 = NewGauge("g_big", "Big.");
    auto h = NewHistogram("lat", "Latency.", {0.1, 1});
    r.MustRegister(c, g1, g2, h);
    c->Add(7);
    g1->Set(0.25);
    g2->Set(1500000);
    h->Observe(0.05);
    h->Observe(0.5);
    // Buckets are cumulative: 0.05 counts under 0.1, and 0.5 joins it under 1, giving 1, 2 and 2.
    // The sum is printed with four decimals, while gauges use the short form, so 1500000 becomes
    // 1.5e+06. g_big comes before g_quarter although it was registered later.
    EXPECT_EQ(Render(r),
              "# HELP c_total A counter.\n# TYPE c_total counter\nc_total 7\n\n"
              "# HELP g_big Big.\n# TYPE g_big gauge\ng_big 1.5e+06\n\n"
              "# HELP g_quarter Quarter.\n# TYPE g_quarter gauge\ng_quarter 0.25\n\n"
              "# HELP lat Latency.\n# TYPE lat histogram\n"
              "lat_bucket{le=\"0.1\"} 1\nlat_bucket{le=\"1\"} 2\nlat_bucket{le=\"+Inf\"} 2\n"
              "lat_sum 0.5500\nlat_count 2\n\n");
}

TEST(Prometheus, VectorsAndLabelText) {
    MetricsRegistry r("svc");
    auto cv = NewCounterVec("req_total", "Requests.", {"method", "path", "status"});
    auto gv = NewGaugeVec("temp", "Temp.", {"room"});
    auto hv = NewHistogramVec("dur", "Dur.", {"m"}, {0.5});
    auto empty = NewCounterVec("none_total", "Nothing yet.", {"x"});
    r.MustRegister(cv, gv, hv, empty);
    cv->With({{"status", "200"}, {"path", "/a"}, {"method", "GET"}}).Inc();
    gv->With({{"room", "say \"hi\"\\\nnext"}}).Set(1e-05);
    hv->With({{"m", "GET"}}).Observe(0.25);
    // A label set without the declared name is accepted and becomes a child of its own. Its sum
    // and count lines keep an empty pair of braces.
    hv->With(Labels{}).Observe(1);
    const std::string text = Render(r);

    EXPECT_NE(text.find("# HELP none_total Nothing yet.\n# TYPE none_total counter\n\n"), std::string::npos);
    EXPECT_NE(text.find("req_total{method=\"GET\",path=\"/a\",status=\"200\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("temp{room=\"say \\\"hi\\\"\\\\\\nnext\"} 1e-05\n"), std::string::npos);
    // The le label comes after the child's own labels.
    EXPECT_NE(text.find("dur_bucket{m=\"GET\",le=\"0.5\"} 1\ndur_bucket{m=\"GET\",le=\"+Inf\"} 1\n"
                        "dur_sum{m=\"GET\"} 0.2500\ndur_count{m=\"GET\"} 1\n"),
              std::string::npos);
    // The observation 1 is above the only bound, 0.5, so it appears just in the +Inf bucket.
    EXPECT_NE(text.find("dur_bucket{le=\"0.5\"} 0\ndur_bucket{le=\"+Inf\"} 1\ndur_sum{} 1.0000\ndur_count{} 1\n"),
              std::string::npos);
    // Each sample stays on one line: the only line feeds are the line ends.
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    // Four families give 8 header lines and 4 blank ones. The samples add 1 for the counter, 1 for
    // the gauge and 4 for each of the two histogram children, 22 in all. An unescaped line feed in
    // the room label would make it 23.
    EXPECT_EQ(lines, 2u * 4 + 4 /*empty*/ + 1 + 1 + 2 * 4);
}

TEST(Prometheus, SortOrderAndSinkResult) {
    MetricsRegistry r("svc");
    // Names run backwards and each has a different sort, so the output is in order only if all
    // sorts are merged by name.
    r.MustRegister(NewHistogramVec("f", "", {}), NewGaugeVec("e", "", {}), NewCounterVec("d", "", {}),
                   NewHistogram("c", "", {1}), NewGauge("b", ""), NewCounter("a", ""));
    const std::string text = Render(r);
    std::vector<size_t> at;
    for (const char* n : {"# TYPE a counter", "# TYPE b gauge", "# TYPE c histogram", "# TYPE d counter",
                          "# TYPE e gauge", "# TYPE f histogram"})
        at.push_back(text.find(n));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_EQ(at.front(), text.find("# TYPE"));

    int calls = 0;
    std::string got;
    EXPECT_TRUE(r.WritePrometheus([&](std::string_view s) -> platform::Status {
        ++calls;
        got = s;
        return {};
    }));
    // The sink receives the complete text in a single call.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, text);
    // A failure returned by the sink is passed on to the caller unchanged.
    auto st = r.WritePrometheus([](std::string_view) -> platform::Status { return platform::Fail("broken pipe"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "broken pipe");
}

TEST(Prometheus, SpecialValues) {
    MetricsRegistry r("svc");
    auto g = NewGauge("g", "");
    // The bounds are neither sorted nor finite. They are printed in the given order, and 1e301 is
    // shown as +Inf, just like the closing bucket.
    auto h = NewHistogram("h", "", {1e301, -INFINITY});
    auto c = NewCounter("c", "");
    r.MustRegister(g, h, c);
    g->Set(NAN);
    // NaN compares false with every bound, so both given buckets stay at 0. The closing bucket
    // shows the total count of 1, and the sum becomes NaN.
    h->Observe(NAN);
    // The largest 64-bit value, 18446744073709551615, has no exact double. It rounds up to 2 to
    // the power 64, which is why the expected text ends in 616.
    c->Add(UINT64_MAX);
    const std::string text = Render(r);
    EXPECT_NE(text.find("\ng NaN\n"), std::string::npos);
    EXPECT_NE(text.find("h_bucket{le=\"+Inf\"} 0\nh_bucket{le=\"-Inf\"} 0\nh_bucket{le=\"+Inf\"} 1\nh_sum NaN\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nc 18446744073709551616\n"), std::string::npos);
}

}  // namespace
