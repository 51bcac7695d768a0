#include "waf/engine/bola.h"

#include <gtest/gtest.h>

#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    BOLACache::Clock::time_point now{};
    BOLACache::Now fn() {
        return [this] { return now; };
    }
};

TEST(BOLACache, OwnerStaysWhileTheObjectIsUsed) {
    FakeClock clock;
    BOLACache cache(10, 1h, clock.fn());
    EXPECT_FALSE(cache.CheckAndRecord("p1", "A").crossTenant);
    auto b = cache.CheckAndRecord("p1", "B");
    EXPECT_TRUE(b.crossTenant);
    EXPECT_EQ(b.ownerTenant, "A");
    auto a = cache.CheckAndRecord("p1", "A");
    EXPECT_FALSE(a.crossTenant);
    EXPECT_EQ(a.ownerTenant, "A");
    EXPECT_TRUE(cache.CheckAndRecord("p1", "B").crossTenant);
    EXPECT_TRUE(cache.CheckAndRecord("p1", "a").crossTenant);  // tenants compare exactly
}

TEST(BOLACache, EveryAccessExtendsLifeAndExpiredEntriesAreReplaced) {
    FakeClock clock;
    BOLACache cache(10, 1h, clock.fn());
    cache.CheckAndRecord("p1", "A");
    clock.now += 50min;
    EXPECT_TRUE(cache.CheckAndRecord("p1", "B").crossTenant);  // refreshes the entry
    clock.now += 50min;
    EXPECT_TRUE(cache.CheckAndRecord("p1", "B").crossTenant);  // still live: 50 min since the last access
    clock.now += 1h;                                          // exactly the lifetime: still live
    EXPECT_TRUE(cache.CheckAndRecord("p1", "B").crossTenant);
    clock.now += 1h + 1ns;
    auto next = cache.CheckAndRecord("p1", "B");  // expired: B becomes the owner
    EXPECT_FALSE(next.crossTenant);
    EXPECT_EQ(next.ownerTenant, "");
    EXPECT_FALSE(cache.CheckAndRecord("p1", "B").crossTenant);
    EXPECT_TRUE(cache.CheckAndRecord("p1", "A").crossTenant);
}

TEST(BOLACache, EvictsTheLeastRecentlyUsed) {
    BOLACache cache(2, 1h);
    cache.CheckAndRecord("a", "T1");
    cache.CheckAndRecord("b", "T1");
    cache.CheckAndRecord("c", "T1");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.CheckAndRecord("a", "T2").crossTenant);  // a was evicted: new entry
    EXPECT_TRUE(cache.CheckAndRecord("c", "T2").crossTenant);
    EXPECT_FALSE(cache.CheckAndRecord("b", "T2").crossTenant);  // b was evicted by a's return
}

TEST(BOLACache, DefaultsForNonPositiveSettings) {
    BOLACache cache(0, 0s);
    for (int i = 0; i < 10001; ++i) cache.CheckAndRecord("o" + std::to_string(i), "t");
    EXPECT_EQ(cache.size(), 10000u);
}

TEST(BOLASettings, FromEnvironmentValues) {
    EXPECT_TRUE(bolaEnabledFrom(nullptr));
    for (const char* on : {"", " ", "true", "1", "YES", " On "}) EXPECT_TRUE(bolaEnabledFrom(on)) << on;
    for (const char* off : {"false", "0", "off", "no", "enabled"}) EXPECT_FALSE(bolaEnabledFrom(off)) << off;
    EXPECT_EQ(bolaMaxSizeFrom(nullptr), 10000);
    EXPECT_EQ(bolaMaxSizeFrom(" 2 "), 2);
    EXPECT_EQ(bolaMaxSizeFrom("0"), 10000);
    EXPECT_EQ(bolaMaxSizeFrom("x"), 10000);
    EXPECT_EQ(bolaTTLFrom("90"), 90s);
    EXPECT_EQ(bolaTTLFrom("-1"), 3600s);
}

// Base64url of a JSON payload, without padding.
std::string Token(std::string_view payload, bool std = false) {
    static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* alphabet = std ? kStd : kURL;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : payload) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
    if (std)
        while (out.size() % 4) out += '=';
    return "eyJhbGciOiJIUzI1NiJ9." + out + ".sig";
}

TEST(ExtractTenant, ClaimOrderAndShapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bearer " + Token(R"({"tid":"t2","tenant_id":"t1"})"), "t1"},
        {"Bearer " + Token(R"({"aud":["x"],"org":"o9"})"), "o9"},
        {"bearer " + Token(R"({"tenant_id":7,"orgId":"o1"})"), "o1"},
        {"BEARER   " + Token(R"({"workspace":"w"})") + "  ", "w"},
        {"Bearer " + Token(R"({"tenant_id":"a","tenant_id":"b"})"), "b"},
        {"Bearer " + Token(R"({"Tenant_ID":"x"})"), ""},
        {"Bearer " + Token(R"({"tenant_id":""})"), ""},
        {"Bearer " + Token(R"({"tenant_id":"p"})", /*std=*/true), "p"},
        {"Bearer " + Token("not json"), ""},
        {"Bearer " + Token("null"), ""},
        {"Bearer a.b", ""},
        {"Bearer a.b.c.d", ""},
        {"Bearer a.@@@.c", ""},
        {"Basic dXNlcjpwYXNz", ""},
        {"Bearer ", ""},
        {"", ""},
    };
    for (const auto& [header, want] : cases) EXPECT_EQ(extractTenantFromJWT(header), want) << header;
}

TEST(ExtractObjectID, FirstMatchFromTheLeft) {
    const std::pair<const char*, const char*> cases[] = {
        {"/v1/orgs/o1/users/u2", "o1"},
        {"/v1/users/me", "me"},
        {"/v1/projects/p-1_x/runs", "p-1_x"},
        {"/v1/projects/_x", ""},
        {"/v1/Projects/p1", ""},
        {"/v1/nothing/here", ""},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(extractObjectIDFromURL(path), want) << path;
    const std::string long_id(200, 'a');
    EXPECT_EQ(extractObjectIDFromURL("/items/" + long_id), std::string(128, 'a'));
}

TEST(InspectBOLA, NeedsATenantAndAnObject) {
    BOLACache cache(10, 1h);
    const auto run = [&](std::string target, std::string auth) {
        testing::TestRequest t{.target = std::move(target)};
        if (!auth.empty()) t.Header("Authorization", std::move(auth));
        return inspectBOLA(cache, t.Build().request);
    };
    const std::string a = "Bearer " + Token(R"({"tenant_id":"A"})");
    const std::string b = "Bearer " + Token(R"({"tenant_id":"B"})");
    EXPECT_FALSE(run("/v1/projects/p1", a).Matched);
    EXPECT_FALSE(run("/v1/projects/p1", "").Matched);
    EXPECT_FALSE(run("/v1/other/p1", b).Matched);
    const MatchResult r = run("/v1/projects/p1", b);
    EXPECT_TRUE(r.Matched);
    EXPECT_EQ(r.rule.ID, "brivel.auth.bola_cross_tenant");
    // The decoded path is used: %70 is "p".
    EXPECT_TRUE(run("/v1/projects/%701", b).Matched);
}

}  // namespace
}  // namespace brivel::waf
