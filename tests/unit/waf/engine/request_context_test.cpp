/*
 * Covers how a request is turned into the attributes rules compare with: decoded path, query and
 * URI, client address, country and network number. The resolver tests add the other source of such
 * facts, address databases, with two small fakes in their place. What is unknown comes out as an
 * empty string or an unset value, never as an error.
 */
#include "waf/engine/request_context.h"

#include <gtest/gtest.h>

#include "waf/engine/geoip.h"
#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

// Decoding goes past one layer: %253C becomes %3C and then <, and %2541 becomes %41 and then A.
// The encoded dot is decoded but the segment is not resolved away. The first User-Agent is used,
// and X-Forwarded-For supplies the source address instead of the peer.
TEST(RequestContext, DecodedAttributes) {
    testing::TestRequest t{.method = "PATCH", .target = "/a%253Cb/%2e?x=%2541&y", .remote = "10.0.0.9:1"};
    t.Header("User-Agent", "ua1").Header("User-Agent", "ua2").Header("X-Forwarded-For", "198.51.100.2");
    const OfflineRequest req = t.Build();
    const requestContext ctx = buildRequestContext(req.request, RequestFacts::Of(req.request), "body");
    EXPECT_EQ(ctx.Path, "/a<b/.");
    EXPECT_EQ(ctx.URI, "/a<b/.?x=A&y");
    EXPECT_EQ(ctx.Query, "x=A&y");
    EXPECT_EQ(ctx.Method, "PATCH");
    EXPECT_EQ(ctx.UserAgent, "ua1");
    EXPECT_EQ(ctx.SourceIP, "198.51.100.2");
    EXPECT_EQ(ctx.Body, "body");
    // The context refers to the request's own headers, so it must not outlive the request.
    EXPECT_EQ(ctx.Headers, &req.request.header);
}

// Escapes stay as sent and a bare question mark is kept, so /p and /p? remain different. An
// absolute URL without a path gives "/".
TEST(RequestContext, RequestURI) {
    const std::pair<const char*, const char*> cases[] = {
        {"/p", "/p"}, {"/p?", "/p?"}, {"/p?a=1", "/p?a=1"}, {"/p??", "/p??"}, {"http://h", "/"}, {"/a%20b", "/a%20b"},
    };
    for (const auto& [target, want] : cases) {
        const OfflineRequest req = testing::TestRequest{.target = target}.Build();
        EXPECT_EQ(requestURI(req.request), want) << target;
    }
}

// The X-Brivel-Country header goes first, but a blank one gives way to CF-IPCountry; the code is
// trimmed and put in capitals. A network number must be positive and all digits apart from a
// leading plus, so 0064500 is read as 64500 and AS64500 is refused.
TEST(RequestContext, CountryAndASNHeaders) {
    const auto build = [](std::vector<std::pair<std::string, std::string>> headers) {
        testing::TestRequest t;
        t.headers = std::move(headers);
        return t.Build();
    };
    EXPECT_EQ(extractCountry(build({{"X-Brivel-Country", " de "}, {"CF-IPCountry", "FR"}}).request), "DE");
    EXPECT_EQ(extractCountry(build({{"X-Brivel-Country", "  "}, {"CF-IPCountry", "fr"}}).request), "FR");
    EXPECT_EQ(extractCountry(build({}).request), "");
    EXPECT_EQ(extractASN(build({{"X-Brivel-ASN", " 0064500 "}}).request), "64500");
    EXPECT_EQ(extractASN(build({{"X-Brivel-ASN", "AS64500"}}).request), "");
    EXPECT_EQ(extractASN(build({{"X-Brivel-ASN", "0"}}).request), "");
    EXPECT_EQ(extractASN(build({{"X-Brivel-ASN", "-5"}}).request), "");
    EXPECT_EQ(extractASN(build({{"X-Brivel-ASN", "+7"}}).request), "7");
}

// The second address is found but has number 0 and no name, which must look the same to the caller
// as not being found.
struct FakeASN final : ASNDatabase {
    std::optional<ASNRecord> Lookup(const platform::net::Addr& addr) const override {
        if (addr.String() == "192.0.2.1") return ASNRecord{64500, "  Example Net "};
        if (addr.String() == "192.0.2.2") return ASNRecord{0, ""};
        return std::nullopt;
    }
};
// The first field is empty and the second is " se", so the expected SE can only come from the
// second, trimmed and in capitals.
struct FakeCountry final : CountryDatabase {
    std::optional<CountryRecord> Lookup(const platform::net::Addr& addr) const override {
        if (addr.String() == "192.0.2.1") return CountryRecord{"", " se"};
        return std::nullopt;
    }
};

// Without a resolver the lookup gives empty metadata, so callers need no check of their own. Text
// that is no address gives the same.
TEST(GeoIP, LookupWithAndWithoutResolver) {
    EXPECT_EQ(GetResolver(), nullptr);  // this service installs none
    const ReputationMetadata none = Lookup(nullptr, "192.0.2.1");
    EXPECT_FALSE(none.ASN || none.ISP || none.Country);

    const Resolver resolver(std::make_shared<FakeASN>(), std::make_shared<FakeCountry>());
    const ReputationMetadata m = resolver.Lookup(" 192.0.2.1 ");
    EXPECT_EQ(m.ASN, 64500u);
    EXPECT_EQ(m.ISP, "Example Net");
    EXPECT_EQ(m.Country, "SE");
    const ReputationMetadata zero = resolver.Lookup("192.0.2.2");
    EXPECT_FALSE(zero.ASN || zero.ISP || zero.Country);
    const ReputationMetadata bad = resolver.Lookup("not an address");
    EXPECT_FALSE(bad.ASN || bad.ISP || bad.Country);
}

}  // namespace
}  // namespace brivel::waf
