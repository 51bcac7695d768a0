/*
 * Parses the mesh address ranges and compiles the PIN and e-mail patterns, each once, and offers
 * checks built on them. The accessors keep the results in function-local statics, and the flag at
 * the end calls all four during static initialisation. The Parse functions return errors, while
 * MustParse and MustCompile turn a failure into a message on stderr and an abort.
 */
#include "types/types.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "platform/strconv.h"
#include "platform/text.h"

namespace brivel::types {
namespace {

[[noreturn]] void Abort(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

platform::net::Prefix MustParse(platform::Result<platform::net::Prefix> prefix) {
    if (!prefix) Abort(prefix.error().message());
    return *prefix;
}

// RE2 does not throw on a bad pattern but records the error, so ok() has to be asked. The returned
// reference is the caller's static object.
const re2::RE2& MustCompile(const re2::RE2& re) {
    if (!re.ok()) Abort("invalid pattern " + re.pattern() + ": " + re.error());
    return re;
}

}  // namespace

platform::Result<platform::net::Prefix> ParseMeshSubnet(std::string_view cidr) {
    auto prefix = platform::net::ParseCIDR(cidr);
    if (!prefix) {
        return platform::Fail("invalid MeshSubnetCIDR constant " + platform::strconv::Quote(cidr) + ": " +
                              prefix.error().message());
    }
    return prefix;
}

platform::Result<platform::net::Prefix> ParseMeshIPv6Subnet(std::string_view cidr) {
    auto prefix = platform::net::ParseCIDR(cidr);
    if (!prefix) {
        return platform::Fail("invalid MeshIPv6SubnetCIDR constant " + platform::strconv::Quote(cidr) + ": " +
                              prefix.error().message());
    }
    if (!prefix->addr().Is6() || prefix->addr().Is4In6()) {
        return platform::Fail("MeshIPv6SubnetCIDR constant " + platform::strconv::Quote(cidr) +
                              " parsed to invalid IPv6 subnet");
    }
    return prefix;
}

const platform::net::Prefix& MeshSubnet() {
    static const platform::net::Prefix subnet = MustParse(ParseMeshSubnet(MeshSubnetCIDR));
    return subnet;
}

const platform::net::Prefix& MeshIPv6Subnet() {
    static const platform::net::Prefix subnet = MustParse(ParseMeshIPv6Subnet(MeshIPv6SubnetCIDR));
    return subnet;
}

const re2::RE2& PinSecretPattern() {
    static const re2::RE2 re(kPinSecretPattern);
    return MustCompile(re);
}

const re2::RE2& EmailRegex() {
    static const re2::RE2 re(kEmailPattern);
    return MustCompile(re);
}

// "1234" passes; "123" is too short, and "1234 " fails because of the trailing space.
bool IsPinSecret(std::string_view s) { return re2::RE2::FullMatch(s, PinSecretPattern()); }

bool IsEmail(std::string_view s) { return re2::RE2::FullMatch(s, EmailRegex()); }

// Its own results map to themselves, so normalizing a value twice is harmless.
std::string NormalizeNodeKind(std::string_view kind) {
    std::string k = platform::text::AsciiLower(platform::text::TrimSpace(kind));
    if (k == "core") return "core";
    if (k == "system" || k == "platform") return "platform";
    return "peer";
}

namespace {
// The address plan and patterns are checked while the program starts, before main runs, so a
// broken constant stops every service immediately.
[[maybe_unused]] const bool kAddressPlanChecked =
    (MeshSubnet(), MeshIPv6Subnet(), PinSecretPattern(), EmailRegex(), true);
}  // namespace

}  // namespace brivel::types
