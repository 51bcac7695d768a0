#pragma once
// Request classification and client trust: which address a client has, whether forwarding
// headers may be believed, whether a request comes from a trusted internal source, and which
// paths and protocols skip parts of the WAF. Pure functions: no state, no locks, no failures;
// bad input yields "no" or an empty text.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace brivel::waf {

using platform::http::Request;

// The canonical text of an address: IPv4 dotted decimal (also for an IPv4-mapped IPv6
// address), IPv6 in RFC 5952 form with its zone. Surrounding blanks and one pair of brackets
// are removed first. Nullopt when the text is no address.
std::optional<std::string> canonicalIPAddressString(std::string_view value);

// The host of a "host:port" peer address, canonicalised when it is an address; the whole
// trimmed text when it does not split.
std::string remoteAddrHost(std::string_view remoteAddr);

// Forwarding headers are believed from loopback, private and link-local peers only.
bool shouldTrustForwardedHeaders(std::string_view host);

// The canonical text of the left-most valid address of a comma-separated header value.
std::string firstForwardedIP(std::string_view value);

// The client address used everywhere in the WAF: the socket peer, or for a trusted proxy peer
// the first valid address of X-Forwarded-For, then of X-Real-IP. May be a text that is no
// address (a malformed peer); callers treat it as an opaque key.
std::string getClientIP(const Request& r);

// The socket peer is exactly 127.0.0.1 or ::1 (forwarding headers play no part), or the
// request came over TLS with a verified client certificate.
bool IsTrustedInternalRequest(const Request& r);

bool isLoopbackIP(std::string_view ip);

// The form the firewall's path tables are compared in: surrounding white space removed, lower
// case.
std::string NormalizePath(std::string_view path);

// What the firewall's stages ask of a request about its sender and its shape, worked out once
// when the request enters the firewall and handed down, so that no stage derives them again.
struct RequestFacts {
    std::string clientIP;   // getClientIP
    bool trusted = false;   // IsTrustedInternalRequest
    std::string path;       // NormalizePath of the request path
    std::string userAgent;  // the first User-Agent value as sent; empty when absent

    static RequestFacts Of(const Request& r);
};

bool isCoordinatorEnrollmentRequest(const Request& r);
bool isCoordinatorHeartbeatRequest(const Request& r);
// path: NormalizePath of the request's path.
bool isGitSmartHTTPTransport(const Request& r, std::string_view path);
bool isCoordinatorInternalAPIPath(std::string_view path);
bool isStaticAsset(std::string_view path);
// The path is under "/v1/" (trimmed, any case): the route table forwards such requests to the
// coordinator, so the suffix and git-transport passes, which exist for files the service serves
// itself, must not apply to them.
bool isCoordinatorAPIPath(std::string_view path);
bool isMonitoringPath(std::string_view path);
bool isLoopbackBypassRule(std::string_view ruleID);

}  // namespace brivel::waf
