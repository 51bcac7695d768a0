#pragma once
// Small text helpers: trimming and ASCII case, shared by every package.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::text {

// Removes leading and trailing white space as Unicode defines it (ASCII white space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// Removes the leading and trailing bytes that appear in `set` (HTTP's optional white space is
// " \t", C's isspace is " \t\n\v\f\r").
inline std::string_view TrimChars(std::string_view s, std::string_view set) {
    const size_t b = s.find_first_not_of(set);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(set) - b + 1);
}

inline constexpr std::string_view kCSpace = " \t\n\v\f\r";

// Whether s is one of words (bytes compared exactly). Lists of names are tested for every field
// a request has, so a word is compared in full only once its length and first byte agree.
inline bool IsOneOf(std::string_view s, std::span<const std::string_view> words) {
    for (std::string_view word : words) {
        if (word.size() == s.size() && (s.empty() || word.front() == s.front()) && word == s) return true;
    }
    return false;
}

// ASCII letters lowered; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// Equal when ASCII letters are compared without regard to case; other bytes must match.
inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A set of bytes that answers membership in one step (the character classes of the protocol
// grammars: HTTP's token characters, MIME's special characters).
class ByteSet {
public:
    constexpr explicit ByteSet(std::string_view members) {
        for (const char c : members) Add(static_cast<unsigned char>(c));
    }
    constexpr ByteSet& AddRange(unsigned char first, unsigned char last) {
        for (unsigned c = first; c <= last; ++c) Add(static_cast<unsigned char>(c));
        return *this;
    }
    constexpr bool Contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

private:
    constexpr void Add(unsigned char c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }
    std::array<uint64_t, 4> bits_{};
};

// The two-character backslash escape that JSON, Go and C string literals all write for a control
// character (\b, \f, \n, \r, \t); empty for every other character, which each format escapes
// in its own way.
constexpr std::string_view ShortControlEscape(char32_t c) {
    switch (c) {
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return {};
    }
}

}  // namespace platform::text
