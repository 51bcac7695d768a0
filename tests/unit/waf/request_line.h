#pragma once
// One request in the offline tool's JSON Lines form, as the engine tests, the generated corpus
// and the benchmarks write them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/encode.h"

namespace brivel::waf::testing {

inline std::string Base64Encode(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                           static_cast<uint8_t>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    const size_t rest = in.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The body goes as body_b64, which keeps bytes that are not valid UTF-8 intact.
inline std::string RequestLine(std::string_view method, std::string_view target, std::string_view remote,
                               const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string line = "{\"method\":";
    platform::json::AppendString(line, method);
    line += ",\"target\":";
    platform::json::AppendString(line, target);
    line += ",\"remote_addr\":";
    platform::json::AppendString(line, remote);
    line += ",\"headers\":[";
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i > 0) line += ',';
        line += '[';
        platform::json::AppendString(line, headers[i].first);
        line += ',';
        platform::json::AppendString(line, headers[i].second);
        line += ']';
    }
    line += "]";
    if (!body.empty()) line += ",\"body_b64\":\"" + Base64Encode(body) + "\"";
    return line + "}";
}

}  // namespace brivel::waf::testing
