#include "waf/engine/decode.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/utf8.h"
#include "waf/engine/match_text.h"

namespace brivel::waf {
namespace {

constexpr char32_t kReplacementChar = 0xFFFD;
constexpr int kMaxQueryDecodeRounds = 3;

// Old numeric references that assumed Windows-1252: &#128; through &#159; stand for these.
constexpr std::array<char32_t, 32> kWindows1252{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// UTF-8 of a code point; negative values, surrogates and values above U+10FFFF are written as
// U+FFFD, the way a rune encoder treats values that are not characters.
void appendRune(std::string& out, int32_t r) {
    auto c = static_cast<uint32_t>(r);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
    platform::utf8::Append(out, c);
}

// Decodes the numeric reference at s[0] == '&', s[1] == '#' into out and returns the number of
// input bytes it used, or 0 when there is no reference here (the '&' is then literal text).
// Digits accumulate in 32-bit two's-complement arithmetic: an overlong number wraps around
// exactly as browsers' reference decoders written with a 32-bit rune do.
size_t decodeNumericReference(std::string_view s, std::string& out) {
    if (s.size() <= 3) return 0;
    size_t i = 2;
    const bool hex = s[i] == 'x' || s[i] == 'X';
    if (hex) ++i;
    uint32_t x = 0;
    while (i < s.size()) {
        const char c = s[i++];
        const int digit = hex ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit >= 0) {
            x = x * (hex ? 16u : 10u) + static_cast<uint32_t>(digit);
            continue;
        }
        if (c != ';') --i;
        break;
    }
    // At least "&#" plus one more byte, or "&#x" plus one more byte, must have been consumed.
    if ((!hex && i < 3) || (hex && i < 4)) return 0;
    auto r = static_cast<int32_t>(x);
    if (r >= 0x80 && r <= 0x9F) {
        r = static_cast<int32_t>(kWindows1252[r - 0x80]);
    } else if (r == 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
        r = kReplacementChar;
    }
    appendRune(out, r);
    return i;
}

void appendEntity(std::string& out, const HtmlEntity& e) {
    appendRune(out, static_cast<int32_t>(e.first));
    if (e.second != 0) appendRune(out, static_cast<int32_t>(e.second));
}

// Decodes the named reference at s[0] == '&' into out and returns the input bytes it used, or 0
// when nothing decodes. The name is the longest run of ASCII letters and digits, with a ';'
// after it when there is one. When that whole name is unknown, the longest known prefix of at
// most six bytes (the legacy names that need no ';', as in "&notit;" or "&ampx") is used.
size_t decodeNamedReference(std::string_view s, std::string& out) {
    size_t i = 1;
    while (i < s.size()) {
        const char c = s[i++];
        if (isAsciiAlnum(c)) continue;
        if (c != ';') --i;
        break;
    }
    const std::string_view name = s.substr(1, i - 1);
    if (name.empty()) return 0;
    if (const HtmlEntity* e = findHtmlEntity(name)) {
        appendEntity(out, *e);
        return i;
    }
    const size_t maxLen = std::min(name.size() - 1, kLongestEntityWithoutSemicolon);
    for (size_t j = maxLen; j > 1; --j) {
        const HtmlEntity* e = findHtmlEntity(name.substr(0, j));
        if (e != nullptr && e->second == 0) {
            appendEntity(out, *e);
            return j + 1;
        }
    }
    return 0;
}

// Appends the HTML-unescaped form of text to out. Returns false, appending nothing, when text
// holds no '&' (so nothing can change).
bool appendHtmlUnescaped(std::string_view text, std::string& out) {
    size_t amp = text.find('&');
    if (amp == std::string_view::npos) return false;
    out.reserve(out.size() + text.size());
    size_t pos = 0;
    while (amp != std::string_view::npos) {
        out.append(text.substr(pos, amp - pos));
        const std::string_view s = text.substr(amp);
        size_t used = 0;
        if (s.size() > 1) used = s[1] == '#' ? decodeNumericReference(s, out) : decodeNamedReference(s, out);
        if (used == 0) {
            // Not a reference: the '&' and the name-like run after it stay as they are. Skipping
            // the whole run (not just the '&') keeps the scan linear.
            size_t end = 1;
            if (s.size() > 1 && s[1] != '#') {
                while (end < s.size() && isAsciiAlnum(s[end])) ++end;
                if (end < s.size() && s[end] == ';') ++end;
            }
            out.append(s.substr(0, end));
            used = end;
        }
        pos = amp + used;
        amp = text.find('&', pos);
    }
    out.append(text.substr(pos));
    return true;
}

// Appends text with every \uXXXX replaced. Returns false, appending nothing, when text holds
// no "\u".
bool appendJSONUnicodeUnescaped(std::string_view text, std::string& out) {
    size_t at = text.find("\\u");
    if (at == std::string_view::npos) return false;
    out.reserve(out.size() + text.size());
    size_t pos = 0;
    while (at != std::string_view::npos) {
        int32_t cp = 0;
        bool escape = at + 6 <= text.size();
        for (size_t k = 2; escape && k < 6; ++k) {
            const int d = hexValue(text[at + k]);
            escape = d >= 0;
            cp = cp * 16 + d;
        }
        if (escape) {
            out.append(text.substr(pos, at - pos));
            appendRune(out, (cp >= 0xD800 && cp <= 0xDFFF) ? static_cast<int32_t>(kReplacementChar) : cp);
            pos = at + 6;
            at = text.find("\\u", pos);
        } else {
            at = text.find("\\u", at + 1);
        }
    }
    out.append(text.substr(pos));
    return true;
}

// Query-component decoding ("+" is a space, "%XY" a byte) appended to out. Returns false when a
// '%' is not followed by two hexadecimal digits; out may then hold a partial result. Written
// here rather than taken from the URL package because it runs several times on every request
// text and its failure is common (a literal "100%"), so it must not build an error.
bool appendQueryUnescaped(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

// Whether text holds any of the bytes. Most texts (bodies above all) hold none of the bytes
// looked for, and a memchr scan per byte costs a fraction of testing every byte of text.
bool containsAnyOf(std::string_view text, std::string_view bytes) {
    if (text.empty()) return false;
    for (const char b : bytes) {
        if (std::memchr(text.data(), b, text.size()) != nullptr) return true;
    }
    return false;
}

// Bytes that start something a decoder would change: a \u escape, a character reference, a
// percent escape or '+', the soft hyphen. Texts without any (most header values, plain paths)
// skip decoding altogether.
bool mayNeedDecoding(std::string_view text) { return containsAnyOf(text, "\\&%+\xAD"); }

void replaceSoftHyphens(std::string& text) {
    for (char* at = text.data(), *end = at + text.size();
         (at = static_cast<char*>(std::memchr(at, '\xAD', static_cast<size_t>(end - at)))) != nullptr;) {
        *at++ = '-';
    }
}

// One decoding step used before and after every query-decoding round: \u escapes, then HTML
// references. Leaves text as it is when neither applies.
void unescapeJSONThenHTML(std::string& text, std::string& scratch) {
    scratch.clear();
    if (appendJSONUnicodeUnescaped(text, scratch)) text.swap(scratch);
    scratch.clear();
    if (appendHtmlUnescaped(text, scratch)) text.swap(scratch);
}

}  // namespace

std::string htmlUnescape(std::string_view text) {
    std::string out;
    if (!appendHtmlUnescaped(text, out)) return std::string(text);
    return out;
}

std::string decodeJSONUnicodeEscapes(std::string_view text) {
    std::string out;
    if (!appendJSONUnicodeUnescaped(text, out)) return std::string(text);
    return out;
}

std::string decodeURLRecursive(std::string_view text) {
    std::string decoded(text);
    if (!mayNeedDecoding(text)) return decoded;
    std::string scratch;
    unescapeJSONThenHTML(decoded, scratch);
    for (int round = 0; round < kMaxQueryDecodeRounds; ++round) {
        if (!containsAnyOf(decoded, "%+")) break;  // decoding would change nothing
        scratch.clear();
        if (!appendQueryUnescaped(decoded, scratch)) break;
        decoded.swap(scratch);
        unescapeJSONThenHTML(decoded, scratch);
    }
    return decoded;
}

std::string bestFitNormalize(std::string_view text) {
    std::string out(text);
    replaceSoftHyphens(out);
    return out;
}

std::string decodeForMatching(std::string_view text) {
    std::string out = decodeURLRecursive(text);
    replaceSoftHyphens(out);
    toMatchText(out);
    return out;
}

bool matchesDecoded(const re2::RE2* pattern, std::string_view text) {
    if (pattern == nullptr) return false;
    return re2::RE2::PartialMatch(decodeForMatching(text), *pattern);
}

}  // namespace brivel::waf
