// The per-host predicates and the global allowlist, case by case.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/netaddr.h"
#include "vhost_test_support.h"
#include "waf/hosts/ip_allowlist.h"
#include "waf/hosts/vhost.h"

namespace brivel::waf {
namespace {

using List = std::vector<std::string>;

// Feeds tables of settings and requests to the per-host checks and to the global allowlist, with
// the expected answer beside each row. For the per-host checks a config is built for each row and
// only the lists under test are set, so no other setting can decide the result. An empty allowlist
// there restricts nothing, whereas the global list without networks lets nobody in. The checks
// also differ in how they treat spaces and letter case, and many rows are there to pin down those
// differences.
TEST(VHostConfigTest, MethodAllowed) {
    struct Case {
        List allowed;
        std::string method;
        bool want;
    };
    const Case cases[] = {
        {{}, "DELETE", true},
        {{" get "}, "GET", true},
        {{"GET"}, " get ", true},
        {{"GET", "POST"}, "PUT", false},
        {{"GET"}, "GETX", false},
        {{"GET"}, "", false},
    };
    for (const auto& c : cases) {
        VHostConfig cfg;
        cfg.AllowedMethods = c.allowed;
        EXPECT_EQ(cfg.methodAllowed(c.method), c.want) << "method " << c.method;
    }
}

// An entry that ends in a slash matches as a prefix, while another entry must equal the media type
// left after parameters and outer spaces are removed. So application/ admits application/json, but
// application does not.
TEST(VHostConfigTest, ContentTypeAllowed) {
    struct Case {
        List allowed;
        int64_t contentLength;
        std::optional<std::string> contentType;
        bool want;
    };
    // Whether there is a body is settled before the type: length 0 passes even text/plain, while
    // -1 with a type is checked as a body. The last row differs from the empty list, because a
    // list holding only a blank entry is still a list and matches nothing.
    const Case cases[] = {
        {{}, 10, "text/xml", true},
        {{"application/"}, 10, "application/json; charset=utf-8", true},
        {{"Application/JSON "}, 10, " application/json ;charset=UTF-8", true},
        {{"application/json"}, 10, "APPLICATION/Json", true},
        {{"application/json"}, 10, "text/plain", false},
        {{"application/json"}, 10, "application/jsonx", false},
        {{"application"}, 10, "application/json", false},
        {{"text/"}, 10, "text", false},
        {{"application/json"}, 0, "text/plain", true},          // declared empty body
        {{"application/json"}, -1, std::nullopt, true},         // undeclared length, no type
        {{"application/json"}, -1, "text/plain", false},        // undeclared length is a body
        {{"application/json"}, 10, "; charset=utf-8", true},    // no media type
        {{"application/json"}, 10, "", true},
        {{" ", "", "text/"}, 10, "text/html", true},            // blank entries are skipped
        {{" "}, 10, "text/html", false},
    };
    for (const auto& c : cases) {
        VHostConfig cfg;
        cfg.AllowedContentTypes = c.allowed;
        platform::http::Request r;
        r.method = "POST";
        r.content_length = c.contentLength;
        // An absent header and an empty one are separate cases, so the header is set only when the
        // row gives a value.
        if (c.contentType) r.header.Set("Content-Type", *c.contentType);
        EXPECT_EQ(cfg.contentTypeAllowed(r), c.want)
            << "type " << c.contentType.value_or("<none>") << " length " << c.contentLength;
    }
}

TEST(VHostConfigTest, CountryAllowed) {
    testing::FakeCountryResolver resolver({{"198.51.100.1", "cn"}, {"203.0.113.9", "DE"}});
    const std::string cn = "198.51.100.1", de = "203.0.113.9", unknown = "192.0.2.1";
    struct Case {
        List allow;
        List deny;
        std::string ip;
        bool want;
    };
    // An address missing from the table resolves to an empty string. That passes a denylist naming
    // CN but fails an allowlist naming DE.
    const Case cases[] = {
        {{}, {}, unknown, true},
        {{}, {"cn"}, cn, false},
        {{}, {"CN"}, de, true},
        {{}, {" CN"}, cn, true},  // entries are not trimmed
        {{}, {""}, unknown, false},  // an empty denylist entry refuses the unresolvable
        {{}, {"CN"}, unknown, true},
        {{"DE"}, {}, unknown, false},
        {{"de"}, {}, de, true},
        {{"DE"}, {}, cn, false},
        {{"DE", "CN"}, {"de"}, de, false},  // the denylist wins
    };
    for (const auto& c : cases) {
        VHostConfig cfg;
        cfg.CountryAllowlist = c.allow;
        cfg.CountryDenylist = c.deny;
        EXPECT_EQ(cfg.countryAllowed(c.ip, &resolver), c.want) << "ip " << c.ip;
    }
    VHostConfig denyAll;
    denyAll.CountryDenylist = {"CN"};
    EXPECT_TRUE(denyAll.countryAllowed(cn, nullptr)) << "without a resolver nothing is refused";
}

TEST(VHostConfigTest, RuleSuppressedMatchesExactly) {
    VHostConfig cfg;
    // The empty entry is here so that the check on an empty ID below cannot succeed merely for
    // want of a match.
    cfg.SuppressedRules = {"brivel.sqli.union", "BRIVEL.XSS.SCRIPT", ""};
    EXPECT_TRUE(cfg.ruleSuppressed("brivel.sqli.union"));
    EXPECT_TRUE(cfg.ruleSuppressed("BRIVEL.XSS.SCRIPT"));
    EXPECT_FALSE(cfg.ruleSuppressed("brivel.xss.script"));
    EXPECT_FALSE(cfg.ruleSuppressed(" brivel.sqli.union"));
    EXPECT_FALSE(cfg.ruleSuppressed("brivel.sqli"));
    EXPECT_FALSE(cfg.ruleSuppressed("")) << "a rule without an ID is never suppressed";
    EXPECT_FALSE(VHostConfig{}.ruleSuppressed("brivel.sqli.union"));
}

TEST(VHostConfigTest, IPAllowed) {
    struct Case {
        List allowlist;
        std::string ip;
        bool want;
    };
    const Case cases[] = {
        {{}, "not-an-address", true},
        {{"10.0.0.0/8"}, "10.1.2.3", true},
        {{"10.0.0.0/8"}, "11.0.0.1", false},
        {{"10.0.0.5"}, "10.0.0.5", false},  // a bare address is no CIDR block
        {{"10.0.0.5/32"}, "10.0.0.5", true},
        {{"10.0.0.0/8"}, "not-an-address", false},
        {{" 10.0.0.0/8 "}, "10.1.2.3", true},  // entries are trimmed
        {{"10.0.0.0/8"}, " 10.1.2.3", false},  // the source is not
        {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},
        {{"::ffff:10.0.0.0/104"}, "10.1.2.3", true},
        {{"2001:db8::/32"}, "2001:db8::1", true},
        {{"2001:db8::/32"}, "10.1.2.3", false},
        {{"fe80::/10"}, "fe80::1%eth0", false},  // zoned sources are refused
        {{"bogus", "", "192.168.0.0/16"}, "192.168.4.4", true},
    };
    for (const auto& c : cases) {
        VHostConfig cfg;
        cfg.IPAllowlist = c.allowlist;
        EXPECT_EQ(cfg.ipAllowed(c.ip), c.want) << "ip " << c.ip << " list " << (c.allowlist.empty() ? "" : c.allowlist[0]);
    }
}

std::vector<platform::net::Prefix> Networks(const List& cidrs) {
    std::vector<platform::net::Prefix> out;
    // A malformed block makes value() throw, which fails the test instead of silently testing a
    // shorter list.
    for (const auto& cidr : cidrs) out.push_back(platform::net::ParseCIDR(cidr).value());
    return out;
}

TEST(IPAllowlistTest, AllowsAddressesInsideItsNetworks) {
    IPAllowlist list(Networks({"10.0.0.0/8", "2001:db8::/32"}));
    EXPECT_EQ(list.Size(), 2u);
    struct Case {
        std::string ip;
        bool want;
    };
    // The address must stand alone: a leading space, a port or a zone is refused even when the
    // address inside it belongs to a listed network.
    const Case cases[] = {
        {"10.1.2.3", true},        {"::ffff:10.1.2.3", true}, {"2001:db8::7", true},
        {"11.0.0.1", false},       {" 10.1.2.3", false},      {"10.1.2.3:80", false},
        {"2001:db8::7%eth0", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(list.Allow(c.ip), c.want) << "ip " << c.ip;
}

TEST(IPAllowlistTest, EmptyAllowsNobodyAndReplaceSwapsTheNetworks) {
    IPAllowlist list;
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_FALSE(list.Allow("10.1.2.3"));
    list.Replace(Networks({"192.0.2.0/24"}));
    EXPECT_TRUE(list.Allow("192.0.2.200"));
    EXPECT_FALSE(list.Allow("10.1.2.3"));
    EXPECT_EQ(list.Size(), 1u);
}

}  // namespace
}  // namespace brivel::waf
