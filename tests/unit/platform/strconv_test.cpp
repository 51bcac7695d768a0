/*
 * Checks integer, boolean and quoting conversions against exact values and exact error messages,
 * then checks that the kind of an error survives wrapping. The integer tests share one row type,
 * in which the error text selects the success or the failure branch. Quoting matters beyond its
 * own test, because the boolean test builds its expected messages with it.
 */
#include "platform/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::strconv {
namespace {

// The wanted number is ignored when an error text is given; such rows carry 0 as filler.
struct IntCase {
    std::string_view input;
    int64_t want;
    std::string_view error;  // empty when the conversion succeeds
};

// Base ten throughout: 007 is 7, and prefixes, underscores and blanks are syntax errors. The
// limits are asymmetric, since the magnitude 9223372036854775808 fits only with a minus sign. Each
// limit is paired with the value one past it, which must be reported as out of range and not wrap
// around.
TEST(Atoi, DecimalWithOptionalSignOnly) {
    const IntCase cases[] = {
        {"123", 123, ""},
        {"-45", -45, ""},
        {"+7", 7, ""},
        {"007", 7, ""},
        {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
        {"", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
        {"abc", 0, R"(strconv.Atoi: parsing "abc": invalid syntax)"},
        {"+", 0, R"(strconv.Atoi: parsing "+": invalid syntax)"},
        {" 1", 0, R"(strconv.Atoi: parsing " 1": invalid syntax)"},
        {"1_000", 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
        {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
        {"9223372036854775808", 0, R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
        {"-9223372036854775809", 0, R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
        {"99999999999999999999999", 0, R"(strconv.Atoi: parsing "99999999999999999999999": value out of range)"},
    };
    for (const auto& c : cases) {
        auto got = Atoi(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.input << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// With base 0 the prefix picks the base, and a bare leading zero means octal: 017 is 1*8 + 7 = 15,
// and 08 fails because 8 is no octal digit. An underscore may stand between digits or right after
// a prefix, as in 0x_1f = 16 + 15 = 31, but not first, last or doubled.
TEST(ParseInt, BaseZeroReadsPrefixesAndUnderscores) {
    const IntCase cases[] = {
        {"0x1F", 31, ""},
        {"0X1f", 31, ""},
        {"0o17", 15, ""},
        {"0b101", 5, ""},
        {"017", 15, ""},
        {"0", 0, ""},
        {"-0x10", -16, ""},
        {"1_000", 1000, ""},
        {"0x_1f", 31, ""},
        {"-0x8000000000000000", std::numeric_limits<int64_t>::min(), ""},
        {"08", 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
        {"0x", 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
        {"1__0", 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
        {"_1", 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
        {"1_", 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
        {"0x8000000000000000", 0, R"(strconv.ParseInt: parsing "0x8000000000000000": value out of range)"},
    };
    for (const auto& c : cases) {
        auto got = ParseInt(c.input, 0);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.input << ": " << got.error().message();
            EXPECT_EQ(*got, c.want) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input;
            EXPECT_EQ(got.error().message(), c.error);
            // The classifier must agree with the message in both directions: true for the
            // overflowing 0x8000000000000000, false for the syntax errors.
            EXPECT_EQ(IsRangeError(got.error()), c.error.ends_with("value out of range")) << c.input;
        }
    }
}

// Lower, upper and capitalised spellings are listed one by one; it is not a case-insensitive
// match, so tRUE fails.
TEST(ParseBool, AcceptsExactlyGosWords) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(yes), true) << yes;
    // Compared with the value, because the truth of the result itself says only whether parsing
    // succeeded.
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(no), false) << no;
    for (std::string_view bad : {"", "yes", "on", "tRUE", " true", "2"}) {
        auto got = ParseBool(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message(), "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
    }
}

TEST(Quote, EscapesLikeGo) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", R"("abc")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
        {"h\u00e9llo \u4e16\u754c", "\"h\u00e9llo \u4e16\u754c\""},  // printable Unicode is kept
        {"\U0001F600", "\"\U0001F600\""},
        {"\xff", R"("\xff")"},              // invalid UTF-8, byte by byte
        {"\xc3", R"("\xc3")"},              // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
        {"\u00a0", R"("\u00a0")"},          // no-break space is not printable
        {"\u00ad", R"("\u00ad")"},          // soft hyphen
        {"\u2028", R"("\u2028")"},
        {"\ufeff", R"("\ufeff")"},
        {"\ue000", R"("\ue000")"},          // private use
        {"\U000f0000", R"("\U000f0000")"},
        {"\u0085", R"("\u0085")"},          // C1 control
    };
    // The label on failure is the escaped text, since the raw input may hold control characters or
    // invalid bytes.
    for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

}  // namespace
}  // namespace platform::strconv

namespace {

// Callers act on what kind of failure it was, found through any wrapping, never on its text.
TEST(ErrorKinds, RangeAndSyntaxAreFoundThroughWrapping) {
    // Twenty nines are well formed but exceed the 19-digit maximum, while 12a is malformed; the
    // two failures must stay distinguishable.
    auto range = platform::strconv::Atoi("99999999999999999999");
    auto syntax = platform::strconv::Atoi("12a");
    ASSERT_FALSE(range);
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(platform::strconv::IsRangeError(range.error()));
    EXPECT_FALSE(platform::strconv::IsRangeError(syntax.error()));
    EXPECT_TRUE(syntax.error().Is(platform::ErrorKind::Syntax));

    // Wrapping puts the context and a colon before the message but leaves the kind reachable, so a
    // caller can add detail without breaking checks further up.
    const auto wrapped = platform::Error::Wrap("parse mtu", range.error());
    EXPECT_EQ(wrapped.message(), "parse mtu: strconv.Atoi: parsing \"99999999999999999999\": value out of range");
    EXPECT_TRUE(platform::strconv::IsRangeError(wrapped));
    EXPECT_FALSE(wrapped.Is(platform::ErrorKind::Syntax));
    // The same words in a message of another origin are not a range error.
    EXPECT_FALSE(platform::strconv::IsRangeError(platform::Error("strconv.Atoi: parsing \"x\": value out of range")));
}

}  // namespace
