/*
 * Builds one-line text records from typed log values. FormatSecurityEvent writes the fixed prefix,
 * the fields and the component, and passes each field value to AppendValueText, which picks a text
 * form by the type the value holds. Lists and maps send their items back through AppendValueText,
 * so nested values are followed by recursion. The helpers here append to the caller's string and
 * never clear it.
 */
#include "firewall/security_event.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/gofmt.h"

namespace brivel::firewall {
namespace {

template <class T>
void AppendNumber(std::string& out, T v) {
    // 24 bytes hold the longest 64-bit decimal, 20 characters for -9223372036854775808 or
    // 18446744073709551615, so to_chars cannot run out of room and its error code is not needed.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Pairs whose key appears again later are replaced by that later pair.
template <class Pair>
bool ReplacedLater(const std::vector<Pair>& pairs, size_t i) {
    for (size_t j = i + 1; j < pairs.size(); ++j)
        if (pairs[j].first == pairs[i].first) return true;
    return false;
}

void AppendMapText(std::string& out, const platform::LogMap& map) {
    std::vector<size_t> order;
    order.reserve(map.size());
    for (size_t i = 0; i < map.size(); ++i)
        if (!ReplacedLater(map, i)) order.push_back(i);
    // The indexes left have distinct keys, so the comparison never ties and the unstable sort
    // still gives one fixed order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return map[a].first < map[b].first; });
    out += "map[";
    for (size_t k = 0; k < order.size(); ++k) {
        if (k > 0) out += ' ';
        out += map[order[k]].first;
        out += ':';
        AppendValueText(out, map[order[k]].second);
    }
    out += ']';
}

}  // namespace

void AppendValueText(std::string& out, const platform::LogValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "<nil>";
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += v;
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
                AppendNumber(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                platform::AppendG(out, v);
            } else if constexpr (std::is_same_v<T, platform::Error>) {
                out += v.message();
            } else if constexpr (std::is_same_v<T, platform::LogList>) {
                out += '[';
                for (size_t i = 0; i < v.size(); ++i) {
                    if (i > 0) out += ' ';
                    AppendValueText(out, v[i]);
                }
                out += ']';
            } else {
                // Stops the build if LogValue gains an alternative that has no branch above.
                static_assert(std::is_same_v<T, platform::LogMap>);
                AppendMapText(out, v);
            }
        },
        value.storage());
}

std::string FormatSecurityEvent(std::string_view event, std::string_view ip, std::string_view component,
                                const platform::LogFields& fields) {
    std::string line = "security_event event=";
    line += event;
    line += " ip=";
    line += ip;
    for (size_t i = 0; i < fields.size(); ++i) {
        // The surviving pair also keeps its own, later position: a=1, b=2, a=3 is written as " b=2
        // a=3".
        if (ReplacedLater(fields, i)) continue;
        line += ' ';
        line += fields[i].first;
        line += '=';
        AppendValueText(line, fields[i].second);
    }
    line += " component=";
    line += component;
    return line;
}

}  // namespace brivel::firewall
