/*
 * Answers a request with a Location field and, for GET, a one-link HTML body. A target without
 * scheme and host goes through AbsoluteTarget first. The resulting url then feeds both outputs,
 * percent-escaped for the header and HTML-escaped for the body.
 */
#include "platform/http/redirect.h"

#include "platform/html_escape.h"
#include "platform/path.h"
#include "platform/url.h"

namespace platform::http {
namespace {

// Location must be ASCII; other bytes go out percent-escaped (lower-case hex).
std::string HexEscapeNonASCII(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: byte 0xC3 becomes "%c3".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A target without scheme and host, made absolute against the request path and cleaned;
// clients resolve relative Locations inconsistently, so none is sent.
std::string AbsoluteTarget(std::string_view requestPath, std::string_view target) {
    std::string url(target);
    if (url.empty() || url.front() != '/') {
        const std::string_view old = requestPath.empty() ? std::string_view("/") : requestPath;
        // Resolves against the directory of the request path: "c" requested from "/a/b" becomes
        // "/a/c".
        url = std::string(path::Split(old).dir) + url;
    }
    // The query is set aside so that cleaning touches the path alone: "/a/../b?x=../y" becomes
    // "/b?x=../y".
    std::string query;
    if (const size_t q = url.find('?'); q != std::string::npos) {
        query = url.substr(q);
        url.resize(q);
    }
    const bool trailing = url.ends_with('/');
    url = path::Clean(url);
    if (trailing && !url.ends_with('/')) url += '/';
    return url + query;
}

}  // namespace

asio::awaitable<void> Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
    std::string url(target);
    if (auto u = url::Parse(target); u && u->Scheme.empty() && u->Host.empty()) {
        url = AbsoluteTarget(r.path, target);
    }
    Headers& h = w.Header();
    // Must be read before the Set below, which would otherwise make the type look like the
    // handler's own and suppress the body.
    const bool hadContentType = h.Has("Content-Type");
    h.Set("Location", HexEscapeNonASCII(url));
    if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
        h.Set("Content-Type", "text/html; charset=utf-8");
    }
    w.WriteHeader(code);
    if (!hadContentType && r.method == "GET") {
        co_await w.Write("<a href=\"" + html::EscapeString(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
    }
}

}  // namespace platform::http
