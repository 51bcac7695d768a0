#include "waf/match_text.h"

#include <cstdint>
#include <cstring>

namespace brivel::waf {
namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i] (s[i] >= 0x80), or 0 when s[i] does not
// begin one. The second byte's range depends on the first (no overlong forms, no surrogates,
// nothing above U+10FFFF), as in the Unicode standard's table of well-formed sequences.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        if (!isContinuation(static_cast<unsigned char>(s[i + k]))) return 0;
    }
    return len;
}

// Index of the first byte at or after i that is not ASCII, or s.size().
size_t skipAscii(std::string_view s, size_t i) {
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// Index of the first byte that does not begin a well-formed sequence, or s.size().
size_t firstInvalid(std::string_view s) {
    size_t i = 0;
    while ((i = skipAscii(s, i)) < s.size()) {
        const size_t len = sequenceLength(s, i);
        if (len == 0) return i;
        i += len;
    }
    return s.size();
}

// Appends s[from..] with every invalid byte as U+FFFD. A byte that does not begin a
// well-formed sequence is replaced on its own and decoding resumes at the next byte, so a
// truncated three-byte sequence becomes two replacement characters, not one.
void appendReplacingInvalid(std::string_view s, size_t from, std::string& out) {
    size_t i = from;
    while (i < s.size()) {
        const size_t next = skipAscii(s, i);
        out.append(s.substr(i, next - i));
        i = next;
        if (i == s.size()) break;
        const size_t len = sequenceLength(s, i);
        if (len == 0) {
            out.append(kReplacementUTF8);
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
}

}  // namespace

bool isValidUTF8(std::string_view text) { return firstInvalid(text) == text.size(); }

std::string_view matchText(std::string_view text, std::string& scratch) {
    const size_t bad = firstInvalid(text);
    if (bad == text.size()) return text;
    scratch.clear();
    scratch.reserve(text.size() + 16);
    scratch.append(text.substr(0, bad));
    appendReplacingInvalid(text, bad, scratch);
    return scratch;
}

void toMatchText(std::string& text) {
    const size_t bad = firstInvalid(text);
    if (bad == text.size()) return;
    std::string out;
    out.reserve(text.size() + 16);
    out.append(text, 0, bad);
    appendReplacingInvalid(text, bad, out);
    text.swap(out);
}

}  // namespace brivel::waf
