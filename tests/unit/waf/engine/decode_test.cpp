#include "waf/engine/decode.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace brivel::waf {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

struct Case {
    std::string in;
    std::string want;
};

TEST(HtmlUnescapeTest, CharacterReferences) {
    const Case cases[] = {
        {"&lt;script&gt;", "<script>"},
        {"&amp;amp;", "&amp;"},                 // one level only
        {"&LT;&GT", "<>"},                       // legacy names, with and without ';'
        {"&lta", "<a"},                          // longest legacy prefix
        {"&ampx", "&x"},
        {"&notit;", "\xC2\xAC" "it;"},          // "not" is legacy, "notit;" is unknown
        {"&notin;", "\xE2\x88\x89"},
        {"&copy2021", "\xC2\xA9" "2021"},
        {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},  // two code points
        {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},  // the longest name
        {"&unknown;", "&unknown;"},
        {"&zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz;", "&zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz;"},
        {"&apos", "&apos"},                      // "apos" exists only with ';'
        {"&", "&"},
        {"a & b &; &&lt;", "a & b &; &<"},
        {"&#60;&#x3C;&#X3c&#0060", "<<<<"},
        {"&#128;&#x9F;", "\xE2\x82\xAC\xC5\xB8"},  // Windows-1252 range
        {"&#0;", kFFFD},
        {"&#xD800;", kFFFD},
        {"&#x110000;", kFFFD},
        {"&#4294967356;", "<"},                  // 32-bit wrap-around lands on 60
        {"&#", "&#"},
        {"&#;", "&#;"},
        {"&#;x", kFFFD + "x"},                   // "&#;" with text after it reads as &#0;
        {"&#x;", kFFFD},
        {"&#xg;", "&#xg;"},
        {"&#a;", "&#a;"},
        {"&#65x", "Ax"},
        {"no references", "no references"},
        {"\xFF&lt;\xFF", "\xFF<\xFF"},          // bytes are copied as they are
    };
    for (const Case& c : cases) EXPECT_EQ(htmlUnescape(c.in), c.want) << c.in;
}

TEST(HtmlUnescapeTest, EntityTable) {
    const HtmlEntity* amp = findHtmlEntity("amp;");
    ASSERT_NE(amp, nullptr);
    EXPECT_EQ(amp->first, U'&');
    EXPECT_NE(findHtmlEntity("amp"), nullptr);
    EXPECT_EQ(findHtmlEntity("apos"), nullptr);
    EXPECT_EQ(findHtmlEntity(""), nullptr);
    EXPECT_EQ(findHtmlEntity("zwnj;")->first, U'\u200C');
    EXPECT_EQ(findHtmlEntity("AElig")->first, U'\u00C6');
}

TEST(DecodeJSONUnicodeEscapesTest, Escapes) {
    const Case cases[] = {
        {"\\u003cscript\\u003e", "<script>"},
        {"\\u00e9\\u00E9", "\xC3\xA9\xC3\xA9"},
        {"\\uD800\\uDC00", kFFFD + kFFFD},       // surrogates are not combined
        {"\\u0000", std::string(1, '\0')},
        {"\\u12", "\\u12"},
        {"\\u\\u0041", "\\uA"},
        {"\\U0041", "\\U0041"},
        {"\\\\u0041", "\\A"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeJSONUnicodeEscapes(c.in), c.want) << c.in;
}

TEST(DecodeURLRecursiveTest, Rounds) {
    const Case cases[] = {
        // Twice-encoded script element: two query-decoding rounds.
        {"q=%253Cscript%253Ealert(1)%253C%252Fscript%253E", "q=<script>alert(1)</script>"},
        // A stray percent sign stops all percent-decoding, not the other decoders.
        {"100% off %3Cscript%3E &lt;b&gt;", "100% off %3Cscript%3E <b>"},
        {"a+b", "a b"},
        {"%2B", " "},                            // a decoded '+' is a space in the next round
        {"%25252B", "+"},                        // unless no round is left
        // Four layers: three are removed.
        {"%2525253C", "%3C"},
        {"%25253C", "<"},
        {"\\u003cscript\\u003e", "<script>"},
        {"%5Cu003cscript%5Cu003e", "<script>"},  // \u escapes revealed by percent-decoding
        {"%26lt%3Bscript%26gt%3B", "<script>"},  // HTML references revealed by percent-decoding
        {"&#37;3C", "<"},                        // a percent sign revealed by HTML decoding
        {"%zz%3C", "%zz%3C"},
        {"%3", "%3"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeURLRecursive(c.in), c.want) << c.in;
}

TEST(DecodeForMatchingTest, SoftHyphenAndInvalidBytes) {
    EXPECT_EQ(bestFitNormalize("\xAD" "rf a\xAD" "b"), "-rf a-b");
    EXPECT_EQ(decodeForMatching("curl %ADo /tmp/x"), "curl -o /tmp/x");
    EXPECT_EQ(decodeForMatching("%FFabc"), kFFFD + "abc");
    // The soft hyphen inside a valid two-byte character is a byte like any other.
    EXPECT_EQ(decodeForMatching("%C2%AD"), kFFFD + "-");
}

TEST(MatchesDecodedTest, SearchesTheDecodedText) {
    const re2::RE2 script("(?i)<script");
    const re2::RE2 option("\\s-o\\s");
    const re2::RE2 negated("a[^b]c");
    EXPECT_FALSE(matchesDecoded(nullptr, "<script>"));
    EXPECT_TRUE(matchesDecoded(&script, "%253CSCRIPT%253E"));
    EXPECT_TRUE(matchesDecoded(&script, "&lt;script&gt;"));
    EXPECT_FALSE(matchesDecoded(&script, "50% %3Cscript"));
    EXPECT_TRUE(matchesDecoded(&option, "curl %ADo x"));
    EXPECT_TRUE(matchesDecoded(&negated, "a%FFc"));
}

// Hostile texts of 256 KiB: each decoder makes bounded passes over them (a quadratic one would
// not finish here).
TEST(DecodeForMatchingTest, LargeHostileTexts) {
    const size_t n = 1 << 18;
    auto repeat = [&](std::string_view unit) {
        std::string s;
        while (s.size() < n) s += unit;
        return s;
    };
    const std::string texts[] = {
        repeat("&"), repeat("&#"), repeat("&#x"), repeat("&a"), "&" + std::string(n, 'a'), repeat("&amp"),
        repeat("\\u"), repeat("\\u00"), repeat("%"), repeat("%25"), repeat("%2525+"), repeat("\xFF"),
        repeat("\xE2\x82"), std::string(n, '\0'),
    };
    for (const std::string& text : texts) {
        const std::string out = decodeForMatching(text);
        EXPECT_LE(out.size(), 3 * text.size());
    }
    const std::string encoded = repeat("%253C");
    EXPECT_TRUE(decodeForMatching(encoded) == std::string(encoded.size() / 5, '<'));
}

}  // namespace
}  // namespace brivel::waf
