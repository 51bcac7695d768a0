#include "waf/engine/match_text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace brivel::waf {
namespace {

bool search(std::string_view pattern, std::string_view text) {
    const re2::RE2 re(pattern);
    EXPECT_TRUE(re.ok()) << pattern;
    std::string scratch;
    return re2::RE2::PartialMatch(matchText(text, scratch), re);
}

TEST(MatchTextTest, ValidTextIsUsedWithoutCopy) {
    const std::string text = "plain ascii, then \xC3\xA9t\xC3\xA9 and \xF0\x9F\x98\x80";
    std::string scratch;
    const std::string_view view = matchText(text, scratch);
    EXPECT_EQ(view.data(), text.data());
    EXPECT_EQ(view.size(), text.size());
    EXPECT_TRUE(scratch.empty());
    EXPECT_TRUE(isValidUTF8(text));
}

TEST(MatchTextTest, EveryInvalidByteBecomesOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\x80", fffd},
        {"\xC0\x80", fffd + fffd},                    // overlong NUL
        {"\xED\xA0\x80", fffd + fffd + fffd},         // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xE2\x82", fffd + fffd},                    // truncated at the end
        {"\xE2\x82" "x", fffd + fffd + "x"},          // truncated before ASCII
        {"\xE2\x82\xAC\xFF", "\xE2\x82\xAC" + fffd},  // valid euro sign kept
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const Case& c : cases) {
        std::string scratch;
        EXPECT_EQ(matchText(c.in, scratch), c.want) << testing::PrintToString(c.in);
        std::string inPlace = c.in;
        toMatchText(inPlace);
        EXPECT_EQ(inPlace, c.want);
        EXPECT_TRUE(isValidUTF8(c.want));
    }
    EXPECT_FALSE(isValidUTF8("\xFF"));
}

// RE2 alone lets an invalid byte match nothing that consumes a character; the rules expect
// it to read as U+FFFD. These would all fail on the raw bytes.
TEST(MatchTextTest, PatternsSeeInvalidBytesAsReplacementCharacters) {
    struct Case {
        const char* pattern;
        std::string text;
        bool want;
    };
    const Case cases[] = {
        {"a[^b]c", "a\xFF" "c", true},               // negated class over an invalid byte
        {"<[^>]*>", "<scr\xFFipt>", true},          // negated class spanning one inside a run
        {"a.c", "a\xFF" "c", true},                  // dot consumes it
        {"^.$", "\xFF", true},                       // one byte, one character
        {"^..$", "\xE2\x82", true},                  // a truncated sequence is two characters
        {"^.$", "\xE2\x82", false},
        {"^\\x{FFFD}+$", "\xC0\x80", true},          // anchored: the whole text is replacements
        {"\\W", "\xFF", true},                       // not a word character, but a character
        {"^a\\b", "a\xFF", true},                    // word boundary before it
        {"a[^\\x00-\\x7F]c", "a\xFF" "c", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search(c.pattern, c.text), c.want) << c.pattern << " on " << testing::PrintToString(c.text);
    }
    // Without the replacement RE2 answers differently, which is why matching goes through it.
    EXPECT_FALSE(re2::RE2::PartialMatch("a\xFF" "c", re2::RE2("a[^b]c")));
    EXPECT_FALSE(re2::RE2::PartialMatch("a\xFF" "c", re2::RE2("a.c")));
}

}  // namespace
}  // namespace brivel::waf
