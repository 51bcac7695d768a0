/*
 * Splits a request target into host, decoded path and query, and turns a path back into its
 * escaped form. The raw spelling is kept beside the decoded path only when escaping again would
 * not reproduce it, and EscapedPath uses it only while it still decodes to the current path.
 */
#include "platform/http/target.h"

#include "platform/http/http.h"

namespace platform::http {
namespace {

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PathCharNeedsEscape(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
            return false;
        default:
            return true;
    }
}

Result<std::string> UnescapePath(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Refuses a '%' without two hex digits after it; the length test comes first so that the
        // digit lookups stay in range.
        if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
            std::string_view bad = s.substr(i, 3);
            return Fail("invalid URL escape \"" + std::string(bad) + "\"");
        }
        out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
        i += 2;
    }
    return out;
}

}  // namespace

std::string EscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (PathCharNeedsEscape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

Result<Target> ParseTarget(std::string_view target) {
    Target t;
    if (target == "*") {
        t.path = "*";
        return t;
    }
    std::string_view rest = target;
    if (!rest.starts_with('/')) {
        // absolute-form: scheme "://" authority path
        const size_t colon = rest.find("://");
        if (colon == std::string_view::npos || colon == 0) return Fail("invalid URI for request");
        rest.remove_prefix(colon + 3);
        const size_t slash = rest.find_first_of("/?");
        t.host = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    const size_t q = rest.find('?');
    std::string_view raw = rest.substr(0, q);
    if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
    auto path = UnescapePath(raw);
    if (!path) return Fail(path.error());
    t.path = std::move(*path);
    // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the raw form is kept to preserve the
    // difference. "/a%20b" survives the round trip and leaves raw_path empty.
    if (EscapePath(t.path) != raw) t.raw_path = std::string(raw);
    return t;
}

Result<Target> ParseRequestTarget(std::string_view method, std::string_view target) {
    if (method != "CONNECT" || target.starts_with('/')) return ParseTarget(target);
    if (target.empty() || target.find("://") != std::string_view::npos) return Fail("invalid URI for request");
    // The borrowed scheme lets ParseTarget read a bare authority: "example.com:443" becomes the
    // host, with an empty path.
    std::string absolute = "http://";
    absolute += target;
    return ParseTarget(absolute);
}

std::string Request::EscapedPath() const {
    if (!raw_path.empty()) {
        auto decoded = UnescapePath(raw_path);
        // Code that changes path without touching raw_path gets the new path escaped, not the
        // stale spelling.
        if (decoded && *decoded == path) return raw_path;
    }
    return EscapePath(path);
}

}  // namespace platform::http
