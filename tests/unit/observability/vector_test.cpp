/*
 * Checks how a vector maps a label set to a child metric. With and WithLabelValues both find or
 * create the child, and Size and ForEach then show how many distinct children exist and under
 * which labels. The tests cover label order, awkward characters, repeated names, failed calls that
 * must leave no child behind, and several threads asking for the same children at once.
 */
#include "observability/vector.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace brivel::observability;

std::vector<Labels> ChildLabels(const CounterVec& v) {
    std::vector<Labels> out;
    v.ForEach([&](const Labels& l, const Counter&) { out.push_back(l); });
    return out;
}

TEST(Vector, SameLabelSetInAnyOrderIsOneChild) {
    CounterVec v("requests", "help", {"method", "path", "status"});
    v.With(Labels{{"method", "GET"}, {"path", "/a"}, {"status", "200"}}).Inc();
    v.With({{"status", "200"}, {"method", "GET"}, {"path", "/a"}}).Inc();
    v.WithLabelValues({"GET", "/a", "200"}).Inc();
    ASSERT_EQ(v.Size(), 1u);
    EXPECT_EQ(v.With({{"path", "/a"}, {"method", "GET"}, {"status", "200"}}).Get(), 3u);
}

TEST(Vector, SeparatorCharactersDoNotMergeLabelSets) {
    CounterVec v("c", "help", {"a", "b"});
    // Joined plainly as name=value pairs, this set and the next would both read a=1,b=2. Adding a
    // different amount to each child shows which one a later lookup reaches, not just that six
    // exist.
    v.With({{"a", "1,b=2"}}).Inc();
    v.With({{"a", "1"}, {"b", "2"}}).Add(5);
    v.With({{"a", "1"}, {"b", "2,"}}).Add(7);
    v.With({{"a=1", ""}}).Add(9);
    v.With({{"a", "x\\"}, {"b", ""}}).Add(11);
    v.With({{"a", "x"}, {"\\b", ""}}).Add(13);
    ASSERT_EQ(v.Size(), 6u);
    EXPECT_EQ(v.With(Labels{{"a", "1,b=2"}}).Get(), 1u);
    EXPECT_EQ(v.With(Labels{{"a", "1"}, {"b", "2"}}).Get(), 5u);
}

TEST(Vector, ChildKeepsExactLabelsWhateverTheyHold) {
    // The explicit length 8 keeps the zero byte and what follows it; a plain C string would end
    // after "nul".
    const Labels tricky{{"path", "/a\"b\\c\nd=e,f"}, {"q", std::string("nul\0byte", 8)}, {"empty", ""}};
    CounterVec v("c", "help", {});
    v.With(tricky).Inc();
    const auto got = ChildLabels(v);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tricky);
}

TEST(Vector, RepeatedNameKeepsFirstValue) {
    GaugeVec v("g", "help", {"a"});
    // The second value for "a" is dropped, so the lookup for a=1 below finds this same child.
    v.With({{"a", "1"}, {"a", "2"}}).Set(4);
    EXPECT_EQ(v.With(Labels{{"a", "1"}}).Get(), 4);
    EXPECT_EQ(v.Size(), 1u);
}

TEST(Vector, WithLabelValuesCountMismatchIsProgrammingError) {
    CounterVec cv("brivel_x", "help", {"a", "b", "c"});
    try {
        cv.WithLabelValues({"1", "2"});
        FAIL();
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "CounterVec \"brivel_x\": expected 3 label values, got 2");
    }
    GaugeVec gv("brivel_g", "help", {"a"});
    try {
        gv.WithLabelValues({"1", "2"});
        FAIL();
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "GaugeVec \"brivel_g\": expected 1 label values, got 2");
    }
    // The mismatch is detected before a child is made, so the failed call leaves the vector empty.
    EXPECT_EQ(cv.Size(), 0u);
}

TEST(Vector, ChildrenFollowTheirSortsRules) {
    CounterVec bad("bad-name", "help", {"a"});
    EXPECT_THROW(bad.With({{"a", "1"}}), ProgrammingError) << "counter children are validated";
    EXPECT_EQ(bad.Size(), 0u);
    GaugeVec g("bad-name", "help", {"a"});
    EXPECT_NO_THROW(g.With({{"a", "1"}}));

    HistogramVec defaults("h", "help", {"a"}, {});
    EXPECT_TRUE(defaults.Buckets().empty()) << "the vector keeps the list as given";
    EXPECT_EQ(defaults.With({{"a", "1"}}).GetSnapshot().Buckets.size(), 12u);
    HistogramVec custom("h", "help", {"a"}, {1, 2});
    const auto snap = custom.With({{"a", "1"}}).GetSnapshot();
    // Two given bounds plus the +Inf slot.
    ASSERT_EQ(snap.Buckets.size(), 3u);
    EXPECT_EQ(snap.Name, "h");
    EXPECT_EQ(snap.Help, "help");
}

TEST(Vector, ConcurrentLookupsCreateEachChildOnce) {
    CounterVec v("c", "help", {"k"});
    constexpr int kKeys = 200, kRounds = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The threads walk the same keys in the same order, so they compete to create each
            // child. With 4 threads and 20 rounds a key must reach 80; a child created twice would
            // lose some of those counts.
            for (int r = 0; r < kRounds; ++r)
                for (int k = 0; k < kKeys; ++k) v.With({{"k", std::to_string(k)}}).Inc();
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(v.Size(), static_cast<size_t>(kKeys));
    v.ForEach([&](const Labels& l, const Counter& c) { EXPECT_EQ(c.Get(), 4u * kRounds) << l.at("k"); });
}

}  // namespace
