#include "waf/engine/match_text.h"

#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace brivel::waf {
namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

using platform::utf8::SequenceLength;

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
        const size_t len = SequenceLength(s, i);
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
        const size_t len = SequenceLength(s, i);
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
