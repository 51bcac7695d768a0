#include "waf/engine/text.h"

#include <gtest/gtest.h>

#include "waf/engine/unicode_case.h"

namespace brivel::waf {
namespace {

TEST(Text, CaseMappingIsUnicodeAware) {
    EXPECT_EQ(ToLower("ÀÉÎ ĀĂ ΣΑΣ Ǆ"), "àéî āă σασ ǆ");
    EXPECT_EQ(ToUpper("straße ǆ ÿ"), "STRAßE Ǆ Ÿ");
    EXPECT_EQ(ToLower("\u0130"), "i");
    EXPECT_EQ(ToLower("A\xffZ"), "a\uFFFDz");
    EXPECT_EQ(ToUpper("ru"), "RU");
}

TEST(Text, EqualFoldUsesSimpleFolding) {
    EXPECT_TRUE(EqualFold("SSRF", "ssrf"));
    EXPECT_TRUE(EqualFold("\u017Fsrf", "ssrf"));   // long s
    EXPECT_TRUE(EqualFold("\u212A", "k"));         // Kelvin sign
    EXPECT_TRUE(EqualFold("σ", "ς"));
    EXPECT_TRUE(EqualFold("ǅ", "ǆ"));
    EXPECT_FALSE(EqualFold("\u0130", "i"));
    EXPECT_FALSE(EqualFold("\u0131", "I"));
    EXPECT_FALSE(EqualFold("ß", "ss"));
    EXPECT_FALSE(EqualFold("ab", "a"));
    EXPECT_TRUE(EqualFold("\xff", "\uFFFD"));
    EXPECT_TRUE(CategoryIs(" \u00a0Smuggling\t", "smuggling"));
    EXPECT_FALSE(CategoryIs("smuggle", "smuggling"));
}

TEST(Text, DecodeRuneRejectsMalformedSequences) {
    const std::pair<std::string, Rune> cases[] = {
        {"a", {'a', 1}},
        {"\xc3\xa9", {0xE9, 2}},
        {"\xe2\x82\xac", {0x20AC, 3}},
        {"\xf0\x9f\x98\x80", {0x1F600, 4}},
        {"\xc0\x80", {0xFFFD, 1}},          // overlong
        {"\xed\xa0\x80", {0xFFFD, 1}},      // surrogate
        {"\xf4\x90\x80\x80", {0xFFFD, 1}},  // above U+10FFFF
        {"\xe2\x82", {0xFFFD, 1}},          // truncated
        {"\x80", {0xFFFD, 1}},
    };
    for (const auto& [s, want] : cases) {
        const Rune r = DecodeRune(s, 0);
        EXPECT_EQ(r.cp, want.cp) << s;
        EXPECT_EQ(r.width, want.width) << s;
    }
}

TEST(UnicodeCase, TableSpotChecks) {
    EXPECT_EQ(unicode_case::ToLower(U'Ā'), U'ā');
    EXPECT_EQ(unicode_case::ToUpper(U'ā'), U'Ā');
    EXPECT_EQ(unicode_case::ToLower(U'Ω'), U'ω');
    EXPECT_EQ(unicode_case::ToUpper(U'ſ'), U'S');
    EXPECT_EQ(unicode_case::ToLower(U'\U00010400'), U'\U00010428');  // Deseret
    EXPECT_EQ(unicode_case::ToLower(U'1'), U'1');
    EXPECT_EQ(unicode_case::ToUpper(U'\u0138'), U'\u0138');  // kra has no upper case
}

// The stack path agrees with ToLower(TrimSpace(s)) wherever it answers, and declines where
// only the general path can answer.
TEST(TrimLowerASCII, AgreesWithTheGeneralPathOrDeclines) {
    char buf[8];
    std::string_view out;
    for (const char* s : {"  Api_KEY\t", "", " \r\n", "x", "ABCDEFGH"}) {
        ASSERT_TRUE(TrimLowerASCII(s, buf, out)) << s;
        EXPECT_EQ(out, ToLower(platform::text::TrimSpace(s))) << s;
    }
    for (const char* s : {"ABCDEFGHI", "TO\xE2\x84\xAA" "EN", "\xC2\xA0x"}) EXPECT_FALSE(TrimLowerASCII(s, buf, out)) << s;
}

}  // namespace
}  // namespace brivel::waf

// A name is judged once while it is remembered; the verdict is tied to the bytes, not to the
// buffer they came in, and names past the memory's size or length are judged afresh.
TEST(NameVerdicts, JudgesEachRememberedNameOnce) {
    brivel::waf::NameVerdicts verdicts;
    std::vector<std::string> judged;
    const auto judge = [&](std::string_view name) {
        judged.emplace_back(name);
        return name.starts_with("s");
    };
    std::string buffer = "src";
    EXPECT_TRUE(verdicts.Of(buffer, judge));
    buffer = "dst";  // same buffer, other bytes
    EXPECT_FALSE(verdicts.Of(buffer, judge));
    EXPECT_TRUE(verdicts.Of("src", judge));
    EXPECT_EQ(judged, (std::vector<std::string>{"src", "dst"}));

    const std::string longName(40, 's');
    EXPECT_TRUE(verdicts.Of(longName, judge));
    EXPECT_TRUE(verdicts.Of(longName, judge));
    EXPECT_EQ(judged.size(), 4u);

    for (int i = 0; i < 16; ++i) verdicts.Of("n" + std::to_string(i), judge);  // pushes src out
    judged.clear();
    EXPECT_TRUE(verdicts.Of("src", judge));
    EXPECT_EQ(judged, (std::vector<std::string>{"src"}));
}
