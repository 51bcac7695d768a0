/*
 * Checks a loaded configuration before a service starts using it. Validate runs a long list of
 * tests over one Config, some for all services and some chosen by service name, and reports every
 * failure at once; ValidateCoordinatorURL is a separate, stricter test of one URL that stops at
 * the first problem. The small predicates above them judge addresses and URLs by their text, while
 * a local Checker gathers the messages in the order of the tests. An optional setting left empty
 * generally passes, so each test first asks whether the value is set.
 */
#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "config/redact.h"
#include "platform/netaddr.h"
#include "platform/strconv.h"
#include "platform/text.h"
#include "platform/url.h"

namespace brivel::config {
namespace {

using platform::text::TrimSpace;
using namespace std::chrono_literals;

// True for empty text as well, so callers test for emptiness before relying on it.
bool AllDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns at least one piece and keeps empty ones: "a::b" gives "a", "" and "b", and empty text
// gives one empty piece. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    while (true) {
        size_t at = s.find(sep);
        pieces.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        s.remove_prefix(at + 1);
    }
}

// host:port with a non-empty host and an all-digit port; the host itself is not examined.
bool IsValidAddr(std::string_view addr) {
    if (addr.empty()) return false;
    // The first piece stands for the host and the last for the port, so ":8080" fails on its empty
    // host. "[::1]:8080" splits into "[", "", "1]" and "8080" and passes.
    auto pieces = SplitAll(addr, ':');
    if (pieces.size() < 2 || pieces.front().empty() || pieces.back().empty()) return false;
    return AllDigits(pieces.back());
}

bool IsValidURL(std::string_view text) {
    if (text.empty()) return false;
    auto u = platform::url::Parse(text);
    if (!u || (u->Scheme != "http" && u->Scheme != "https")) return false;
    if (TrimSpace(u->Hostname()).empty()) return false;
    // The port is optional, but one that is given must be a number from 1 to 65535; 0 and 65536
    // are both refused.
    if (std::string port = u->Port(); !port.empty()) {
        auto n = platform::strconv::Atoi(port);
        if (!n || *n < 1 || *n > 65535) return false;
    }
    return true;
}

// localhost (any case) or a loopback IP address, brackets and white space ignored.
bool IsLoopbackDNSHost(std::string_view host) {
    host = TrimSpace(host);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (platform::text::AsciiEqualFold(host, "localhost")) return true;
    // Apart from localhost, the host must be a literal address that ParseIP can read; with the
    // brackets gone, "[::1]" arrives here as "::1".
    auto ip = platform::net::ParseIP(host);
    return ip && ip->IsLoopback();
}

bool IsLoopbackAddr(std::string_view addr) {
    std::string host;
    if (auto split = platform::net::SplitHostPort(addr)) {
        host = split->first;
    } else {
        // Fallback for text SplitHostPort refuses, such as an IPv6 address without brackets. The
        // last piece is dropped as the port and the rest joined again: "::1:8080" becomes "", "",
        // "1", "8080" and then "::1". Text without a colon has no port to drop and is not
        // accepted.
        auto pieces = SplitAll(addr, ':');
        if (pieces.size() < 2) return false;
        pieces.pop_back();
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) host += ':';
            host += pieces[i];
        }
    }
    return IsLoopbackDNSHost(host);
}

// Stricter about form than IsValidAddr, since SplitHostPort must accept the text, but more lenient
// about spaces, which are trimmed around the whole and around each half.
bool IsValidDNSUpstream(std::string_view addr) {
    auto split = platform::net::SplitHostPort(TrimSpace(addr));
    if (!split) return false;
    std::string_view host = TrimSpace(split->first), port = TrimSpace(split->second);
    return !host.empty() && !port.empty() && AllDigits(port);
}

// The host must be loopback, while the port only has to be non-blank.
bool IsValidDoHAddr(std::string_view addr) {
    auto split = platform::net::SplitHostPort(TrimSpace(addr));
    return split && !TrimSpace(split->second).empty() && IsLoopbackDNSHost(split->first);
}

// Changes ASCII letters only, whatever the locale. Validate uses it to name an environment
// variable, so "agent" leads to BRIVEL_AGENT_COORDINATOR_URL.
std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Collects failures for one service without stopping at the first. It keeps only a view of the
// service name, so that text must outlive the Checker.
class Checker {
public:
    explicit Checker(std::string_view service) : service_(service) {}

    bool For(std::initializer_list<std::string_view> services) const {
        return std::find(services.begin(), services.end(), service_) != services.end();
    }
    // The caller builds the message before the call, even when the test passes, so message
    // expressions must be valid for good values too.
    void Check(bool failed, std::string message) {
        if (failed) failures_.push_back(std::move(message));
    }
    // No failures gives a default Status, meaning success; otherwise there is one error text with
    // each failure on its own "  - " line.
    platform::Status Result() const {
        if (failures_.empty()) return {};
        std::string text = "configuration validation failed:";
        for (const auto& failure : failures_) text += "\n  - " + failure;
        return platform::Fail(std::move(text));
    }

private:
    std::string_view service_;
    std::vector<std::string> failures_;
};

}  // namespace

platform::Status Validate(const Config& c, std::string_view service) {
    Checker v(service);
    const bool dashboard = service == "dashboard", coordinator = service == "coordinator";
    // Passes an empty address, so an optional setting may stay unset, and a missing listen address
    // yields the "required" message without an "invalid" one beside it.
    auto setAndInvalid = [](const std::string& addr) { return !addr.empty() && !IsValidAddr(addr); };

    v.Check(c.ListenAddr.empty(), "listen address is required");
    v.Check(setAndInvalid(c.ListenAddr), "invalid listen address: " + c.ListenAddr);
    v.Check(v.For({"agent", "ingress", "dashboard"}) && c.CoordinatorURL.empty(),
            std::string(service) + " requires coordinator URL (set via --coordinator-url or BRIVEL_" + Upper(service) +
                "_COORDINATOR_URL)");
    // The coordinator's own value is not examined, and an empty one is left to the check above.
    // The URL may carry a password, so it is redacted before it enters the message.
    v.Check(!coordinator && !c.CoordinatorURL.empty() && !IsValidURL(c.CoordinatorURL),
            "invalid coordinator URL format: " + RedactURLCredentials(c.CoordinatorURL) +
                " (must be http:// or https:// with valid host)");
    // Both bounds are allowed: 576 and 9000 pass, 575 and 9001 fail.
    v.Check(c.MTU < 576 || c.MTU > 9000, "MTU must be between 576 and 9000, got " + std::to_string(c.MTU));
    v.Check(setAndInvalid(c.QUICListenAddr), "invalid QUIC listen address: " + c.QUICListenAddr);
    v.Check(setAndInvalid(c.QUICPublicAddr), "invalid QUIC public address: " + c.QUICPublicAddr);
    // Comparing the two emptiness flags fails when exactly one is set; both or neither is fine.
    v.Check(c.TLSCert.empty() != c.TLSKey.empty(), "both tls-cert and tls-key must be provided together");
    // The pair rule for the mesh CA is split into two tests so that the message names the missing
    // half; at most one of them can fire.
    v.Check(coordinator && !c.MeshCACert.empty() && c.MeshCAKey.empty(),
            "mesh-ca-key is required when mesh-ca-cert is provided");
    v.Check(coordinator && !c.MeshCAKey.empty() && c.MeshCACert.empty(),
            "mesh-ca-cert is required when mesh-ca-key is provided");
    // The comparison is exact, so "Off" is refused; an empty mode passes.
    v.Check(!c.FirewallMode.empty() && c.FirewallMode != "off" && c.FirewallMode != "iptables" &&
                c.FirewallMode != "nftables",
            "invalid firewall mode: " + c.FirewallMode + " (must be off, iptables, or nftables)");
    // The same three fields follow different rules: a relay needs at least 1 in each, the
    // coordinator accepts 0 but nothing negative, and other services are not tested.
    const bool relay = service == "relay";
    v.Check(relay && c.RelayRateLimit < 1, "relay rate limit must be positive");
    v.Check(relay && c.RelayRateBurst < 1, "relay rate burst must be positive");
    v.Check(relay && c.RelayMaxConns < 1, "relay max connections must be at least 1");
    v.Check(coordinator && c.RelayRateLimit < 0, "rate limit cannot be negative");
    v.Check(coordinator && c.RelayRateBurst < 0, "rate burst cannot be negative");
    v.Check(coordinator && c.RelayMaxConns < 0, "max connections cannot be negative");
    v.Check(c.BootstrapTokenTTL < 0ns, "bootstrap token TTL cannot be negative");
    v.Check(c.FirewallPoll < 0ns, "firewall poll interval cannot be negative");
    v.Check(setAndInvalid(c.QUICPeerAddr), "invalid QUIC peer address: " + c.QUICPeerAddr);
    // A peer ID made only of white space counts as empty.
    v.Check(!c.QUICPeerAddr.empty() && TrimSpace(c.QUICPeerID).empty(),
            "QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the expected peer node ID "
            "(Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer discovery.");
    v.Check(setAndInvalid(c.MagicDNSAddr), "invalid MagicDNS address: " + c.MagicDNSAddr);
    // A blank address counts as unset here, unlike the other addresses, which are tested as soon
    // as they are non-empty.
    v.Check(!TrimSpace(c.MagicDNSDoHAddr).empty() && !IsValidDoHAddr(c.MagicDNSDoHAddr),
            "invalid MagicDNS DoH address: " + c.MagicDNSDoHAddr +
                " (must be loopback host:port, e.g. 127.0.0.1:8853)");
    if (!TrimSpace(c.MagicDNSUpstreams).empty()) {
        // Blank entries are skipped, so a trailing comma does no harm, and each bad entry gets its
        // own line: "a:53,,b:x" yields one failure, for "b:x".
        for (std::string_view piece : SplitAll(c.MagicDNSUpstreams, ',')) {
            std::string_view upstream = TrimSpace(piece);
            v.Check(!upstream.empty() && !IsValidDNSUpstream(upstream),
                    "invalid MagicDNS upstream: " + std::string(upstream) + " (must be host:port)");
        }
    }
    v.Check(setAndInvalid(c.ACMEHTTPAddr), "invalid ACME HTTP address: " + c.ACMEHTTPAddr);
    v.Check(setAndInvalid(c.ManagementHTTPSListen), "invalid management HTTPS address: " + c.ManagementHTTPSListen);
    v.Check(setAndInvalid(c.ManagementHTTPRedirectListen),
            "invalid management HTTP address: " + c.ManagementHTTPRedirectListen);
    // Zero is accepted in these four limits; only negative values fail.
    v.Check(c.RateLimitRPM < 0, "rate limit RPM cannot be negative: " + std::to_string(c.RateLimitRPM));
    v.Check(c.RateLimitBurst < 0, "rate limit burst cannot be negative: " + std::to_string(c.RateLimitBurst));
    v.Check(c.RateLimitAuthRPM < 0, "auth rate limit RPM cannot be negative: " + std::to_string(c.RateLimitAuthRPM));
    v.Check(c.RateLimitAuthBurst < 0,
            "auth rate limit burst cannot be negative: " + std::to_string(c.RateLimitAuthBurst));
    v.Check(!c.ACMEDomains.empty() && c.ACMEEmail.empty(), "ACME email is required when ACME domains are specified");
    // Tested on top of the general address rule, so "example:8080" has a valid form and still
    // fails for the dashboard.
    v.Check(dashboard && !IsLoopbackAddr(c.ListenAddr),
            "dashboard must bind to a loopback address; publish it through brivel-ingress");
    // Any one of the three settings is enough to fail.
    v.Check(dashboard && (!c.ManagementHTTPSListen.empty() || !c.ManagementHTTPRedirectListen.empty() ||
                          !c.ManagementPublicHost.empty()),
            "dashboard native management gateway has been removed; publish dashboard through brivel-ingress");
    v.Check(dashboard && (!c.ACMEDomains.empty() || !c.ACMEEmail.empty()),
            "dashboard ACME is not supported; TLS must terminate at brivel-ingress");
    // Exactly 168h still passes. Together with the earlier negative test this keeps the value
    // between 0 and 168h.
    v.Check(c.BootstrapTokenTTL > 168h, "bootstrap token TTL should not exceed 7 days (168h)");
    const bool agent = service == "agent";
    // Either setting alone is enough; whether the identity path exists is not looked at here.
    v.Check(agent && c.EnrollmentToken.empty() && c.IdentityPath.empty(),
            "agent requires either enrollment token or existing identity");
    // Case and surrounding spaces are ignored, so " Host " passes, as does an empty mode.
    v.Check(agent && !c.AgentRuntimeMode.empty() &&
                platform::text::AsciiLower(TrimSpace(c.AgentRuntimeMode)) != "host",
            "agent runtime mode must be host");
    return v.Result();
}

// Blank input succeeds, because whether a URL is required is decided in Validate. The scheme is
// compared without regard to case, and plain http passes only with allowInsecure; any other scheme
// fails even then.
platform::Status ValidateCoordinatorURL(std::string_view raw, bool allowInsecure) {
    const std::string_view trimmed = TrimSpace(raw);
    if (trimmed.empty()) return {};
    auto parsed = platform::url::Parse(trimmed);
    if (!parsed) return platform::Fail(platform::Error::Wrap("invalid coordinator url", parsed.error()));
    // A successful parse does not imply that these parts are present, so they are tested
    // separately.
    if (parsed->Scheme.empty() || parsed->Host.empty()) {
        return platform::Fail("coordinator url must include scheme and host");
    }
    if (platform::text::AsciiEqualFold(parsed->Scheme, "https")) return {};
    if (platform::text::AsciiEqualFold(parsed->Scheme, "http") && allowInsecure) return {};
    return platform::Fail("coordinator url must use https");
}

}  // namespace brivel::config
