#pragma once
// IP addresses, networks and host:port texts with the semantics of Go's net/netip and net
// packages: the same accepted spellings, the same canonical text (RFC 5952 for IPv6) and the same
// error messages, so that addresses read from configuration, sockets and forwarding headers are
// classified and printed identically everywhere.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform::net {

// An IPv4 or IPv6 address; an IPv6 address may carry a zone ("fe80::1%eth0"). The default value
// is the invalid address. An IPv4-mapped IPv6 address (::ffff:1.2.3.4) is IPv6 until Unmap().
class Addr {
public:
    Addr() = default;

    static Addr From4(std::array<uint8_t, 4> bytes);
    static Addr From16(std::array<uint8_t, 16> bytes);  // always IPv6, even for ::ffff:a.b.c.d

    bool IsValid() const { return family_ != Family::kInvalid; }
    bool Is4() const { return family_ == Family::kV4; }
    bool Is6() const { return family_ == Family::kV6; }
    bool Is4In6() const;
    int BitLen() const;  // 0, 32 or 128

    Addr Unmap() const;  // ::ffff:1.2.3.4 -> 1.2.3.4; anything else unchanged
    const std::string& Zone() const { return zone_; }
    Addr WithZone(std::string zone) const;  // ignored for IPv4; empty removes the zone

    // Classification looks through an IPv4-mapped address to the IPv4 address inside.
    bool IsLoopback() const;          // 127.0.0.0/8, ::1
    bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
    bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
    bool IsMulticast() const;         // 224/4, ff00::/8
    bool IsUnspecified() const;       // exactly 0.0.0.0 or :: (no unmapping, no zone)
    bool IsGlobalUnicast() const;

    // Dotted decimal for IPv4, RFC 5952 for IPv6, "::ffff:1.2.3.4" for IPv4-mapped, then
    // "%zone"; "invalid IP" for the invalid address.
    std::string String() const;

    std::array<uint8_t, 16> As16() const;  // IPv4 as its IPv4-mapped form
    std::array<uint8_t, 4> As4() const;    // only meaningful when Is4() or Is4In6()

    friend bool operator==(const Addr&, const Addr&) = default;
    // Order: invalid < IPv4 < IPv6, then by address bytes, then by zone.
    friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

private:
    enum class Family : uint8_t { kInvalid, kV4, kV6 };
    Family family_ = Family::kInvalid;
    std::array<uint8_t, 16> bytes_{};  // IPv4 is kept in its IPv4-mapped form
    std::string zone_;
};

// Parses an IPv4 or IPv6 address, zone allowed; errors read like
// `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view text);

// Like ParseAddr but refuses zones and reports no reason.
std::optional<Addr> ParseIP(std::string_view text);

// A network in CIDR notation, kept with its address masked to the prefix length.
class Prefix {
public:
    Prefix() = default;
    Prefix(Addr masked, int bits) : addr_(std::move(masked)), bits_(bits) {}

    const Addr& addr() const { return addr_; }
    int bits() const { return bits_; }

    // Matches the way an IP network matches an address: IPv4 and IPv4-mapped candidates are
    // compared as IPv4 against an IPv4 network (or an IPv4-mapped IPv6 network of /96 or
    // longer); other IPv6 candidates only against an IPv6 network. The candidate's zone is
    // ignored.
    bool Contains(const Addr& candidate) const;

    // "10.0.0.0/8", "fd00::/8"; an IPv4-mapped network prints as its IPv4 network.
    std::string String() const;

    friend bool operator==(const Prefix&, const Prefix&) = default;

private:
    Addr addr_;
    int bits_ = -1;
};

// Parses "address/bits" (no zone; bits are decimal digits, up to 32 for IPv4 and 128 for IPv6)
// and masks the address; any failure is "invalid CIDR address: <text>".
Result<Prefix> ParseCIDR(std::string_view text);

// Splits "host:port", "[host]:port" or "[host%zone]:port"; the errors are Go's, e.g.
// "address example.com: missing port in address" and "address ::1:80: too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace platform::net
