/*
 * Reads a header value in two stages: the text before the first ';' is lower-cased, trimmed and
 * checked as one token or two joined by a slash, then the rest is consumed one "; name=value" at a
 * time. The consuming helpers return the unread remainder as a view into the caller's text, so
 * position travels through return values and no state outlives a call. Parameters with a '*' in
 * the name are set aside and joined only once the whole value is read, so their pieces may arrive
 * in any order. A grammar error fails the whole parse, while a piece that cannot be decoded is
 * merely left out.
 */
#include "platform/mime/media_type.h"

#include <cstdint>
#include <optional>

#include "platform/text.h"

namespace platform::mime {
namespace {

constexpr text::ByteSet kTSpecials("()<>@,;:\\\"/[]?=");

bool isTSpecial(unsigned char c) { return kTSpecials.Contains(c); }

// Bytes from 0x80 up are rejected along with controls and space. '*', '%' and the single quote
// count as token characters, which lets RFC 2231 names and unquoted encoded values through
// consumeToken.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }

// Leading Unicode white space (TrimSpace's set) removed.
std::string_view trimLeftSpace(std::string_view s) {
    const std::string_view trimmed = text::TrimSpace(s);
    if (trimmed.empty()) return {};
    // TrimSpace cuts both ends, so only its start position is used and the right end of s is kept.
    return s.substr(static_cast<size_t>(trimmed.data() - s.data()));
}

// The longest prefix of token characters, and the rest.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string (quotes removed, backslash escapes of special characters undone;
// other backslashes are literal, as old browsers send unescaped Windows paths). Nullopt on
// failure (nothing consumed).
std::optional<std::pair<std::string, std::string_view>> consumeValue(std::string_view v) {
    if (v.empty()) return std::nullopt;
    if (v[0] != '"') {
        auto [token, rest] = consumeToken(v);
        if (token.empty()) return std::nullopt;
        return std::pair{std::string(token), rest};
    }
    std::string value;
    for (size_t i = 1; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') return std::pair{std::move(value), v.substr(i + 1)};
        // "a\"b" yields a"b, while "C:\dev" keeps its backslash because 'd' is not special. A
        // backslash as the last byte is taken literally, and the value then fails for lack of a
        // closing quote.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
            value += v[++i];
            continue;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        value += c;
    }
    return std::nullopt;  // no closing quote
}

struct Param {
    std::string name;
    std::string value;
    // Points into the text being parsed, just past the value, not into this struct.
    std::string_view rest;
};

// "; name=value" at the start of v (after white space); nullopt when there is none.
std::optional<Param> consumeMediaParam(std::string_view v) {
    std::string_view rest = trimLeftSpace(v);
    if (rest.empty() || rest[0] != ';') return std::nullopt;
    rest = trimLeftSpace(rest.substr(1));
    auto [name, afterName] = consumeToken(rest);
    if (name.empty()) return std::nullopt;
    rest = trimLeftSpace(afterName);
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    rest = trimLeftSpace(rest.substr(1));
    auto value = consumeValue(rest);
    if (!value) return std::nullopt;
    // Only the name is lower-cased; the value keeps its case.
    return Param{text::AsciiLower(name), std::move(value->first), value->second};
}

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, 'A'. One malformed escape, such as a final "%4", rejects the
// whole string.
std::optional<std::string> percentHexUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
        i += 2;
    }
    return out;
}

// RFC 2231 "charset'language'percent-encoded" value; only us-ascii and utf-8 are understood.
std::optional<std::string> decode2231Enc(std::string_view v) {
    const size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    const size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const std::string charset = LowerForTokens(v.substr(0, q1));
    if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
    // The language between the quotes is ignored: "utf-8'en'a%20b" gives "a b".
    return percentHexUnescape(v.substr(q2 + 1));
}

// Nullopt means success here, unlike in the consume helpers.
std::optional<Error> checkMediaTypeDisposition(std::string_view s) {
    auto [type, rest] = consumeToken(s);
    if (type.empty()) return Error("mime: no media type");
    if (rest.empty()) return std::nullopt;
    if (rest[0] != '/') return Error("mime: expected slash after first token");
    auto [subtype, after] = consumeToken(rest.substr(1));
    if (subtype.empty()) return Error("mime: expected token after slash");
    if (!after.empty()) return Error("mime: unexpected content after media subtype");
    return std::nullopt;
}

// Joins the RFC 2231 pieces of one parameter: "name*" (encoded) alone, or "name*0", "name*1*",
// ... in order until the first missing index.
std::optional<std::string> stitchContinuation(const std::string& name, const Params& pieces) {
    // The unnumbered form takes precedence: if it fails to decode, numbered pieces are not tried.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) return decode2231Enc(single->second);
    std::string joined;
    bool valid = false;
    for (size_t n = 0;; ++n) {
        const std::string simple = name + "*" + std::to_string(n);
        if (auto it = pieces.find(simple); it != pieces.end()) {
            valid = true;
            joined += it->second;
            continue;
        }
        auto encoded = pieces.find(simple + "*");
        if (encoded == pieces.end()) break;
        valid = true;
        // Only piece 0 carries the charset prefix. With name*0*=utf-8''a%20 and name*1=b, the
        // pieces "a " and "b" join to "a b". An undecodable piece adds nothing, but the index
        // still advances.
        if (n == 0) {
            if (auto v = decode2231Enc(encoded->second)) joined += *v;
        } else if (auto v = percentHexUnescape(encoded->second)) {
            joined += *v;
        }
    }
    // Tells a parameter with no usable index from one whose joined value is empty.
    if (!valid) return std::nullopt;
    return joined;
}

}  // namespace

std::string LowerForTokens(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // substr clamps at the end of s, so the multi-byte comparisons below cannot read past it.
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (s.substr(i, 2) == "\xC4\xB0") {  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
            out += 'i';
            ++i;
        } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            out += 'k';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Result<MediaType> ParseMediaType(std::string_view v) {
    // Without a ';' this is v.size(), which makes the parameter part empty.
    const size_t semicolon = std::min(v.find(';'), v.size());
    MediaType result;
    // The trimmed view refers to a temporary, so it must be copied within this statement.
    result.type = std::string(text::TrimSpace(LowerForTokens(v.substr(0, semicolon))));
    if (auto err = checkMediaTypeDisposition(result.type)) return Fail(std::move(*err));

    // Parameters whose names hold a '*' (RFC 2231 pieces), grouped by the name before the '*'.
    std::map<std::string, Params, std::less<>> continuation;
    v = v.substr(semicolon);
    while (!v.empty()) {
        v = trimLeftSpace(v);
        if (v.empty()) break;
        auto param = consumeMediaParam(v);
        if (!param) {
            // "text/html; " passes, but ";;" does not.
            if (text::TrimSpace(v) == ";") break;  // a trailing semicolon is allowed
            return Fail("mime: invalid media parameter");
        }
        Params* target = &result.params;
        if (const size_t star = param->name.find('*'); star != std::string::npos) {
            // "filename*0*" is grouped under "filename" yet keeps its full name as the key, which
            // stitchContinuation looks up.
            target = &continuation[param->name.substr(0, star)];
        }
        // An exact repeat is accepted: "a=1; a=1" passes, "a=1; a=2" fails.
        if (auto it = target->find(param->name); it != target->end() && it->second != param->value) {
            return Fail("mime: duplicate parameter name");
        }
        (*target)[param->name] = param->value;
        v = param->rest;
    }
    for (const auto& [name, pieces] : continuation) {
        // A joined value replaces a plain parameter of the same name: "filename=a;
        // filename*=utf-8''b" gives "b".
        if (auto value = stitchContinuation(name, pieces)) result.params[name] = std::move(*value);
    }
    return result;
}

}  // namespace platform::mime
