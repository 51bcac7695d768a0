#pragma once
// Text helpers with the semantics the rule data was written against: white space is Unicode
// white space, case-insensitive comparison is simple Unicode case folding, and a byte that is
// not part of valid UTF-8 reads as U+FFFD (one per byte).
#include <array>
#include <cstdint>
#include <cstring>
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

// Verdicts on names already judged, for one body: the member names of a JSON document repeat
// across the objects of an array, and a name is judged (lowered, split, compared with word
// lists) once instead of at every occurrence. The last few distinct short names are kept by
// value, so a name may point into a buffer that changes afterwards.
class NameVerdicts {
public:
    template <class Judge>
    bool Of(std::string_view name, Judge&& judge) {
        if (name.size() > kLongest) return judge(name);
        for (size_t i = 0; i < used_; ++i) {
            const Entry& e = entries_[i];
            if (e.size != name.size() || (!name.empty() && e.bytes[0] != name[0])) continue;
            if (std::memcmp(e.bytes.data(), name.data(), name.size()) == 0) return e.verdict;
        }
        const bool verdict = judge(name);
        Entry& e = entries_[next_];
        e.size = static_cast<uint8_t>(name.size());
        e.verdict = verdict;
        if (!name.empty()) std::memcpy(e.bytes.data(), name.data(), name.size());
        next_ = (next_ + 1) % kEntries;
        if (used_ < kEntries) ++used_;
        return verdict;
    }

private:
    static constexpr size_t kEntries = 16;
    static constexpr size_t kLongest = 30;
    struct Entry {
        uint8_t size = 0;
        bool verdict = false;
        std::array<char, kLongest> bytes{};
    };
    std::array<Entry, kEntries> entries_{};
    size_t used_ = 0;
    size_t next_ = 0;
};

}  // namespace brivel::waf
