#pragma once
// Small text helpers: trimming and ASCII case, shared by every package.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// A fixed list of names that says which of them a name is, compared without regard to ASCII
// case, in a few steps: the names are kept grouped by length, and a name is compared only with
// those as long as it. Built at compile time; names longer than kLongest are not allowed.
template <size_t N>
class FoldedNames {
public:
    static constexpr size_t kLongest = 63;

    constexpr explicit FoldedNames(const std::array<std::string_view, N>& names) {
        for (size_t i = 0; i < N; ++i) {
            if (names[i].size() > kLongest) throw "name too long";  // fails the constant evaluation
            sorted_[i] = names[i];
            position_[i] = static_cast<uint16_t>(i);
        }
        for (size_t i = 1; i < N; ++i) {
            for (size_t j = i; j > 0 && sorted_[j].size() < sorted_[j - 1].size(); --j) {
                std::swap(sorted_[j], sorted_[j - 1]);
                std::swap(position_[j], position_[j - 1]);
            }
        }
        size_t at = 0;
        for (size_t length = 0; length < byLength_.size(); ++length) {
            while (at < N && sorted_[at].size() < length) ++at;
            byLength_[length] = static_cast<uint16_t>(at);
        }
    }

    // The name's position in the list given, or -1.
    int IndexOf(std::string_view name) const {
        if (name.size() > kLongest) return -1;
        for (size_t i = byLength_[name.size()]; i < byLength_[name.size() + 1]; ++i) {
            if (AsciiEqualFold(sorted_[i], name)) return position_[i];
        }
        return -1;
    }
    bool Contains(std::string_view name) const { return IndexOf(name) >= 0; }

private:
    std::array<std::string_view, N> sorted_{};
    std::array<uint16_t, N> position_{};
    std::array<uint16_t, kLongest + 2> byLength_{};  // sorted_[byLength_[n]..byLength_[n + 1]) are n bytes long
};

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
