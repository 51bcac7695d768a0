#pragma once
// Text helpers with the semantics the rule data was written against: white space is Unicode
// white space, case-insensitive comparison is simple Unicode case folding, and a byte that is
// not part of valid UTF-8 reads as U+FFFD (one per byte).
#include <span>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace brivel::waf {

struct Rune {
    char32_t cp;
    size_t width;  // bytes consumed; 1 for an invalid byte (cp is then U+FFFD)
};

// Decodes the code point that starts at s[i]; i < s.size().
Rune DecodeRune(std::string_view s, size_t i);

// Unicode simple lower/upper casing of every code point; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// ToLower(TrimSpace(s)) without a heap copy, for the common case: when s is all ASCII and
// what is left after trimming fits in `buf`, the result is written there and returned;
// otherwise (a byte >= 0x80, which Unicode folding may turn into ASCII, or too long) false,
// and the caller takes the general path.
bool TrimLowerASCII(std::string_view s, std::span<char> buf, std::string_view& out);

// Equality under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// A rule category compared the way categories are: trimmed, ignoring case.
inline bool CategoryIs(std::string_view category, std::string_view word) {
    return EqualFold(platform::text::TrimSpace(category), word);
}

}  // namespace brivel::waf
