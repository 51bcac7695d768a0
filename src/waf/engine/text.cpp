/*
 * Decodes UTF-8 one code point at a time and builds casing and case-insensitive comparison on top.
 * DecodeRune consumes at least one byte whatever the input, so the loops in MapRunes and EqualFold
 * always end. Casing takes a bytewise path for pure ASCII and otherwise decodes, maps and
 * re-encodes each code point.
 */
#include "waf/engine/text.h"

#include "platform/utf8.h"
#include "waf/engine/unicode_case.h"

namespace brivel::waf {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
    std::string out;
    // Only a first guess at the size: an invalid byte grows to the three bytes of U+FFFD, and a
    // mapping may change the encoded length.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Rune r = DecodeRune(s, i);
        platform::utf8::Append(out, map(r.cp));
        i += r.width;
    }
    return out;
}

bool IsASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c0 = b(0);
    const size_t left = s.size() - i;
    if (c0 < 0x80) return {c0, 1};
    // The bounds test comes first, so a sequence cut off by the end of s fails here before b(k)
    // reads past it.
    const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && b(k) >= lo && b(k) <= hi;
    };
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        // The tighter bound after E0 rejects overlong forms. For example, E2 82 AC passes and
        // gives 0x2000 | 0x80 | 0x2C = U+20AC.
        const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (cont(1, lo, hi) && cont(2))
            return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        // After F0 the lower bound rejects overlong forms; after F4 the upper one keeps the result
        // within U+10FFFF.
        const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3))
            return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                          (b(3) & 0x3F)),
                    4};
    }
    // Only the lead byte is consumed, so decoding resumes at the very next byte: E2 82 41 reads as
    // U+FFFD, U+FFFD, 'A'.
    return {kReplacement, 1};
}

std::string ToLower(std::string_view s) {
    if (IsASCII(s)) return platform::text::AsciiLower(s);
    return MapRunes(s, unicode_case::ToLower);
}

std::string ToUpper(std::string_view s) {
    if (IsASCII(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    return MapRunes(s, unicode_case::ToUpper);
}

// Each side advances by its own width, since equal texts can differ in byte length: the Kelvin
// sign takes three bytes and folds to 'k'. Unequal lengths are therefore no early exit, and
// leftover text on either side means not equal.
bool EqualFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const Rune ra = DecodeRune(a, i);
        const Rune rb = DecodeRune(b, j);
        i += ra.width;
        j += rb.width;
        if (ra.cp != rb.cp && unicode_case::FoldKey(ra.cp) != unicode_case::FoldKey(rb.cp)) return false;
    }
    return i == a.size() && j == b.size();
}

bool TrimLowerASCII(std::string_view s, std::span<char> buf, std::string_view& out) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    // The ASCII members of Unicode white space.
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    // Measured after trimming, so surrounding blanks do not count against the buffer. On success
    // out points into buf and is valid only as long as buf is unchanged.
    if (s.size() > buf.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) buf[i] = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    out = std::string_view(buf.data(), s.size());
    return true;
}

}  // namespace brivel::waf
