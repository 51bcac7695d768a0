/*
 * Pins a duration parser and formatter to Go's text forms, including its error messages. Parse
 * tables cover accepted and rejected input, a format table covers the output, and the last test
 * feeds formatted text back into the parser. Both directions are checked at the ends of the 64-bit
 * nanosecond range.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ParseDuration, AcceptsGoSyntax) {
    // The lowest value has a magnitude one greater than the highest, so a parser that builds a
    // positive int64 and then negates it would fail on the -9223372036854775808ns row. Fractions
    // scale with their unit: 0.000000001h is 3600 ns.
    const std::pair<std::string_view, nanoseconds> cases[] = {
        {"300ms", 300ms},
        {"1.5h", 90min},
        {"2h45m", 2h + 45min},
        {"-1.5s", -1500ms},
        {"+5s", 5s},
        {"0", 0ns},
        {"-0", 0ns},
        {"+0", 0ns},
        {"0s", 0ns},
        {"1us", 1us},
        {"1\u00b5s", 1us},
        {"1\u03bcs", 1us},
        {".5s", 500ms},
        {"1.s", 1s},
        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
        {"1.0000000001s", 1s},  // digits past nanoseconds are dropped
        {"0.000000001h", 3600ns},
        {"1.9ns", 1ns},  // fractions of a nanosecond are truncated
        {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
        {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
        {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
    };
    for (const auto& [in, want] : cases) {
        auto got = ParseDuration(in);
        // This has to stop the test, because the next line reads the value.
        ASSERT_TRUE(got) << in << ": " << got.error().message();
        EXPECT_EQ(got->count(), want.count()) << in;
    }
}

TEST(ParseDuration, RejectsWithGosMessages) {
    // A unit runs up to the next digit or dot. In "1.5.5s" the second dot follows the number at
    // once, so the unit is missing; in "1s-2s" the unit becomes "s-", as a sign is allowed just at
    // the front. Bytes outside ASCII are quoted as \x escapes, and 3000000h is past the limit of
    // about 2562047h.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"(time: invalid duration "")"},
        {"-", R"(time: invalid duration "-")"},
        {"1", R"(time: missing unit in duration "1")"},
        {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
        {"1d", R"(time: unknown unit "d" in duration "1d")"},
        {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
        {"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
        {".", R"(time: invalid duration ".")"},
        {".s", R"(time: invalid duration ".s")"},
        {"s", R"(time: invalid duration "s")"},
        {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"3000000h", R"(time: invalid duration "3000000h")"},
        {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
    };
    for (const auto& [in, want] : cases) {
        auto got = ParseDuration(in);
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().message(), want);
    }
}

TEST(FormatDuration, WritesGoText) {
    // Below one second a single smaller unit is used with trailing zeros removed, so 1100ns
    // becomes 1.1µs. From a minute up the lower units are kept even when zero, as in 24h0m0s.
    const std::pair<nanoseconds, std::string_view> cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1100ns, "1.1\u00b5s"},
        {2200us, "2.2ms"},
        {300ms, "300ms"},
        {1500ms, "1.5s"},
        {30s, "30s"},
        {90s, "1m30s"},
        {24h, "24h0m0s"},
        {-1min, "-1m0s"},
        {3h + 2min + 1s + 1ns, "3h2m1.000000001s"},
        {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
        {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(FormatDuration, RoundTripsThroughParse) {
    // The casts give the list a single element type, which a braced list in a range-for needs.
    for (nanoseconds d : {nanoseconds(1ns), nanoseconds(1234567ns), nanoseconds(59s), nanoseconds(61min),
                          nanoseconds(-36h - 1ms)}) {
        auto back = ParseDuration(FormatDuration(d));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, d);
    }
}

}  // namespace
}  // namespace platform
