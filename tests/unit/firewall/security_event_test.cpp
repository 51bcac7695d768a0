/*
 * Checks how a security event is flattened into one line of text and logged as a warning.
 * AppendValueText turns one value into text, FormatSecurityEvent joins name, address, fields and
 * component, and LogSecurityEvent hands the finished line to a logger. The tests cover these
 * layers separately and together, with a real logger whose sink collects lines and with a small
 * recording type. The line's exact shape is the contract, so most checks compare whole strings.
 */
#include "firewall/security_event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brivel::firewall {
namespace {

using platform::LogFields;
using platform::LogList;
using platform::LogMap;
using platform::LogValue;

TEST(SecurityEvent, WarnRecordThroughTheServiceLogger) {
    std::vector<std::string> lines;
    const platform::Logger logger("dashboard", [&](std::string_view line) { lines.emplace_back(line); });
    LogSecurityEvent(&logger, "waf_pressure_signal", "192.0.2.7", "waf", LogFields{{"score", 42}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("msg":"security_event event=waf_pressure_signal ip=192.0.2.7 score=42 component=waf")"),
              std::string::npos)
        << lines[0];
    // Only the eight standard keys: the fields went into the message.
    EXPECT_EQ(lines[0].find(R"("score")"), std::string::npos) << lines[0];

    // A null logger must be accepted; there is nothing to compare, the test passes if the call
    // returns.
    const platform::Logger* none = nullptr;
    LogSecurityEvent(none, "waf_block", "192.0.2.7", "waf", LogFields{{"score", 1}});
}

// Numbers use the shortest general form, so 1e6 gives 1e+06 and 2.0 gives 2. Map keys come out
// sorted, and a repeated key keeps its last value: a=1 then a=3 gives map[a:3].
TEST(SecurityEvent, ValuesInTheirDefaultTextForm) {
    struct Case {
        LogValue value;
        const char* want;
    };
    const Case cases[] = {
        {int64_t{-7}, "-7"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
        {"ip burst 81/10s, same ip/path 41/10s", "ip burst 81/10s, same ip/path 41/10s"},
        {"", ""},
        {true, "true"},
        {false, "false"},
        {0.5, "0.5"},
        {1e6, "1e+06"},
        {2.0, "2"},
        {platform::Error("dial tcp: refused"), "dial tcp: refused"},
        {nullptr, "<nil>"},
        {LogList{"GET", "POST"}, "[GET POST]"},
        {LogList{}, "[]"},
        {LogMap{{"b", 2}, {"a", 1}}, "map[a:1 b:2]"},
        {LogMap{}, "map[]"},
        {LogMap{{"a", 1}, {"a", 3}}, "map[a:3]"},
        {LogList{LogMap{{"x", true}}, int64_t{3}}, "[map[x:true] 3]"},
    };
    for (const Case& c : cases) {
        // A fresh string per case, because the function appends to what is already there.
        std::string out;
        AppendValueText(out, c.value);
        EXPECT_EQ(out, c.want);
    }
}

// Top-level fields keep the order they were given in, while the nested signals map is sorted, so
// ip_10s moves ahead of ip_60s. Text with spaces is not quoted.
TEST(SecurityEvent, LineShape) {
    EXPECT_EQ(FormatSecurityEvent("waf_pressure_block", "203.0.113.7", "waf",
                                  LogFields{{"score", 7},
                                         {"reason", "ip burst 161/10s"},
                                         {"path", "/x"},
                                         {"method", "GET"},
                                         {"signals", LogMap{{"ip_60s", 161}, {"ip_10s", 161}}},
                                         {"host_ban", true}}),
              "security_event event=waf_pressure_block ip=203.0.113.7 score=7 reason=ip burst 161/10s path=/x "
              "method=GET signals=map[ip_10s:161 ip_60s:161] host_ban=true component=waf");
    // An empty address still leaves its "ip=" key, and no fields leave no extra space.
    EXPECT_EQ(FormatSecurityEvent("waf_block", "", "waf", {}), "security_event event=waf_block ip= component=waf");
    // A repeated field survives at its last position: the first a is dropped, so b=2 comes before
    // a=3.
    EXPECT_EQ(FormatSecurityEvent("e", "1.2.3.4", "waf", LogFields{{"a", 1}, {"b", 2}, {"a", 3}}),
              "security_event event=e ip=1.2.3.4 b=2 a=3 component=waf");
}

// Any type with Warn(message, fields) can carry the line.
struct RecordingLogger {
    // Mutable because Warn is const and the logger is passed as a pointer to const. The number of
    // fields is enough to show whether any were sent beside the message.
    mutable std::vector<std::pair<std::string, size_t>> warns;
    void Warn(std::string_view msg, const LogFields& fields) const { warns.emplace_back(msg, fields.size()); }
};

TEST(SecurityEvent, AnyWarnLogger) {
    const RecordingLogger logger;
    LogSecurityEvent(&logger, "waf_auth_brute_force_ban_failed", "198.51.100.2", "waf",
                     LogFields{{"error", platform::Error("ban: no firewall")}, {"path", "/v1/auth/login"}});
    ASSERT_EQ(logger.warns.size(), 1u);
    EXPECT_EQ(logger.warns[0].first,
              "security_event event=waf_auth_brute_force_ban_failed ip=198.51.100.2 error=ban: no firewall "
              "path=/v1/auth/login component=waf");
    EXPECT_EQ(logger.warns[0].second, 0u);
}

}  // namespace
}  // namespace brivel::firewall
