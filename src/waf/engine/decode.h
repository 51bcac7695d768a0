#pragma once
// Text decoding applied to every request text before a rule pattern is searched in it. Attack
// texts arrive escaped in many ways (percent-encoded once or several times, HTML character
// references, JSON \uXXXX escapes, a soft hyphen for a hyphen); patterns are written against
// one decoded form. All functions are pure and safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace brivel::waf {

// HTML5 character-reference decoding as browsers' text content sees it: named references
// (the legacy names also without ";", by longest prefix), decimal and hexadecimal ones;
// 0x80-0x9F map through Windows-1252, and 0, surrogates and values above U+10FFFF become
// U+FFFD. Anything that is not a reference is copied unchanged.
std::string htmlUnescape(std::string_view text);

// Replaces every \uXXXX (backslash, u, four hex digits) by the UTF-8 of that code point; a
// surrogate code point becomes U+FFFD. Texts without "\u" come back unchanged.
std::string decodeJSONUnicodeEscapes(std::string_view text);

// \u escapes and HTML references, then up to three rounds of query-component decoding, each
// followed by \u and HTML decoding again. A round that fails (malformed %) or changes nothing
// ends the loop.
std::string decodeURLRecursive(std::string_view text);

// Every 0xAD byte (Latin-1 soft hyphen, as left by decoding "%AD") becomes "-".
std::string bestFitNormalize(std::string_view text);

// The exact text a pattern is searched in: decodeURLRecursive, then bestFitNormalize, then
// every invalid UTF-8 byte as U+FFFD (see match_text.h). A caller that tries many patterns
// on one request text computes this once and searches all patterns in it.
std::string decodeForMatching(std::string_view text);

// False without a pattern; otherwise an unanchored search of pattern in decodeForMatching(text).
bool matchesDecoded(const re2::RE2* pattern, std::string_view text);

// One HTML5 named character reference: the name without "&" (with its ";" where the name
// has one) and the one or two code points it stands for (second is 0 when there is one).
struct HtmlEntity {
    std::string_view name;
    char32_t first;
    char32_t second;
};

// The reference whose name is exactly name, or null. Backed by a generated table.
const HtmlEntity* findHtmlEntity(std::string_view name);

// Longest name in the table that has no ";" (legacy names accepted without one).
inline constexpr std::size_t kLongestEntityWithoutSemicolon = 6;

}  // namespace brivel::waf
