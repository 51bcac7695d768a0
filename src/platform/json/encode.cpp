/*
 * Appends JSON strings and numbers to a caller's buffer, never clearing what is already there.
 * String encoding sorts bytes by a lookup table: plain ASCII accumulates into runs copied in one
 * go, other ASCII is escaped, and bytes from 0x80 up are checked as UTF-8 sequences. Numbers are
 * formatted into a stack buffer first and then appended. No state is kept between calls.
 */
#include "platform/json/encode.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/text.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are invalid.
size_t ValidRuneLength(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // Below 0x90 the value would fit in three bytes (overlong); after 0xF4, above 0x8F would
        // pass U+10FFFF.
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// ASCII bytes that go out as they are: not control characters, quotes, backslashes or the
// three HTML-significant characters.
constexpr auto kPlain = [] {
    // Entries from 0x80 up stay false, which sends those bytes to the UTF-8 check; 0x7F counts as
    // plain.
    std::array<bool, 256> plain{};
    for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return plain;
}();

}  // namespace

// s must not view out's own storage, since appending may reallocate it. Bytes from start to i are
// accepted but not yet copied, so every escape flushes them first and then moves start past the
// bytes it replaced.
void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t start = 0;
    size_t i = 0;
    auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (kPlain[c]) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            flush(i);
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
            } else if (const std::string_view e = platform::text::ShortControlEscape(c); !e.empty()) {
                out += e;
            } else {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
            start = ++i;
            continue;
        }
        const size_t n = ValidRuneLength(s, i);
        if (n == 0) {
            flush(i);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            flush(i);
            out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
            i += 3;
            start = i;
            continue;
        }
        i += n;
    }
    flush(s.size());
    out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
    // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool AppendFloat(std::string& out, double v) {
    if (std::isnan(v) || std::isinf(v)) return false;
    char buf[64];
    const double a = std::fabs(v);
    // Zero is excluded because it is below 1e-6 yet must print as 0, not in exponent form.
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    if (exp) {
        // Shorten a two-digit negative exponent the way Go does: 1e-07 -> 1e-7.
        const size_t n = text.size();
        // For 1e-07 this keeps "1e-" and adds the 7; 1e-10 has no leading zero and passes
        // unchanged.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            out.append(text.substr(0, n - 2));
            out.push_back(text[n - 1]);
            return true;
        }
    }
    out.append(text);
    return true;
}

}  // namespace platform::json
