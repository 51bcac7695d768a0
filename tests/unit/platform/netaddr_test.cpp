/*
 * Checks address, network and host:port parsing by feeding literal text through the parsers and
 * comparing the printed form, the predicates or the exact error message. Each test walks a table
 * in which a row holds an input and its expected outcome, so a new case is usually one new row.
 * The helper that turns text into an address feeds the tests of families, classification and
 * containment, so a parser regression can show up there too. No state is shared between tests.
 */
#include "platform/netaddr.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

// Parses text that a test expects to be valid. The failed expectation is non-fatal, because
// gtest's ASSERT macros cannot be used in a function that returns a value; the caller then goes on
// with a default, invalid address, so one bad parse may be followed by further failures.
Addr Must(std::string_view s) {
    auto a = ParseAddr(s);
    EXPECT_TRUE(a) << s << ": " << (a ? "" : a.error().message());
    return a.value_or(Addr());
}

TEST(ParseAddr, CanonicalText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"::", "::"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equal runs is compressed
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longest run wins
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},         // a single zero group stays
        {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
        {"1::", "1::"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::ffff:0102:0304", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::102:304"},
        {"0001:0002::000a", "1:2::a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Must(in).String(), want) << in;
    EXPECT_EQ(Addr().String(), "invalid IP");
}

// Messages are compared in full, so wording and quoting are part of the contract. The text after
// "at" is the input left when parsing stopped: in 1::2::3 the first colon of the second pair is
// already consumed, leaving ":3", while for 12345:: the whole field is still there.
TEST(ParseAddr, ErrorsReadLikeGo) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"(ParseAddr(""): unable to parse IP)"},
        {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
        {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
        {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
        {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
        {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
        {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
        {"1.2.3.4.", R"(ParseAddr("1.2.3.4."): IPv4 field must have at least one digit (at "."))"},
        {"1.2.3.a", R"(ParseAddr("1.2.3.a"): unexpected character (at "a"))"},
        {"1.2.3.4:80", R"(ParseAddr("1.2.3.4:80"): unexpected character (at ":80"))"},
        {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
        {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
        {"1:2", R"(ParseAddr("1:2"): address string too short)"},
        {":::", R"(ParseAddr(":::"): each colon-separated field must have at least one digit (at ":"))"},
        {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
        {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
        {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
        {"::1:", R"(ParseAddr("::1:"): colon must be followed by more characters (at ":"))"},
        {"1:2:3:4:5:6:7::8", R"(ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
        {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
        {"1:2:3:4:5:6:7:1.2.3.4",
         R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
        {"[::1]", R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
        {"::g", R"(ParseAddr("::g"): each colon-separated field must have at least one digit (at "g"))"},
    };
    for (const auto& [in, want] : cases) {
        auto got = ParseAddr(in);
        // Fatal, so that error() is not read from a result that holds an address.
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().message(), want);
    }
}

// An IPv4-mapped address counts as IPv6 until it is unmapped, and equality and ordering respect
// that difference.
TEST(Addr, FamiliesAndMapping) {
    Addr mapped = Must("::ffff:10.1.2.3");
    EXPECT_TRUE(mapped.Is6());
    EXPECT_TRUE(mapped.Is4In6());
    EXPECT_FALSE(mapped.Is4());
    Addr plain = mapped.Unmap();
    EXPECT_TRUE(plain.Is4());
    EXPECT_EQ(plain, Must("10.1.2.3"));
    EXPECT_EQ(plain.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
    // Both sides widen to the same 16 bytes, yet the next line requires the addresses to differ:
    // the family is part of an address's identity, so code comparing across forms has to unmap
    // first.
    EXPECT_EQ(Must("1.2.3.4").As16(), Must("::ffff:1.2.3.4").As16());
    EXPECT_NE(Must("1.2.3.4"), Must("::ffff:1.2.3.4"));
    // Unmapping an address that is not mapped leaves it unchanged.
    EXPECT_EQ(Must("::1").Unmap(), Must("::1"));
    // Sixteen bytes carry no record of having come from an IPv4 address, so the round trip yields
    // the mapped form and not 1.2.3.4.
    EXPECT_EQ(Addr::From16(Must("1.2.3.4").As16()).String(), "::ffff:1.2.3.4");
    EXPECT_EQ(Must("fe80::1%eth0").Zone(), "eth0");
    EXPECT_NE(Must("fe80::1%eth0"), Must("fe80::1"));
    // Family is ordered before value: the highest IPv4 address still sorts below the lowest IPv6
    // one, and the invalid address sorts below both.
    EXPECT_LT(Must("255.255.255.255"), Must("::"));
    EXPECT_LT(Must("1.2.3.4"), Must("1.2.3.5"));
    EXPECT_LT(Addr(), Must("0.0.0.0"));
}

TEST(Addr, Classification) {
    struct Case {
        std::string_view addr;
        bool loopback, priv, linkLocal, multicast, unspecified, global;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, false, false, false, false},
        {"127.8.9.10", true, false, false, false, false, false},
        {"::1", true, false, false, false, false, false},
        {"::ffff:127.0.0.1", true, false, false, false, false, false},
        {"10.1.1.1", false, true, false, false, false, true},
        {"172.16.0.1", false, true, false, false, false, true},
        {"172.31.255.255", false, true, false, false, false, true},
        {"172.32.0.1", false, false, false, false, false, true},
        {"192.168.1.1", false, true, false, false, false, true},
        {"::ffff:192.168.1.1", false, true, false, false, false, true},
        {"fc00::1", false, true, false, false, false, true},
        {"fd62:7269:7665::1", false, true, false, false, false, true},
        {"fe00::1", false, false, false, false, false, true},
        {"169.254.1.1", false, false, true, false, false, false},
        {"fe80::1", false, false, true, false, false, false},
        {"febf::1", false, false, true, false, false, false},
        {"fec0::1", false, false, false, false, false, true},
        {"224.0.0.1", false, false, false, true, false, false},
        {"ff02::1", false, false, false, true, false, false},
        {"0.0.0.0", false, false, false, false, true, false},
        {"::", false, false, false, false, true, false},
        {"::ffff:0.0.0.0", false, false, false, false, false, false},
        {"255.255.255.255", false, false, false, false, false, false},
        {"8.8.8.8", false, false, false, false, false, true},
        {"2001:db8::1", false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        Addr a = Must(c.addr);
        EXPECT_EQ(a.IsLoopback(), c.loopback) << c.addr;
        EXPECT_EQ(a.IsPrivate(), c.priv) << c.addr;
        EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.addr;
        EXPECT_EQ(a.IsMulticast(), c.multicast) << c.addr;
        EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.addr;
        EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.addr;
    }
    // The zero value must not pass for a usable address in these four checks.
    Addr invalid;
    EXPECT_FALSE(invalid.IsLoopback() || invalid.IsPrivate() || invalid.IsGlobalUnicast() || invalid.IsUnspecified());
}

// Stricter than ParseAddr, which accepts the zoned address refused here. Octets with a leading
// zero and surrounding blanks are refused as well; nothing is trimmed.
TEST(ParseIP, RefusesZones) {
    EXPECT_TRUE(ParseIP("::ffff:1.2.3.4"));
    EXPECT_TRUE(ParseIP("fe80::1"));
    EXPECT_FALSE(ParseIP("fe80::1%eth0"));
    EXPECT_FALSE(ParseIP("1.2.3.04"));
    EXPECT_FALSE(ParseIP(" 1.2.3.4"));
}

TEST(ParseCIDR, MasksTheNetwork) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"100.64.0.0/10", "100.64.0.0/10"},
        {"1.2.3.4/32", "1.2.3.4/32"},
        {"1.2.3.4/024", "1.2.3.0/24"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"fd62:7269:7665:1::/48", "fd62:7269:7665::/48"},
        {"::/0", "::/0"},
        {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
    };
    for (const auto& [in, want] : cases) {
        auto got = ParseCIDR(in);
        ASSERT_TRUE(got) << in << ": " << got.error().message();
        EXPECT_EQ(got->String(), want) << in;
    }
    auto v4 = ParseCIDR("10.1.2.3/8");
    EXPECT_TRUE(v4->addr().Is4());
    EXPECT_EQ(v4->bits(), 8);
    // Covers a missing slash, address or length, lengths one past the maximum for each family,
    // signs, trailing characters and a zone.
    for (std::string_view bad : {"1.2.3.4", "1.2.3.4/", "1.2.3.4/33", "1.2.3.4/+8", "1.2.3.4/-1", "1.2.3.4/8x",
                                 "::1/129", "fe80::1%eth0/64", "1.2.3/8", "/8", ""}) {
        auto got = ParseCIDR(bad);
        ASSERT_FALSE(got) << bad;
        // One message serves every cause and repeats the input unquoted, so an empty input leaves
        // the text ending in a space.
        EXPECT_EQ(got.error().message(), "invalid CIDR address: " + std::string(bad));
    }
}

TEST(Prefix, ContainsMatchesIPv4AcrossMappedForms) {
    struct Case {
        std::string_view network, addr;
        bool want;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // a mapped address is compared as IPv4
        {"10.0.0.0/8", "::a01:101", false},
        {"0.0.0.0/0", "::ffff:1.2.3.4", true},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "::1", true},
        {"::/0", "1.2.3.4", false},
        {"::/0", "::ffff:1.2.3.4", false},
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"fd62:7269:7665::/48", "fd62:7269:7665:ffff::1", true},
        {"fd62:7269:7665::/48", "fd62:7269:7666::1", false},
        {"fe80::/10", "fe80::1%eth0", true},
        {"1.2.3.4/32", "1.2.3.4", true},
        {"1.2.3.4/32", "1.2.3.5", false},
        {"100.64.0.0/10", "100.127.255.255", true},
        {"100.64.0.0/10", "100.128.0.0", false},
    };
    for (const auto& c : cases) {
        auto net = ParseCIDR(c.network);
        ASSERT_TRUE(net);
        EXPECT_EQ(net->Contains(Must(c.addr)), c.want) << c.network << " " << c.addr;
    }
    // Even the network of all IPv4 addresses excludes the invalid address.
    EXPECT_FALSE(ParseCIDR("0.0.0.0/0")->Contains(Addr()));
}

TEST(SplitHostPort, SplitsAndReportsGoErrors) {
    // An empty error marks a row that must succeed; in failing rows host and port are left empty
    // and are not compared.
    struct Case {
        std::string_view in, host, port, error;
    };
    // Brackets are stripped from the host while a zone stays in it, and an empty host or port is
    // accepted. Without brackets ::1:80 is refused, since the port cannot be told from the last
    // group. After a closing bracket a colon must follow at once, so [::1]x:80 counts as having no
    // port. Empty input drops the "address" prefix from its message.
    const Case cases[] = {
        {"host:80", "host", "80", ""},
        {"127.0.0.1:5000", "127.0.0.1", "5000", ""},
        {"[::1]:80", "::1", "80", ""},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
        {":80", "", "80", ""},
        {"host:", "host", "", ""},
        {"[::ffff:127.0.0.1]:4000", "::ffff:127.0.0.1", "4000", ""},
        {"host", "", "", "address host: missing port in address"},
        {"", "", "", "missing port in address"},
        {"::1:80", "", "", "address ::1:80: too many colons in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
        {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
        {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
        {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
        {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
    };
    for (const auto& c : cases) {
        auto got = SplitHostPort(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.in << ": " << got.error().message();
            EXPECT_EQ(got->first, c.host) << c.in;
            EXPECT_EQ(got->second, c.port) << c.in;
        } else {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// The inverse of the split: a colon in the host is what calls for brackets, zone included, and an
// empty host gives just ":80".
TEST(JoinHostPort, BracketsHostsWithColons) {
    EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
    EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
    EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
    EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

}  // namespace
}  // namespace platform::net
