#include "platform/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace platform::text {
namespace {

TEST(IsOneOf, MatchesWholeWordsExactly) {
    constexpr std::array<std::string_view, 4> kWords{"url", "uri", "", "redirect_uri"};
    struct Case {
        std::string_view s;
        bool want;
    };
    const Case cases[] = {
        {"url", true}, {"uri", true},   {"", true},     {"redirect_uri", true},  {"URL", false},
        {"ur", false}, {"urls", false}, {"xrl", false}, {"redirect_urI", false}, {"redirect_ur", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOneOf(c.s, kWords), c.want) << c.s;
    constexpr std::array<std::string_view, 1> kOne{"a"};
    EXPECT_FALSE(IsOneOf("", kOne));
    EXPECT_FALSE(IsOneOf("a", std::span<const std::string_view>()));
}

}  // namespace
}  // namespace platform::text
