/*
 * Turns text into integers and booleans, and arbitrary bytes into quoted literals. Atoi and
 * ParseInt share ParseSigned, which strips the sign, has ParseUnsigned gather the magnitude and
 * then checks it against the signed range. Failed conversions build their message in NumError,
 * which calls Quote on the input, so a change to the quoting also changes error texts. Quote
 * consumes its input one DecodeRune result at a time, and IsPrint decides which runes stay
 * unescaped.
 */
#include "platform/strconv.h"

#include <algorithm>
#include <limits>

#include "platform/strconv_print_table.h"
#include "platform/text.h"

namespace platform::strconv {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

Error NumError(std::string_view func, std::string_view input, std::string_view reason) {
    // The kind is derived from the reason's text, so IsRangeError works only for failures given
    // exactly kErrRange; a bad base becomes Other.
    const ErrorKind kind = reason == kErrRange ? ErrorKind::Range : reason == kErrSyntax ? ErrorKind::Syntax : ErrorKind::Other;
    return Error("strconv." + std::string(func) + ": parsing " + Quote(input) + ": " + std::string(reason), kind);
}

// Sets the bit 0x20 that separates ASCII upper from lower case. Non-letters may change too, but a
// result in a..z proves that c was a letter.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = Lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            // A digit or the prefix must stand right before an underscore: "0x_1f" passes, "_1"
            // and "1__0" fail.
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

struct Unsigned {
    uint64_t value = 0;
    std::string_view error;  // empty, kErrSyntax or kErrRange
};

// Unsigned magnitude of s (no sign) in `base`, saturating at UINT64_MAX on overflow.
Unsigned ParseUnsigned(std::string_view s, int base) {
    if (s.empty()) return {0, kErrSyntax};
    const std::string_view s0 = s;
    const bool base0 = base == 0;
    if (base0) {
        base = 10;
        if (s[0] == '0') {
            if (s.size() >= 3 && Lower(s[1]) == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                // A lone "0" lands here too, leaving no digits and so the value 0. "0x" without
                // digits also does, and fails because x is no octal digit.
                base = 8;
                s.remove_prefix(1);
            }
        }
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The smallest n for which n * base overflows; for base 10 it is 1844674407370955162.
    const uint64_t cutoff = kMax / static_cast<uint64_t>(base) + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        int d;
        if (c == '_' && base0) {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
            d = Lower(c) - 'a' + 10;
        } else {
            return {0, kErrSyntax};
        }
        if (d >= base) return {0, kErrSyntax};
        if (n >= cutoff) return {kMax, kErrRange};
        n *= static_cast<uint64_t>(base);
        uint64_t n1 = n + static_cast<uint64_t>(d);
        // The product can fit and the sum still wrap: 1844674407370955161 * 10 + 6 comes out as 0,
        // which is less than n.
        if (n1 < n) return {kMax, kErrRange};
        n = n1;
    }
    // Placement is checked on s0, with its prefix still in place, because an underscore may
    // directly follow the prefix.
    if (underscores && !UnderscoreOK(s0)) return {0, kErrSyntax};
    return {n, {}};
}

Result<int64_t> ParseSigned(std::string_view func, std::string_view s, int base) {
    if (base != 0 && (base < 2 || base > 36)) {
        return Fail(NumError(func, s, "invalid base " + std::to_string(base)));
    }
    if (s.empty()) return Fail(NumError(func, s, kErrSyntax));
    std::string_view digits = s;
    bool neg = false;
    if (digits[0] == '+' || digits[0] == '-') {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Just one sign has been removed, so "+-5" and a bare "-" are syntax errors in ParseUnsigned.
    Unsigned un = ParseUnsigned(digits, base);
    if (un.error == kErrSyntax) return Fail(NumError(func, s, kErrSyntax));
    // The negative side reaches one further: 9223372036854775808 is out of range by itself but
    // valid after '-'.
    constexpr uint64_t kCutoff = uint64_t{1} << 63;
    if (un.error == kErrRange || (!neg && un.value >= kCutoff) || (neg && un.value > kCutoff)) {
        return Fail(NumError(func, s, kErrRange));
    }
    // Negating while still unsigned avoids signed overflow: a magnitude of 2^63 wraps to itself
    // and converts to the minimum int64_t.
    if (neg) return static_cast<int64_t>(0 - un.value);
    return static_cast<int64_t>(un.value);
}

struct Decoded {
    char32_t rune;
    size_t width;
    bool valid;
};

// One UTF-8 sequence; invalid input (bad bytes, overlong forms, surrogates, > U+10FFFF) is a
// single invalid byte.
Decoded DecodeRune(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so s must not be empty; Quote calls this only while text
    // remains.
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1, true};
    auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // C0 and C1 are excluded as they could only begin overlong forms. C3 A9 gives (3 << 6) | 0x29
    // = U+00E9.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
    }
    // Width 1 makes the caller resume at the very next byte, so a cut-off E2 82 is quoted as
    // \xe2\x82.
    return {0xFFFD, 1, false};
}

void AppendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

void AppendHex(std::string& out, uint32_t v, int digits) {
    // Goes from the highest digit down and pads with zeros: 0xAD with 4 digits gives "00ad".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r) {
    // Must come before the IsPrint test, since both characters are printable and would otherwise
    // go out unescaped.
    if (r == '"' || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (IsPrint(r)) {
        AppendUtf8(out, r);
        return;
    }
    if (const std::string_view e = platform::text::ShortControlEscape(r); !e.empty()) {
        out += e;
        return;
    }
    if (r == '\a' || r == '\v') {
        out += '\\';
        out += r == '\a' ? 'a' : 'v';
        return;
    }
    if (r < ' ' || r == 0x7F) {
        out += "\\x";
        AppendHex(out, r, 2);
    } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, r, 4);
    } else {
        out += "\\U";
        AppendHex(out, r, 8);
    }
}

}  // namespace

Result<int64_t> Atoi(std::string_view s) { return ParseSigned("Atoi", s, 10); }

Result<int64_t> ParseInt(std::string_view s, int base) { return ParseSigned("ParseInt", s, base); }

Result<bool> ParseBool(std::string_view s) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
    if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
    return Fail(NumError("ParseBool", s, kErrSyntax));
}

bool IsRangeError(const Error& err) { return err.Is(ErrorKind::Range); }

bool IsPrint(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    using detail::kPrintRangeCount;
    using detail::kPrintRanges;
    const auto* end = kPrintRanges + kPrintRangeCount;
    // Finds the first range starting after r, so only the range before it can hold r. This relies
    // on the table being sorted and disjoint; landing on the first entry means r is below every
    // range.
    const auto* it = std::upper_bound(kPrintRanges, end, static_cast<uint32_t>(r),
                                      [](uint32_t v, const detail::PrintRange& range) { return v < range.lo; });
    return it != kPrintRanges && r <= (it - 1)->hi;
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        Decoded d = DecodeRune(s);
        if (!d.valid) {
            // Takes the byte from the input because d.rune is just U+FFFD here. A properly encoded
            // U+FFFD is valid and goes the other way.
            out += "\\x";
            AppendHex(out, static_cast<unsigned char>(s[0]), 2);
        } else {
            AppendEscapedRune(out, d.rune);
        }
        s.remove_prefix(d.width);
    }
    out += '"';
    return out;
}

}  // namespace platform::strconv
