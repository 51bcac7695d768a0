#pragma once
// Product-wide definitions of the mesh address plan, two input patterns and node kinds.
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/netaddr.h"

namespace re2 {
class RE2;
}

namespace brivel::types {

// The mesh's IPv4 range (shared address space) and IPv6 unique-local range.
inline constexpr std::string_view MeshSubnetCIDR = "100.64.0.0/10";
inline constexpr std::string_view MeshIPv6SubnetCIDR = "fd62:7269:7665::/48";

// The parsed ranges. The process aborts at start-up if the constants above do not parse.
const platform::net::Prefix& MeshSubnet();
const platform::net::Prefix& MeshIPv6Subnet();

// The start-up checks of the address plan, with their messages; exposed for tests.
platform::Result<platform::net::Prefix> ParseMeshSubnet(std::string_view cidr);
platform::Result<platform::net::Prefix> ParseMeshIPv6Subnet(std::string_view cidr);

// A PIN: 4 to 12 decimal digits. An e-mail address of the plain kind. Both match whole texts.
inline constexpr std::string_view kPinSecretPattern = R"(^\d{4,12}$)";
inline constexpr std::string_view kEmailPattern = R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)";
const re2::RE2& PinSecretPattern();
const re2::RE2& EmailRegex();
bool IsPinSecret(std::string_view s);
bool IsEmail(std::string_view s);

// Trimmed and lower-cased: "core" stays "core", "system" and "platform" become "platform",
// anything else (empty included) becomes "peer".
std::string NormalizeNodeKind(std::string_view kind);

}  // namespace brivel::types
