/*
 * Pins the text that FormatG and FormatFixed give for doubles, using tables of inputs and expected
 * strings. FormatG is held to the shortest digits, FormatFixed to correct rounding at a given
 * number of decimals. Both spell infinities with a sign and NaN without one.
 */
#include "platform/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Case {
    double v;
    const char* want;
};

TEST(GoFormat, GMatchesGoShortestForm) {
    // The rows bracket the switch to an exponent: 0.0001 and 999999.5 stay plain, while 0.00001
    // and 1e6 do not. The exponent has at least two digits, as in 1e-05.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {0.25, "0.25"},
        {42, "42"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.000123, "0.000123"},
        {0.00001, "1e-05"},
        {123456, "123456"},
        {999999.5, "999999.5"},
        {12345.678, "12345.678"},
        {100000, "100000"},
        {1e6, "1e+06"},
        {1500000, "1.5e+06"},
        {1234567, "1.234567e+06"},
        {-1234567, "-1.234567e+06"},
        {1e21, "1e+21"},
        {1e-300, "1e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FormatG(c.v), c.want) << c.want;
}

TEST(GoFormat, FixedRoundsCorrectly) {
    struct FixedCase {
        double v;
        int prec;
        const char* want;
    };
    // Some literals change before they are formatted: 9007199254740993 is 2^53 + 1, which no
    // double holds, so the value passed in is already 2^53.
    const FixedCase cases[] = {
        {0.55, 4, "0.5500"},
        {0, 4, "0.0000"},
        {0.00005, 4, "0.0001"},  // the double is slightly above the tie
        {0.00015, 4, "0.0001"},  // the double is slightly below the tie
        {1.00005, 4, "1.0001"},
        {2.5, 0, "2"},  // exact tie goes to even
        {3.5, 0, "4"},
        {7, 0, "7"},
        {18446744073709551615.0, 0, "18446744073709551616"},
        {9007199254740993.0, 0, "9007199254740992"},
        {std::numeric_limits<double>::infinity(), 4, "+Inf"},
        {-std::numeric_limits<double>::infinity(), 0, "-Inf"},
        {std::nan(""), 4, "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FormatFixed(c.v, c.prec), c.want) << c.want;
}

}  // namespace
