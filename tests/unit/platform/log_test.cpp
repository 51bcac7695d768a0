/*
 * Checks the JSON lines that Logger produces: a fixed set of standard keys merged with the
 * caller's fields, sorted by key and escaped. Most tests call Format directly with a fixed time,
 * which makes the output repeatable and needs no sink. The NaN test goes through Info and a
 * capturing sink instead, since it is about whether a line is emitted at all.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/log.h"

namespace {

using platform::LogFields;
using platform::Logger;
using namespace std::chrono;

// The cast is needed because the clock's tick may differ from a nanosecond; the 1 ns timestamp
// test relies on a tick fine enough to hold it.
system_clock::time_point At(int64_t secs, int64_t nanos) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Logger, StandardKeysInSortedOrder) {
    Logger log("dashboard", nullptr);
    EXPECT_EQ(log.Format("info", "http_listening", {}, At(0, 0)),
              R"({"error":"","level":"info","msg":"http_listening","node_id":"","peer_id":"","request_id":"","service":"dashboard","ts":"1970-01-01T00:00:00Z"})");
}

// Fragments are searched for within the whole line, so neighbours can matter: in the list and map
// case "level" falls between "l" and "m", showing that caller fields sort among the standard keys.
TEST(Logger, FieldsReplaceAndEscape) {
    Logger log("dashboard", nullptr);
    struct Case {
        const char* name;
        LogFields fields;
        std::string want_fragment;
    } cases[] = {
        {"error value", {{"error", platform::Error("boom: cause")}}, R"("error":"boom: cause")"},
        {"null error", {{"error", nullptr}}, R"("error":null)"},
        {"msg replaced", {{"msg", "other"}}, R"("msg":"other")"},
        {"level replaced", {{"level", "fatal"}}, R"("level":"fatal")"},
        {"html escaped", {{"x", "<script>&"}}, R"("x":"\u003cscript\u003e\u0026")"},
        {"line separators", {{"x", "a\u2028b\u2029"}}, R"("x":"a\u2028b\u2029")"},
        {"invalid utf8", {{"x", std::string("a\xff")}}, R"("x":"a\ufffd")"},
        {"control chars", {{"x", std::string("\n\t\x01", 3)}}, R"("x":"\n\t\u0001")"},
        {"integers", {{"n", -5}, {"u", 7u}, {"b", true}}, R"("b":true)"},
        {"duration", {{"d", milliseconds(1500)}}, R"("d":1500000000)"},
        {"float", {{"f", 0.5}, {"g", 1e21}, {"h", 1e-7}}, R"("f":0.5,"g":1e+21,"h":1e-7)"},
        {"list and map", {{"l", platform::LogList{1, "a"}}, {"m", platform::LogMap{{"z", 1}, {"a", 2}}}},
         R"("l":[1,"a"],"level":"info","m":{"a":2,"z":1})"},
    };
    for (const auto& tc : cases) {
        const std::string line = log.Format("info", "evt", tc.fields, At(0, 0));
        EXPECT_NE(line.find(tc.want_fragment), std::string::npos) << tc.name << ": " << line;
    }
}

TEST(Logger, NaNDropsTheRecord) {
    std::vector<std::string> lines;
    Logger log("dashboard", [&](std::string_view l) { lines.emplace_back(l); });
    // NaN has no JSON form, and it costs the whole record, not just the field, so the sink sees
    // only the second call.
    log.Info("bad", {{"x", std::nan("")}});
    log.Info("good");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("}\n"));
    EXPECT_NE(lines[0].find(R"("msg":"good")"), std::string::npos);
}

TEST(Logger, TimestampFraction) {
    Logger log("s", nullptr);
    // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12, while leading
    // zeros stay, as 1 ns shows.
    EXPECT_NE(log.Format("info", "e", {}, At(1700000000, 120000000)).find(R"("ts":"2023-11-14T22:13:20.12Z")"),
              std::string::npos);
    EXPECT_NE(log.Format("info", "e", {}, At(1700000000, 1)).find(R"(.000000001Z")"), std::string::npos);
}

TEST(Logger, NodeIdAppliesToLaterRecords) {
    Logger log("s", nullptr);
    log.SetNodeID("node-7");
    EXPECT_NE(log.Format("info", "e", {}, At(0, 0)).find(R"("node_id":"node-7")"), std::string::npos);
    // A field passed with the call beats the stored node ID.
    EXPECT_NE(log.Format("info", "e", {{"node_id", "x"}}, At(0, 0)).find(R"("node_id":"x")"), std::string::npos);
}

}  // namespace
