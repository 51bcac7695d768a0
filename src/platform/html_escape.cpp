/*
 * Escapes text by looking each byte up in a table built at compile time, where an empty entry
 * means the byte is kept; the public functions differ in the table they pass and in whether they
 * append or return a new string.
 */
#include "platform/html_escape.h"

#include <array>

namespace platform::html {
namespace {

using Table = std::array<std::string_view, 256>;

constexpr Table MakeTable(bool templateRules) {
    Table t{};
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['"'] = "&#34;";
    if (templateRules) {
        t['+'] = "&#43;";
        t[0] = "\xEF\xBF\xBD";
    }
    return t;
}

constexpr Table kText = MakeTable(false);
constexpr Table kTemplate = MakeTable(true);

void Append(std::string& out, std::string_view s, const Table& table) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const std::string_view with = table[static_cast<unsigned char>(s[i])];
        if (with.empty()) continue;
        // Copies the run of kept bytes at once: "a<b" appends "a", then "&lt;", and "b" follows
        // after the loop.
        out.append(s, start, i - start);
        out.append(with);
        start = i + 1;
    }
    out.append(s, start);
}

}  // namespace

std::string EscapeString(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    Append(out, s, kText);
    return out;
}

void AppendEscaped(std::string& out, std::string_view s) { Append(out, s, kText); }

void AppendTemplateEscaped(std::string& out, std::string_view s) { Append(out, s, kTemplate); }

}  // namespace platform::html
