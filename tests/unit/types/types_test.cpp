#include "types/types.h"

#include <gtest/gtest.h>

namespace brivel::types {
namespace {

TEST(MeshSubnets, AreParsedFromTheConstants) {
    EXPECT_EQ(MeshSubnet().String(), "100.64.0.0/10");
    EXPECT_EQ(MeshIPv6Subnet().String(), "fd62:7269:7665::/48");
    EXPECT_TRUE(MeshSubnet().Contains(*platform::net::ParseIP("100.64.0.1")));
    EXPECT_TRUE(MeshSubnet().Contains(*platform::net::ParseIP("100.127.255.254")));
    EXPECT_FALSE(MeshSubnet().Contains(*platform::net::ParseIP("100.128.0.1")));
    EXPECT_TRUE(MeshIPv6Subnet().Contains(*platform::net::ParseIP("fd62:7269:7665:12::1")));
    EXPECT_FALSE(MeshIPv6Subnet().Contains(*platform::net::ParseIP("fd62:7269:7666::1")));
}

TEST(MeshSubnets, StartUpChecksReportBadConstants) {
    EXPECT_EQ(ParseMeshSubnet("bad").error().message(),
              R"(invalid MeshSubnetCIDR constant "bad": invalid CIDR address: bad)");
    EXPECT_EQ(ParseMeshIPv6Subnet("fd62::/129").error().message(),
              R"(invalid MeshIPv6SubnetCIDR constant "fd62::/129": invalid CIDR address: fd62::/129)");
    for (std::string_view notV6 : {"10.0.0.0/8", "::ffff:10.0.0.0/104"}) {
        EXPECT_EQ(ParseMeshIPv6Subnet(notV6).error().message(),
                  "MeshIPv6SubnetCIDR constant \"" + std::string(notV6) + "\" parsed to invalid IPv6 subnet");
    }
}

TEST(Patterns, MatchWholeTexts) {
    const std::pair<std::string_view, bool> pins[] = {
        {"1234", true}, {"123456789012", true}, {"123", false}, {"1234567890123", false},
        {"12a4", false}, {"1234\n", false}, {" 1234", false}, {"\u0661\u0662\u0663\u0664", false},
    };
    for (const auto& [pin, want] : pins) EXPECT_EQ(IsPinSecret(pin), want) << pin;
    const std::pair<std::string_view, bool> emails[] = {
        {"a.b+c@ex-ample.co", true}, {"ops_team%x@mail.example.org", true}, {"a@b.c", false},
        {"a@b", false}, {"a b@c.de", false}, {"@c.de", false}, {"a@c.de\n", false}, {"a@c.d3", false},
    };
    for (const auto& [email, want] : emails) EXPECT_EQ(IsEmail(email), want) << email;
}

TEST(NormalizeNodeKind, MapsToKnownKinds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" PLATFORM ", "platform"}, {"System", "platform"}, {"platform", "platform"}, {"Core", "core"},
        {"\tcore\n", "core"},       {"relay", "peer"},       {"", "peer"},           {"peer", "peer"},
        {"plat form", "peer"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeNodeKind(in), want) << in;
}

}  // namespace
}  // namespace brivel::types
