/*
 * Checks two lookups of a word in a fixed list: an exact, case-sensitive one that answers yes or
 * no, and a case-folding one that also reports the position.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace platform::text {
namespace {

TEST(IsOneOf, MatchesWholeWordsExactly) {
    // The empty word is listed on purpose: it must match here, and must not match the list below
    // that lacks it.
    constexpr std::array<std::string_view, 4> kWords{"url", "uri", "", "redirect_uri"};
    struct Case {
        std::string_view s;
        bool want;
    };
    // Near misses differ in length, in the first letter only (xrl) or in the last only
    // (redirect_urI).
    const Case cases[] = {
        {"url", true}, {"uri", true},   {"", true},     {"redirect_uri", true},  {"URL", false},
        {"ur", false}, {"urls", false}, {"xrl", false}, {"redirect_urI", false}, {"redirect_ur", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOneOf(c.s, kWords), c.want) << c.s;
    constexpr std::array<std::string_view, 1> kOne{"a"};
    EXPECT_FALSE(IsOneOf("", kOne));
    EXPECT_FALSE(IsOneOf("a", std::span<const std::string_view>()));
}

// The position in the list as given (not the length order kept inside), whatever the case.
TEST(FoldedNames, FindsNamesOfEveryLengthWithoutRegardToCase) {
    static constexpr FoldedNames<6> kNames({"Keep-Alive", "Te", "Connection", "X", "Upgrade", "Proxy-Authorization"});
    struct Case {
        std::string_view name;
        int want;
    };
    // T has the length of the listed X, and Connectiom that of Connection, so equal length alone
    // must not match. Unlisted names give -1.
    const Case cases[] = {
        {"keep-alive", 0}, {"TE", 1},       {"Connection", 2}, {"x", 3},           {"UPGRADE", 4},
        {"proxy-authorization", 5}, {"Keep-Alivee", -1}, {"Connectiom", -1}, {"", -1}, {"T", -1},
        {std::string_view("a-long-name-past-the-longest-length-any-listed-name-may-have-at-all"), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(kNames.IndexOf(c.name), c.want) << c.name;
    EXPECT_TRUE(kNames.Contains("proxy-AUTHORIZATION"));
}

}  // namespace
}  // namespace platform::text
