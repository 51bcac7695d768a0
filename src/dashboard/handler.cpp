/*
 * Builds the dashboard's handler and the reverse proxy that passes API requests to the
 * coordinator. NewHandler parses the coordinator address once and installs two callbacks: one
 * turns each inbound request into the outgoing one, the other answers when the proxy reports an
 * error. proxyAPI then only hands requests to that proxy.
 */
#include "dashboard/handler.h"

#include "platform/netaddr.h"

namespace brivel::dashboard {
namespace {

using platform::http::ClientRequest;
using platform::http::Request;
using platform::http::ResponseWriter;

std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
    const bool aslash = a.ends_with('/');
    const bool bslash = b.starts_with('/');
    if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
    if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
    return std::string(a) + std::string(b);
}

// Joins the coordinator's base path and the inbound path with exactly one slash, keeping the
// escaped forms when either side was escaped unusually (an encoded slash stays encoded).
std::pair<std::string, std::string> JoinURLPath(const platform::url::URL& a, const platform::url::URL& b) {
    // Without a raw form on either side the plain paths suffice, and the empty second value says
    // that no special escaping has to be kept.
    if (a.RawPath.empty() && b.RawPath.empty()) return {SingleJoiningSlash(a.Path, b.Path), ""};
    const std::string apath = a.EscapedPath();
    const std::string bpath = b.EscapedPath();
    const bool aslash = apath.ends_with('/');
    const bool bslash = bpath.starts_with('/');
    // Slashes are judged on the escaped forms. A base of "/a%2F" decodes to "/a/" but does not end
    // in a real slash, so joining "/v1" gives "/a//v1" and "/a%2F/v1", which still match. The
    // guard on b.Path avoids substr(1) on an empty string, which would throw.
    if (aslash && bslash) return {a.Path + b.Path.substr(b.Path.empty() ? 0 : 1), apath + bpath.substr(1)};
    if (!aslash && !bslash) return {a.Path + "/" + b.Path, apath + "/" + bpath};
    return {a.Path + b.Path, apath + bpath};
}

}  // namespace

platform::Result<std::shared_ptr<Handler>> Handler::NewHandler(platform::LoggerPtr logger, std::string_view coordinatorURL) {
    auto parsed = platform::url::Parse(coordinatorURL);
    if (!parsed) return platform::Fail(parsed.error());
    auto h = std::make_shared<Handler>();
    h->logger = std::move(logger);
    h->coordinatorURL = *parsed;

    auto proxy = std::make_shared<platform::http::ReverseProxy>();
    // The callback gets its own copy, so it does not depend on the handler's public coordinatorURL
    // field.
    const platform::url::URL target = *parsed;
    proxy->rewrite = [target](ClientRequest& out, const Request& in) {
        platform::url::URL inbound;
        inbound.Path = in.path;
        inbound.RawPath = in.raw_path;
        out.url = target;
        auto [path, raw] = JoinURLPath(target, inbound);
        out.url.Path = std::move(path);
        out.url.RawPath = std::move(raw);
        // The "&" is added only when both queries are present: "a=1" and "b=2" give "a=1&b=2",
        // while a single one is used unchanged.
        out.url.RawQuery = target.RawQuery.empty() || in.raw_query.empty() ? target.RawQuery + in.raw_query
                                                                            : target.RawQuery + "&" + in.raw_query;
        out.url.Fragment.clear();
        out.url.RawFragment.clear();
        // The coordinator sees the host name the browser asked for, not the one in its own URL.
        out.host = in.host;
        // The browser's own credentials, one value each.
        if (auto cookie = in.header.GetView("Cookie"); !cookie.empty()) out.header.SetCanonical("Cookie", cookie);
        if (auto auth = in.header.GetView("Authorization"); !auth.empty()) out.header.SetCanonical("Authorization", auth);
        // Names the peer of this connection. If its address cannot be split, the header is removed
        // rather than left with whatever it held.
        if (auto hp = platform::net::SplitHostPort(in.remote_addr)) {
            out.header.SetCanonical("X-Forwarded-For", hp->first);
        } else {
            out.header.Del("X-Forwarded-For");
        }
        out.header.SetCanonical("X-Forwarded-Host", in.host);
        out.header.SetCanonical("X-Forwarded-Proto", in.tls ? "https" : "http");
    };
    // The handler owns the proxy, so a shared pointer here would form a cycle and neither would be
    // freed. Once the handler is gone, the 502 is still sent but nothing is logged.
    std::weak_ptr<Handler> weak = h;
    proxy->error_handler = [weak](ResponseWriter& w, Request& r, const platform::Error& err) -> boost::asio::awaitable<void> {
        if (auto self = weak.lock(); self && self->logger) {
            self->logger->Error("dashboard_api_proxy_error", {{"error", err}, {"path", r.path}});
        }
        co_await platform::http::Error(w, "Coordinator unavailable", 502);
    };
    h->apiProxy = std::move(proxy);
    return h;
}

boost::asio::awaitable<void> Handler::proxyAPI(ResponseWriter& w, Request& r) const {
    // NewHandler sets the proxy; this covers a Handler put together by hand through its public
    // fields.
    if (!apiProxy) {
        co_await platform::http::Error(w, "Coordinator proxy unavailable", 502);
        co_return;
    }
    co_await apiProxy->ServeHTTP(w, r);
}

std::string schemeFromRequest(const Request& r) {
    if (r.tls) return "https";
    std::string proto = r.header.Get("X-Forwarded-Proto");
    if (!proto.empty()) {
        // The value is lowered but not checked against http or https, so callers may get other
        // text. The cast keeps tolower defined for bytes above 127.
        for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return proto;
    }
    return "http";
}

}  // namespace brivel::dashboard
