/*
 * Decodes Base64 in two passes: line breaks are dropped first, then each character's 6-bit value
 * is shifted into an accumulator that yields three bytes per group of four. A shorter last group
 * is settled after the loop, where the padding mode decides whether it needed its equals signs. A
 * failure discards the bytes decoded so far.
 */
#include "waf/engine/base64.h"

#include <cstdint>

namespace brivel::waf {
namespace {

int Base64Value(char c, Base64Alphabet alphabet) {
    const bool url = alphabet == Base64Alphabet::URL;
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding) {
    const bool padded = padding == Base64Padding::Required;
    std::string chars;
    chars.reserve(in.size());
    for (char c : in)
        if (c != '\r' && c != '\n') chars += c;
    std::string out;
    out.reserve(chars.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int n = 0;        // characters of the current 4-character group
    bool ended = false;  // padding seen
    for (size_t i = 0; i < chars.size(); ++i) {
        const char c = chars[i];
        // Without required padding an equals sign is not special: it reaches Base64Value, gets -1
        // and fails the decode.
        if (padded && c == '=') {
            // "xx==" or "xxx=" ends the data.
            const size_t pads = 4 - static_cast<size_t>(n);
            if (n < 2 || chars.size() - i != pads) return std::nullopt;
            for (size_t k = i; k < chars.size(); ++k)
                if (chars[k] != '=') return std::nullopt;
            ended = true;
            break;
        }
        const int v = Base64Value(c, alphabet);
        if (v < 0) return std::nullopt;
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (++n == 4) {
            out += static_cast<char>(acc >> 16);
            out += static_cast<char>(acc >> 8);
            out += static_cast<char>(acc);
            acc = 0;
            n = 0;
        }
    }
    if (n == 1 || (n > 1 && padded && !ended)) return std::nullopt;
    // Bits below the last whole byte are dropped: "TQ" accumulates 19 and 16 into 1232, and 1232
    // >> 4 is 77, 'M'.
    if (n == 2) out += static_cast<char>(acc >> 4);
    if (n == 3) {
        out += static_cast<char>(acc >> 10);
        out += static_cast<char>(acc >> 2);
    }
    return out;
}

}  // namespace brivel::waf
