/*
 * Works out who sent a request and what kind of request it is. A peer address is reduced to a
 * canonical host by remoteAddrHost; getClientIP then decides from that host whether to read
 * forwarding headers, while IsTrustedInternalRequest looks at the peer and the TLS state alone.
 * RequestFacts::Of gathers these results with the normalised path. The path predicates compare
 * against lower-case tables, so their input has to be lowered first, either by the predicate or by
 * its caller. The only state is a per-thread copy of the last peer address and its host.
 */
#include "waf/engine/classify.h"

#include <algorithm>
#include <array>

#include "platform/netaddr.h"
#include "platform/text.h"
#include "platform/url.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::IsOneOf;
using platform::text::TrimSpace;

// Compared with NormalizePath output, so an entry containing an upper-case letter would never
// match.
constexpr std::array<std::string_view, 18> kCoordinatorInternalAPIPaths = {
    "/v1/acls/sync",
    "/v1/heartbeat",
    "/v1/ingress/config",
    "/v1/ingress/status",
    "/v1/relay/register",
    "/v1/relay/heartbeat",
    "/v1/ingress/services",
    "/v1/relay/cert-renew",
    "/v1/waf/blocks/ingest",
    "/v1/firewall-rules/sync",
    "/v1/agent/reassign-relay",
    "/v1/firewall/mesh/observe",
    "/v1/agent/ingress-services",
    "/v1/ingress/config/summary",
    "/v1/waf/audit-events/ingest",
    "/v1/ingress/protection/state",
    "/v1/waf/pressure/events/ingest",
    "/v1/ingress/certificates/report",
};
// The closing slash limits the prefix to children: "/v1/ingress/services/a" matches here,
// "/v1/ingress/services-a" does not, and the bare "/v1/ingress/services" needs its own entry in
// the table above.
constexpr std::string_view kCoordinatorInternalAPIPrefix = "/v1/ingress/services/";

constexpr std::array<std::string_view, 13> kStaticExtensions = {
    ".css", ".js", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".woff", ".woff2", ".ttf", ".eot", ".map",
};

constexpr std::array<std::string_view, 6> kMonitoringPaths = {
    "/livez", "/health", "/readyz", "/healthz", "/v1/auth/session", "/v1/auth/session-versions",
};

constexpr std::array<std::string_view, 2> kLoopbackBypassRules = {
    "brivel.auth.host_poisoning",
    "brivel.ssrf.internal_services",
};

// A media type without its parameters, trimmed and lower-cased.
std::string BareMediaType(std::string_view contentType) {
    // The lowered string must stay a named local because the view below points into it. "Text/HTML
    // ; charset=utf-8" becomes "text/html"; without a semicolon, find gives npos and substr keeps
    // the whole text.
    std::string lowered = ToLower(TrimSpace(contentType));
    std::string_view type = lowered;
    type = type.substr(0, type.find(';'));
    return std::string(TrimSpace(type));
}

}  // namespace

std::string NormalizePath(std::string_view path) { return ToLower(TrimSpace(path)); }

RequestFacts RequestFacts::Of(const Request& r) {
    return {getClientIP(r), IsTrustedInternalRequest(r), NormalizePath(r.path), r.header.Get("User-Agent")};
}

std::optional<std::string> canonicalIPAddressString(std::string_view value) {
    value = TrimSpace(value);
    if (value.starts_with('[') && value.ends_with(']')) {
        value.remove_suffix(1);
        value.remove_prefix(1);
    }
    auto addr = platform::net::ParseAddr(value);
    if (!addr) return std::nullopt;
    return addr->Is4In6() ? addr->Unmap().String() : addr->String();
}

std::string remoteAddrHost(std::string_view remoteAddr) {
    // Asked more than once for each request, with its connection's address: the thread keeps
    // its last answer.
    thread_local std::string lastAddr;
    // Must change together with lastAddr, or a later hit would return the host of another peer.
    // The key is the untrimmed input, and the result depends on that text alone, so an entry never
    // goes stale.
    thread_local std::string lastHost;
    if (!remoteAddr.empty() && remoteAddr == lastAddr) return lastHost;
    const std::string_view trimmed = TrimSpace(remoteAddr);
    std::string host(trimmed);
    if (auto split = platform::net::SplitHostPort(trimmed)) host = std::move(split->first);
    // Runs on the unsplit text too, so an address without a port is still canonicalised.
    if (auto canonical = canonicalIPAddressString(host)) host = std::move(*canonical);
    else host = std::string(TrimSpace(host));
    lastAddr.assign(remoteAddr);
    lastHost = host;
    return host;
}

bool shouldTrustForwardedHeaders(std::string_view host) {
    auto addr = platform::net::ParseAddr(TrimSpace(host));
    if (!addr) return false;
    return addr->IsLoopback() || addr->IsPrivate() || addr->IsLinkLocalUnicast();
}

std::string firstForwardedIP(std::string_view value) {
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view piece = TrimSpace(value.substr(0, comma));
        if (!piece.empty()) {
            if (auto canonical = canonicalIPAddressString(piece)) return *canonical;
        }
        if (comma == std::string_view::npos) return {};
        value.remove_prefix(comma + 1);
    }
}

std::string getClientIP(const Request& r) {
    std::string remote = remoteAddrHost(r.remote_addr);
    if (shouldTrustForwardedHeaders(remote)) {
        for (std::string_view header : {"X-Forwarded-For", "X-Real-IP"}) {
            const std::string_view value = r.header.GetView(header);
            if (value.empty()) continue;
            std::string ip = firstForwardedIP(value);
            // A header that is present but holds no valid address does not end the search: the
            // next header is tried, then the peer itself is returned.
            if (!ip.empty()) return ip;
        }
    }
    return remote;
}

bool IsTrustedInternalRequest(const Request& r) {
    const std::string peer = remoteAddrHost(r.remote_addr);
    if (peer == "127.0.0.1" || peer == "::1") return true;
    // The null test has to come first, since plain connections may carry no TLS state.
    return r.tls && r.tls->verified && !r.tls->peer_certificates.empty();
}

bool isLoopbackIP(std::string_view ip) {
    auto addr = platform::net::ParseAddr(TrimSpace(ip));
    return addr && addr->IsLoopback();
}

bool isCoordinatorEnrollmentRequest(const Request& r) {
    return r.method == "POST" && EqualFold(TrimSpace(r.path), "/v1/enroll");
}

bool isCoordinatorHeartbeatRequest(const Request& r) {
    return r.method == "POST" && EqualFold(TrimSpace(r.path), "/v1/heartbeat");
}

bool isGitSmartHTTPTransport(const Request& r, std::string_view path) {
    // Expects a path that is already lower-cased and trimmed, and rejects ordinary paths before
    // the query is parsed.
    if (path.find(".git/") == std::string::npos) return false;
    if (r.method == "GET" || r.method == "HEAD") {
        if (!path.ends_with(".git/info/refs")) return false;
        const std::string service =
            ToLower(TrimSpace(platform::url::ParseQuery(r.raw_query).values.Get("service")));
        return service == "git-upload-pack" || service == "git-receive-pack";
    }
    if (r.method == "POST") {
        const std::string type = BareMediaType(r.header.Get("Content-Type"));
        // The media type must name the same service as the path: a git-receive-pack path with an
        // upload-pack body type is refused.
        if (path.ends_with(".git/git-receive-pack")) return type == "application/x-git-receive-pack-request";
        if (path.ends_with(".git/git-upload-pack")) return type == "application/x-git-upload-pack-request";
    }
    return false;
}

bool isCoordinatorInternalAPIPath(std::string_view path) {
    const std::string normalized = NormalizePath(path);
    return IsOneOf(normalized, kCoordinatorInternalAPIPaths) || normalized.starts_with(kCoordinatorInternalAPIPrefix);
}

bool isStaticAsset(std::string_view path) {
    // Lowers without trimming, so a path with a trailing blank, such as "/a.css ", is not a static
    // asset.
    const std::string lowered = ToLower(path);
    return std::any_of(kStaticExtensions.begin(), kStaticExtensions.end(),
                       [&](std::string_view ext) { return lowered.ends_with(ext); });
}

bool isCoordinatorAPIPath(std::string_view path) {
    path = TrimSpace(path);
    // The slash after the version is required: "/V1/x" matches, "/v1" and "/v10/x" do not.
    return path.size() >= 4 && platform::text::AsciiEqualFold(path.substr(0, 4), "/v1/");
}

// Whole-path comparison, so "/healthz/" with a trailing slash is not a monitoring path.
bool isMonitoringPath(std::string_view path) { return IsOneOf(NormalizePath(path), kMonitoringPaths); }

bool isLoopbackBypassRule(std::string_view ruleID) { return IsOneOf(ruleID, kLoopbackBypassRules); }

}  // namespace brivel::waf
