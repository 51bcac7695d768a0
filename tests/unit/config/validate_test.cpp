#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace brivel::config {
namespace {

using namespace std::chrono_literals;

// A dashboard configuration that passes every rule: the built-in defaults plus an https
// coordinator URL.
Config ValidDashboard() {
    auto cfg = Load("dashboard", "127.0.0.1:8090", {"-coordinator-url", "https://coord.example"},
                    [](std::string_view) { return std::optional<std::string>(); }, nullptr);
    EXPECT_TRUE(cfg);
    return cfg.value_or(Config{});
}

std::vector<std::string> Failures(const Config& cfg, std::string_view service) {
    auto st = Validate(cfg, service);
    if (st) return {};
    std::string text = st.error().message();
    const std::string head = "configuration validation failed:";
    EXPECT_TRUE(text.starts_with(head)) << text;
    std::vector<std::string> failures;
    const std::string sep = "\n  - ";
    for (size_t at = text.find(sep); at != std::string::npos;) {
        size_t next = text.find(sep, at + sep.size());
        failures.push_back(text.substr(at + sep.size(), next == std::string::npos ? next : next - at - sep.size()));
        at = next;
    }
    return failures;
}

struct Case {
    std::string_view name;
    std::string_view service;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
};

TEST(Validate, Rules) {
    const std::string loopback = "dashboard must bind to a loopback address; publish it through brivel-ingress";
    const Case cases[] = {
        {"valid dashboard", "dashboard", [](Config&) {}, {}},
        {"http coordinator", "dashboard", [](Config& c) { c.CoordinatorURL = "http://127.0.0.1:8080/base"; }, {}},
        {"wildcard listen", "dashboard", [](Config& c) { c.ListenAddr = "0.0.0.0:8090"; }, {loopback}},
        {"port only", "dashboard", [](Config& c) { c.ListenAddr = ":8090"; }, {"invalid listen address: :8090", loopback}},
        {"localhost", "dashboard", [](Config& c) { c.ListenAddr = "LocalHost:8090"; }, {}},
        {"ipv6 loopback", "dashboard", [](Config& c) { c.ListenAddr = "[::1]:8090"; }, {}},
        {"mapped loopback", "dashboard", [](Config& c) { c.ListenAddr = "[::ffff:127.0.0.2]:8090"; }, {}},
        {"no port", "dashboard", [](Config& c) { c.ListenAddr = "127.0.0.1"; },
         {"invalid listen address: 127.0.0.1", loopback}},
        {"empty listen", "dashboard", [](Config& c) { c.ListenAddr = ""; }, {"listen address is required", loopback}},
        {"non-digit port", "dashboard", [](Config& c) { c.ListenAddr = "127.0.0.1:http"; },
         {"invalid listen address: 127.0.0.1:http"}},
        {"acme without email", "dashboard", [](Config& c) { c.ACMEDomains = "example.com"; },
         {"ACME email is required when ACME domains are specified",
          "dashboard ACME is not supported; TLS must terminate at brivel-ingress"}},
        {"management listener", "dashboard", [](Config& c) { c.ManagementPublicHost = "x"; },
         {"dashboard native management gateway has been removed; publish dashboard through brivel-ingress"}},
        {"mtu low edge", "dashboard", [](Config& c) { c.MTU = 576; }, {}},
        {"mtu high edge", "dashboard", [](Config& c) { c.MTU = 9000; }, {}},
        {"mtu too low", "dashboard", [](Config& c) { c.MTU = 575; }, {"MTU must be between 576 and 9000, got 575"}},
        {"mtu too high", "dashboard", [](Config& c) { c.MTU = 9001; }, {"MTU must be between 576 and 9000, got 9001"}},
        {"negative ttl", "dashboard", [](Config& c) { c.BootstrapTokenTTL = -1s; },
         {"bootstrap token TTL cannot be negative"}},
        {"ttl 168h", "dashboard", [](Config& c) { c.BootstrapTokenTTL = 168h; }, {}},
        {"ttl 169h", "dashboard", [](Config& c) { c.BootstrapTokenTTL = 169h; },
         {"bootstrap token TTL should not exceed 7 days (168h)"}},
        {"negative poll", "dashboard", [](Config& c) { c.FirewallPoll = -1ns; }, {"firewall poll interval cannot be negative"}},
        {"upstreams", "dashboard",
         [](Config& c) { c.MagicDNSUpstreams = "1.1.1.1:53, bad ,, 8.8.8.8 ,[::1]:53, dns.example: 53 "; },
         {"invalid MagicDNS upstream: bad (must be host:port)", "invalid MagicDNS upstream: 8.8.8.8 (must be host:port)"}},
        {"upstream port letters", "dashboard", [](Config& c) { c.MagicDNSUpstreams = "h:dns"; },
         {"invalid MagicDNS upstream: h:dns (must be host:port)"}},
        {"tls half", "dashboard", [](Config& c) { c.TLSCert = "cert.pem"; },
         {"both tls-cert and tls-key must be provided together"}},
        {"tls both", "dashboard", [](Config& c) { c.TLSCert = "cert.pem"; c.TLSKey = "key.pem"; }, {}},
        {"firewall mode case", "dashboard", [](Config& c) { c.FirewallMode = "IPTABLES"; },
         {"invalid firewall mode: IPTABLES (must be off, iptables, or nftables)"}},
        {"firewall nftables", "dashboard", [](Config& c) { c.FirewallMode = "nftables"; }, {}},
        {"coordinator scheme", "dashboard", [](Config& c) { c.CoordinatorURL = "ftp://coord"; },
         {"invalid coordinator URL format: ftp://coord (must be http:// or https:// with valid host)"}},
        {"coordinator port zero", "dashboard", [](Config& c) { c.CoordinatorURL = "https://coord:0"; },
         {"invalid coordinator URL format: https://coord:0 (must be http:// or https:// with valid host)"}},
        {"coordinator port too big", "dashboard", [](Config& c) { c.CoordinatorURL = "https://coord:65536"; },
         {"invalid coordinator URL format: https://coord:65536 (must be http:// or https:// with valid host)"}},
        {"coordinator port max", "dashboard", [](Config& c) { c.CoordinatorURL = "HTTPS://coord:65535"; }, {}},
        {"coordinator no host", "dashboard", [](Config& c) { c.CoordinatorURL = "https://:443"; },
         {"invalid coordinator URL format: https://:443 (must be http:// or https:// with valid host)"}},
        {"coordinator password hidden", "dashboard", [](Config& c) { c.CoordinatorURL = "https://op:s3cret@coord:x"; },
         {"invalid coordinator URL format: https://op:***@coord:x (must be http:// or https:// with valid host)"}},
        {"no coordinator", "dashboard", [](Config& c) { c.CoordinatorURL = ""; },
         {"dashboard requires coordinator URL (set via --coordinator-url or BRIVEL_DASHBOARD_COORDINATOR_URL)"}},
        {"quic addresses", "dashboard",
         [](Config& c) {
             c.QUICListenAddr = "4242";
             c.QUICPublicAddr = ":1";
             c.QUICPeerAddr = "peer:x";
             c.QUICPeerID = " \t";
         },
         {"invalid QUIC listen address: 4242", "invalid QUIC public address: :1", "invalid QUIC peer address: peer:x",
          "QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the expected peer node ID "
          "(Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer discovery."}},
        {"doh public", "dashboard", [](Config& c) { c.MagicDNSDoHAddr = " 0.0.0.0:8853 "; },
         {"invalid MagicDNS DoH address:  0.0.0.0:8853  (must be loopback host:port, e.g. 127.0.0.1:8853)"}},
        {"doh blank port", "dashboard", [](Config& c) { c.MagicDNSDoHAddr = "localhost:"; },
         {"invalid MagicDNS DoH address: localhost: (must be loopback host:port, e.g. 127.0.0.1:8853)"}},
        {"doh loopback", "dashboard", [](Config& c) { c.MagicDNSDoHAddr = " [::1]:8853 "; }, {}},
        {"magic dns addr", "dashboard", [](Config& c) { c.MagicDNSAddr = "127.0.0.1"; },
         {"invalid MagicDNS address: 127.0.0.1"}},
        {"negative rates", "dashboard",
         [](Config& c) {
             c.RateLimitRPM = -1;
             c.RateLimitBurst = -2;
             c.RateLimitAuthRPM = -3;
             c.RateLimitAuthBurst = -4;
         },
         {"rate limit RPM cannot be negative: -1", "rate limit burst cannot be negative: -2",
          "auth rate limit RPM cannot be negative: -3", "auth rate limit burst cannot be negative: -4"}},
        {"relay limits", "relay",
         [](Config& c) {
             c.CoordinatorURL = "";
             c.RelayRateLimit = 0;
             c.RelayRateBurst = 0;
             c.RelayMaxConns = 0;
         },
         {"relay rate limit must be positive", "relay rate burst must be positive",
          "relay max connections must be at least 1"}},
        {"coordinator limits", "coordinator",
         [](Config& c) {
             c.CoordinatorURL = "not a url";
             c.RelayRateLimit = -1;
             c.RelayRateBurst = -1;
             c.RelayMaxConns = -1;
             c.MeshCACert = "ca.pem";
         },
         {"mesh-ca-key is required when mesh-ca-cert is provided", "rate limit cannot be negative",
          "rate burst cannot be negative", "max connections cannot be negative"}},
        {"coordinator without url", "coordinator", [](Config& c) { c.CoordinatorURL = ""; }, {}},
        {"agent identity", "agent",
         [](Config& c) {
             c.IdentityPath = "";
             c.AgentRuntimeMode = "container";
         },
         {"agent requires either enrollment token or existing identity", "agent runtime mode must be host"}},
        {"agent host mode", "agent", [](Config& c) { c.AgentRuntimeMode = " HOST "; }, {}},
        {"ingress needs coordinator", "ingress", [](Config& c) { c.CoordinatorURL = ""; },
         {"ingress requires coordinator URL (set via --coordinator-url or BRIVEL_INGRESS_COORDINATOR_URL)"}},
        {"service compared exactly", "Dashboard", [](Config& c) { c.ListenAddr = "0.0.0.0:1"; }, {}},
    };
    for (const auto& c : cases) {
        Config cfg = ValidDashboard();
        c.change(cfg);
        EXPECT_EQ(Failures(cfg, c.service), c.want) << c.name;
    }
}

TEST(Validate, CombinedMessage) {
    Config cfg = ValidDashboard();
    cfg.ListenAddr = "";
    cfg.MTU = 100;
    cfg.ACMEEmail = "ops@example.com";
    auto st = Validate(cfg, "dashboard");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "configuration validation failed:\n"
              "  - listen address is required\n"
              "  - MTU must be between 576 and 9000, got 100\n"
              "  - dashboard must bind to a loopback address; publish it through brivel-ingress\n"
              "  - dashboard ACME is not supported; TLS must terminate at brivel-ingress");
}

}  // namespace
}  // namespace brivel::config
