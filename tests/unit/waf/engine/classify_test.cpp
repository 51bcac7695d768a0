#include "waf/engine/classify.h"
#include "waf/middleware.h"

#include <gtest/gtest.h>

#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

platform::http::Request Req(std::string method, std::string path, std::string remote = "203.0.113.1:1000") {
    platform::http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.remote_addr = std::move(remote);
    return r;
}

TEST(ClientIP, ForwardedHeadersAreBelievedFromPrivatePeersOnly) {
    struct Case {
        const char* remote;
        const char* xff;
        const char* xri;
        const char* want;
    };
    const Case cases[] = {
        {"10.0.0.5:443", "bogus, 203.0.113.9, 198.51.100.1", nullptr, "203.0.113.9"},
        {"203.0.113.7:5000", "198.51.100.1", nullptr, "203.0.113.7"},
        {"[::ffff:10.1.2.3]:80", nullptr, "198.51.100.4", "198.51.100.4"},
        {" not-an-address ", "198.51.100.1", nullptr, "not-an-address"},
        {"127.0.0.1:1", "[2001:DB8::1]", nullptr, "2001:db8::1"},
        {"127.0.0.1:1", "[2001:db8::1]:80, 192.0.2.1", nullptr, "192.0.2.1"},
        {"192.168.1.1:1", "garbage", "also garbage", "192.168.1.1"},
        {"[fe80::1%eth0]:9", "::ffff:192.0.2.8", nullptr, "192.0.2.8"},
        {"[::1]:80", nullptr, nullptr, "::1"},
        {"169.254.0.1:80", " , 192.0.2.3", nullptr, "192.0.2.3"},
    };
    for (const Case& c : cases) {
        platform::http::Request r = Req("GET", "/", c.remote);
        if (c.xff) r.header.Add("X-Forwarded-For", c.xff);
        if (c.xri) r.header.Add("X-Real-IP", c.xri);
        EXPECT_EQ(getClientIP(r), c.want) << c.remote;
    }
}

TEST(ClientIP, Canonicalisation) {
    EXPECT_EQ(canonicalIPAddressString(" [::FFFF:1.2.3.4] "), "1.2.3.4");
    EXPECT_EQ(canonicalIPAddressString("2001:0db8:0:0:0:0:0:1"), "2001:db8::1");
    EXPECT_EQ(canonicalIPAddressString("fe80::1%eth0"), "fe80::1%eth0");
    EXPECT_EQ(canonicalIPAddressString("1.2.3"), std::nullopt);
    EXPECT_EQ(remoteAddrHost("10.0.0.1:80"), "10.0.0.1");
    EXPECT_EQ(remoteAddrHost("[::1]:80"), "::1");
    EXPECT_EQ(remoteAddrHost("host.example:80"), "host.example");
    EXPECT_EQ(firstForwardedIP(""), "");
    EXPECT_TRUE(shouldTrustForwardedHeaders("172.16.0.1"));
    EXPECT_TRUE(shouldTrustForwardedHeaders("fd00::1"));
    EXPECT_FALSE(shouldTrustForwardedHeaders("172.32.0.1"));
    EXPECT_FALSE(shouldTrustForwardedHeaders("localhost"));
    EXPECT_TRUE(isLoopbackIP(" 127.9.9.9 "));
    EXPECT_FALSE(isLoopbackIP("10.0.0.1"));
}

TEST(TrustedInternal, LoopbackPeerOrVerifiedClientCertificate) {
    EXPECT_TRUE(IsTrustedInternalRequest(Req("GET", "/", "127.0.0.1:5")));
    EXPECT_TRUE(IsTrustedInternalRequest(Req("GET", "/", "[::ffff:127.0.0.1]:5")));
    EXPECT_TRUE(IsTrustedInternalRequest(Req("GET", "/", "[::1]:5")));
    EXPECT_FALSE(IsTrustedInternalRequest(Req("GET", "/", "127.0.0.2:5")));
    platform::http::Request forwarded = Req("GET", "/", "10.0.0.1:5");
    forwarded.header.Add("X-Forwarded-For", "127.0.0.1");
    EXPECT_FALSE(IsTrustedInternalRequest(forwarded));
    platform::http::Request tls = Req("GET", "/");
    tls.tls = platform::http::TLSState{};
    EXPECT_FALSE(IsTrustedInternalRequest(tls));
    tls.tls->verified = true;
    tls.tls->peer_certificates.push_back("der");
    EXPECT_TRUE(IsTrustedInternalRequest(tls));
}

// The facts every stage reads: the forwarded client, no trust for a proxy's say-so, the path in
// the form the path tables use, and the first User-Agent exactly as sent.
TEST(RequestFacts, SenderAndShape) {
    platform::http::Request r = Req("GET", " /V1/Peers ", "10.0.0.1:5");
    r.header.Add("X-Forwarded-For", "127.0.0.1");
    r.header.Add("User-Agent", "  Mozilla/5.0 X ");
    r.header.Add("User-Agent", "second");
    const RequestFacts f = RequestFacts::Of(r);
    EXPECT_EQ(f.clientIP, "127.0.0.1");
    EXPECT_FALSE(f.trusted);
    EXPECT_EQ(f.path, "/v1/peers");
    EXPECT_EQ(f.userAgent, "  Mozilla/5.0 X ");

    const RequestFacts bare = RequestFacts::Of(Req("GET", "/", "[::1]:5"));
    EXPECT_TRUE(bare.trusted);
    EXPECT_EQ(bare.userAgent, "");
}

TEST(Bypass, PressureControlPaths) {
    const MiddlewareOptions off;
    MiddlewareOptions on;
    on.BypassCoordinatorInternalAPI = true;
    const std::pair<const char*, bool> cases[] = {
        {"/V1/WAF/rules", true},         {"/v1/auth/session", true},      {"/v1/auth/session/x", false},
        {"/v1/settingsfoo", true},       {"/v1/monitoring/x", true},      {"/v1/database", true},
        {"/v1/heartbeat", false},        {"/v1/ingress/services/x", false},
    };
    // As the middleware asks it: the request's normalised path and the bypass option's answer.
    auto bypass = [](const Request& r, const MiddlewareOptions& opts) {
        return shouldBypassPressureControl(NormalizePath(r.path), shouldBypassCoordinatorInternalAPI(r, opts));
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(bypass(Req("GET", path), off), want) << path;
    EXPECT_TRUE(bypass(Req("GET", " /v1/Heartbeat "), on));
    EXPECT_TRUE(bypass(Req("GET", "/v1/ingress/services/abc"), on));

    MiddlewareOptions predicate;
    predicate.CoordinatorInternalAPIBypass = [](const platform::http::Request& r) { return r.method == "POST"; };
    EXPECT_TRUE(shouldBypassCoordinatorInternalAPI(Req("POST", "/"), predicate));
    EXPECT_FALSE(shouldBypassCoordinatorInternalAPI(Req("GET", "/"), predicate));
    EXPECT_TRUE(shouldBypassCoordinatorInternalAPI(Req("GET", "/"), on));
    EXPECT_FALSE(shouldBypassCoordinatorInternalAPI(Req("GET", "/"), off));
}

TEST(Bypass, CoordinatorRequests) {
    EXPECT_TRUE(isCoordinatorEnrollmentRequest(Req("POST", " /V1/Enroll ")));
    EXPECT_FALSE(isCoordinatorEnrollmentRequest(Req("GET", "/v1/enroll")));
    EXPECT_FALSE(isCoordinatorEnrollmentRequest(Req("post", "/v1/enroll")));
    EXPECT_TRUE(isCoordinatorHeartbeatRequest(Req("POST", "/v1/HEARTBEAT")));
    EXPECT_TRUE(isCoordinatorInternalAPIPath(" /V1/acls/sync "));
    EXPECT_TRUE(isCoordinatorInternalAPIPath("/v1/ingress/services/"));
    EXPECT_FALSE(isCoordinatorInternalAPIPath("/v1/acls/sync/x"));
}

TEST(Bypass, GitSmartHTTP) {
    platform::http::Request refs = Req("GET", "/repo.git/info/refs");
    refs.raw_query = "service=GIT-UPLOAD-PACK";
    EXPECT_TRUE(isGitSmartHTTPTransport(refs, NormalizePath(refs.path)));
    refs.raw_query = "service=other";
    EXPECT_FALSE(isGitSmartHTTPTransport(refs, NormalizePath(refs.path)));

    platform::http::Request post = Req("POST", "/repo.git/git-upload-pack");
    post.header.Add("Content-Type", "Application/X-Git-Upload-Pack-Request; charset=utf-8");
    EXPECT_TRUE(isGitSmartHTTPTransport(post, NormalizePath(post.path)));
    post.method = "GET";
    EXPECT_FALSE(isGitSmartHTTPTransport(post, NormalizePath(post.path)));

    platform::http::Request receive = Req("POST", "/a.git/git-receive-pack");
    receive.header.Add("Content-Type", "application/x-git-upload-pack-request");
    EXPECT_FALSE(isGitSmartHTTPTransport(receive, NormalizePath(receive.path)));
    EXPECT_FALSE(isGitSmartHTTPTransport(Req("GET", "/info/refs"), "/info/refs"));
}

TEST(Bypass, StaticMonitoringAndLoopbackRules) {
    EXPECT_TRUE(isStaticAsset("/APP.JS"));
    EXPECT_TRUE(isStaticAsset("/x.woff2"));
    EXPECT_FALSE(isStaticAsset("/x.js "));
    EXPECT_TRUE(isCoordinatorAPIPath("/v1/peers.js"));
    EXPECT_TRUE(isCoordinatorAPIPath(" /V1/"));
    EXPECT_FALSE(isCoordinatorAPIPath("/v1"));
    EXPECT_FALSE(isCoordinatorAPIPath("/v1x/a.js"));
    EXPECT_FALSE(isCoordinatorAPIPath("/assets/v1/a.js"));
    EXPECT_TRUE(isMonitoringPath("/health "));
    EXPECT_TRUE(isMonitoringPath("/V1/auth/session-versions"));
    EXPECT_FALSE(isMonitoringPath("/healthz/x"));
    EXPECT_TRUE(isLoopbackBypassRule("brivel.auth.host_poisoning"));
    EXPECT_TRUE(isLoopbackBypassRule("brivel.ssrf.internal_services"));
    EXPECT_FALSE(isLoopbackBypassRule("Brivel.auth.host_poisoning"));
}

}  // namespace
}  // namespace brivel::waf
