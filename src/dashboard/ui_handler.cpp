// The console: real files of the built application are served as they are; every other path
// (except under assets/) gets the application's page, so that the application's own routes
// survive a reload, with the signed-in browser's CSRF token written into it.
#include <boost/asio/awaitable.hpp>

#include "dashboard/handler.h"
#include "platform/html_escape.h"
#include "platform/http/file_server.h"
#include "platform/path.h"

namespace brivel::dashboard {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kDistDir = "ui/dist";
constexpr std::string_view kPagePath = "ui/dist/index.html";
constexpr std::string_view kCSRFPlaceholder = R"(<meta name="csrf-token" content="" />)";

struct HeaderValue {
    std::string_view name;
    std::string_view value;
};

// The browser's protections for the console. The policy allows scripts from this origin only
// and the Google Fonts style and font services.
constexpr HeaderValue kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Strict-Transport-Security", "max-age=63072000; includeSubDomains; preload"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
     "font-src 'self' https://fonts.gstatic.com; img-src 'self' data: blob:; connect-src 'self'; "
     "frame-ancestors 'none'; base-uri 'self'; form-action 'self'"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
};

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

void setNoStore(ResponseWriter& w) {
    w.Header().Set("Cache-Control", "no-store, max-age=0");
    w.Header().Set("Pragma", "no-cache");
}

// Hashed asset names would allow long caching, but a stale console talking to a newer
// coordinator is worse than a reload: everything is fetched afresh.
void setStaticCacheHeaders(ResponseWriter& w, std::string_view /*assetPath*/) { setNoStore(w); }

boost::asio::awaitable<void> Handler::ServeUI(ResponseWriter& w, Request& r) const {
    for (const HeaderValue& h : kSecurityHeaders) w.Header().Set(h.name, h.value);

    // Cleaning under a root cannot climb above it, so the name stays inside the console's tree.
    const std::string assetPath = platform::path::Clean("/" + r.path).substr(1);
    const FileTree dist = files->Sub(kDistDir);
    if (embeddedFileExists(dist, assetPath)) {
        setStaticCacheHeaders(w, assetPath);
        co_await platform::http::ServeFile(w, r, dist);
        co_return;
    }
    if (assetPath.starts_with("assets/")) {
        co_await platform::http::Error(w, "404 page not found", 404);
        co_return;
    }

    const auto page = files->Read(kPagePath);
    if (!page) {
        co_await platform::http::Error(w, "Internal server error", 500);
        co_return;
    }
    std::string html(*page);
    if (const std::string token = co_await fetchCSRFTokenForRequest(r); !token.empty()) {
        ReplaceAll(html, kCSRFPlaceholder,
                   R"(<meta name="csrf-token" content=")" + platform::html::EscapeString(token) + R"("/>)");
    }
    setNoStore(w);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    co_await w.Write(html);
}

}  // namespace brivel::dashboard
