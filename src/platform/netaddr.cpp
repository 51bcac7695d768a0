#include "platform/netaddr.h"

#include <algorithm>
#include <cstring>

#include "platform/strconv.h"

namespace platform::net {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// in is the whole input even when a sub-parser fails; at is the unparsed rest from the failing
// point, left out when empty. "1.2.x.4" reports an unexpected character at "x.4".
Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
    std::string text = "ParseAddr(" + strconv::Quote(in) + "): " + std::string(msg);
    if (!at.empty()) text += " (at " + strconv::Quote(at) + ")";
    return Error(std::move(text));
}

// Dotted-quad fields of in[off, end) into out[0..3].
Status ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
    // Taking a range of in, not a cut-down string, lets ParseIPv6 reuse this for an embedded IPv4
    // tail while errors still quote the full address. On failure out may already hold the earlier
    // octets.
    std::string_view s = in.substr(off, end - off);
    int val = 0, pos = 0, digits = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            // A lone 0 is a valid octet, but a second digit after it is refused, so "01" and "00"
            // fail instead of being read as decimal or octal.
            if (digits == 1 && val == 0) return Fail(AddrError(in, "IPv4 field has octet with leading zero"));
            val = val * 10 + (c - '0');
            ++digits;
            // Checked after each digit, so val never gets beyond 2559 however long the digit run
            // is.
            if (val > 255) return Fail(AddrError(in, "IPv4 field has value >255"));
        } else if (c == '.') {
            // Catches an empty octet at the front, at the end or between two dots. Since a
            // trailing dot fails here, the final octet stored after the loop has at least one
            // digit.
            if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
                return Fail(AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
            }
            if (pos == 3) return Fail(AddrError(in, "IPv4 address too long"));
            out[pos++] = static_cast<uint8_t>(val);
            val = 0;
            digits = 0;
        } else {
            return Fail(AddrError(in, "unexpected character", s.substr(i)));
        }
    }
    // Each dot stores the octet before it, so four octets mean pos is 3 here and the last one is
    // still in val. Empty input also ends up here.
    if (pos < 3) return Fail(AddrError(in, "IPv4 address too short"));
    out[3] = static_cast<uint8_t>(val);
    return {};
}

Result<Addr> ParseIPv4(std::string_view s) {
    std::array<uint8_t, 4> fields{};
    if (auto st = ParseIPv4Fields(s, 0, s.size(), fields.data()); !st) return Fail(st.error());
    return Addr::From4(fields);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<Addr> ParseIPv6(std::string_view in) {
    std::string_view s = in;
    std::string zone;
    // The zone is cut off first, so everything after the first '%' is taken verbatim and never
    // read as address text. Because an empty zone is refused, a non-empty zone later also means
    // that a '%' was present.
    if (size_t pct = s.find('%'); pct != std::string_view::npos) {
        zone = std::string(s.substr(pct + 1));
        s = s.substr(0, pct);
        if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
    }

    std::array<uint8_t, 16> ip{};
    int ellipsis = -1;  // byte position of "::"
    // A leading "::" is handled apart because the loop expects each field to start with a digit.
    // "::" alone is the all-zero address.
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) return Addr::From16(ip).WithZone(zone);
    }

    int i = 0;
    // i is the next byte to write and moves by 2 per hex group. Groups after a "::" are first
    // packed directly behind those before it and are moved to the end once the total is known.
    while (i < 16) {
        size_t off = 0;
        uint32_t acc = 0;
        for (; off < s.size(); ++off) {
            int h = HexValue(s[off]);
            if (h < 0) break;
            acc = (acc << 4) + static_cast<uint32_t>(h);
            if (off > 3) {
                return Fail(AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
            }
            if (acc > 0xFFFF) return Fail(AddrError(in, "IPv6 field has value >=2^16", s));
        }
        // Also rejects a single leading colon and a third colon in a row, as both leave a field
        // with no digits.
        if (off == 0) return Fail(AddrError(in, "each colon-separated field must have at least one digit", s));

        if (off < s.size() && s[off] == '.') {  // a trailing embedded IPv4 address
            // Without "::" the dotted part must fill bytes 12 to 15, so exactly six groups come
            // before it. With "::" the position is still open and just the space is checked.
            if (ellipsis < 0 && i != 12) {
                return Fail(AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
            }
            if (i + 4 > 16) {
                return Fail(AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
            }
            // s has not been advanced past the digits just scanned, so its length gives the offset
            // in in where the dotted part starts. Those digits were read as hex and are now read
            // again as decimal. The zone and its '%' are left out of the range.
            size_t end = in.size();
            if (!zone.empty()) end -= zone.size() + 1;
            if (auto st = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i); !st) return Fail(st.error());
            s = {};
            i += 4;
            break;
        }

        ip[i] = static_cast<uint8_t>(acc >> 8);
        ip[i + 1] = static_cast<uint8_t>(acc);
        i += 2;

        s.remove_prefix(off);
        if (s.empty()) break;
        if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s));
        if (s.size() == 1) return Fail(AddrError(in, "colon must be followed by more characters", s));
        s.remove_prefix(1);
        // s still has a character here, because a lone trailing colon was refused above. An
        // address may end in "::", which is why an empty rest after it leaves the loop normally.
        if (s[0] == ':') {
            if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s));
            ellipsis = i;
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }

    // Non-empty when the loop stopped at 16 bytes with text left, as with a ninth group.
    if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s));

    if (i < 16) {
        if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
        // Opens the gap for "::". For "1::2", i is 4 and ellipsis is 2, so n is 12: bytes 2 and 3
        // move to 14 and 15, then bytes 2 to 13 are zeroed. Copying from the back keeps
        // overlapping bytes from being overwritten before they are read.
        int n = 16 - i;
        for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
        std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
    } else if (ellipsis >= 0) {
        return Fail(AddrError(in, "the :: must expand to at least one field of zeros"));
    }
    return Addr::From16(ip).WithZone(zone);
}

void AppendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

// Drops leading zeros, so 0x0db8 gives "db8", while the last digit is written regardless so that a
// zero group prints as "0".
void AppendHex16(std::string& out, unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
            out += kHex[d];
            started = true;
        }
    }
}

void AppendDotted(std::string& out, const uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        AppendDecimal(out, b[i]);
    }
}

// A network prefix's mask applied to 16 bytes; bits counts from the first byte.
std::array<uint8_t, 16> Masked(std::array<uint8_t, 16> bytes, int bits) {
    for (int i = 0; i < 16; ++i) {
        // keep is how many leading bits of byte i survive. With 12 bits, byte 0 keeps 8, byte 1
        // keeps 4 (0xFF00 >> 4 cut to a byte is 0xF0), and later bytes clamp to 0 and are cleared.
        int keep = std::clamp(bits - i * 8, 0, 8);
        bytes[i] &= static_cast<uint8_t>(0xFF00u >> keep);
    }
    return bytes;
}

// Whether a and b agree in their first `bits` bits.
bool SamePrefix(const uint8_t* a, const uint8_t* b, int bits) {
    int full = bits / 8;
    if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
    int rest = bits % 8;
    // Needed before the partial-byte compare: with a full-length prefix, full is one past the last
    // byte and must not be read.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
    return (a[full] & mask) == (b[full] & mask);
}

// Accepts digits alone, with no sign or space; leading zeros are allowed. The cap keeps value far
// from int overflow on long input. value is meaningful just when the result is true.
bool DecimalOnly(std::string_view s, int& value) {
    if (s.empty()) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 0xFFFFFF) return false;
    }
    return true;
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
    Addr a;
    a.family_ = Family::kV4;
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes_.begin());
    std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
    return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
    Addr a;
    a.family_ = Family::kV6;
    a.bytes_ = b;
    return a;
}

bool Addr::Is4In6() const {
    return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

int Addr::BitLen() const {
    switch (family_) {
        case Family::kV4: return 32;
        case Family::kV6: return 128;
        default: return 0;
    }
}

Addr Addr::Unmap() const {
    // The bytes stay as they are, since both families keep the IPv4 octets at 12 to 15; changing
    // the tag is enough. The zone goes because IPv4 addresses carry none.
    if (!Is4In6()) return *this;
    Addr a = *this;
    a.family_ = Family::kV4;
    a.zone_.clear();
    return a;
}

Addr Addr::WithZone(std::string zone) const {
    Addr a = *this;
    // On an IPv4 or invalid address the zone is silently dropped.
    if (Is6()) a.zone_ = std::move(zone);
    return a;
}

bool Addr::IsLoopback() const {
    Addr ip = Unmap();
    if (ip.Is4()) return ip.bytes_[12] == 127;
    if (ip.Is6()) {
        static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return ip.bytes_ == kLoopback;
    }
    return false;
}

bool Addr::IsPrivate() const {
    Addr ip = Unmap();
    const auto& b = ip.bytes_;
    if (ip.Is4()) return b[12] == 10 || (b[12] == 172 && (b[13] & 0xF0) == 16) || (b[12] == 192 && b[13] == 168);
    if (ip.Is6()) return (b[0] & 0xFE) == 0xFC;
    return false;
}

bool Addr::IsLinkLocalUnicast() const {
    Addr ip = Unmap();
    const auto& b = ip.bytes_;
    if (ip.Is4()) return b[12] == 169 && b[13] == 254;
    // fe80::/10: the top two bits of the second byte must be 10, so febf:: matches and fec0:: does
    // not.
    if (ip.Is6()) return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    return false;
}

bool Addr::IsMulticast() const {
    Addr ip = Unmap();
    const auto& b = ip.bytes_;
    if (ip.Is4()) return (b[12] & 0xF0) == 0xE0;
    if (ip.Is6()) return b[0] == 0xFF;
    return false;
}

bool Addr::IsUnspecified() const {
    return *this == From4({0, 0, 0, 0}) || *this == From16({});
}

bool Addr::IsGlobalUnicast() const {
    if (!IsValid()) return false;
    Addr ip = Unmap();
    if (ip.Is4() && (ip == From4({0, 0, 0, 0}) || ip == From4({255, 255, 255, 255}))) return false;
    return ip != From16({}) && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

std::string Addr::String() const {
    std::string out;
    switch (family_) {
        case Family::kInvalid:
            return "invalid IP";
        case Family::kV4:
            AppendDotted(out, bytes_.data() + 12);
            return out;
        case Family::kV6:
            break;
    }
    if (Is4In6()) {
        out = "::ffff:";
        AppendDotted(out, bytes_.data() + 12);
    } else {
        auto group = [&](int i) { return static_cast<unsigned>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]); };
        // RFC 5952: the first longest run of two or more zero groups becomes "::".
        int zeroStart = -1, zeroLen = 0;
        for (int i = 0; i < 8; ++i) {
            int j = i;
            while (j < 8 && group(j) == 0) ++j;
            // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1
            // prints as 2001:db8::1:0:0:1.
            if (j - i >= 2 && j - i > zeroLen) {
                zeroStart = i;
                zeroLen = j - i;
            }
        }
        for (int i = 0; i < 8; ++i) {
            if (i == zeroStart) {
                out += "::";
                // Together with the loop's own increment this lands on the first group after the
                // run.
                i += zeroLen - 1;
                continue;
            }
            // The "::" already supplies the separator for the group behind it. With no run the sum
            // is -1, which no index equals.
            if (i > 0 && i != zeroStart + zeroLen) out += ':';
            AppendHex16(out, group(i));
        }
    }
    if (!zone_.empty()) {
        out += '%';
        out += zone_;
    }
    return out;
}

std::array<uint8_t, 16> Addr::As16() const { return bytes_; }

std::array<uint8_t, 4> Addr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
    if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
    return a.zone_ <=> b.zone_;
}

Result<Addr> ParseAddr(std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '.': return ParseIPv4(s);
            case ':': return ParseIPv6(s);
            case '%': return Fail(AddrError(s, "missing IPv6 address"));
            default: break;
        }
    }
    return Fail(AddrError(s, "unable to parse IP"));
}

std::optional<Addr> ParseIP(std::string_view s) {
    auto addr = ParseAddr(s);
    if (!addr || !addr->Zone().empty()) return std::nullopt;
    return *addr;
}

bool Prefix::Contains(const Addr& candidate) const {
    if (!addr_.IsValid() || !candidate.IsValid()) return false;
    // An IPv4 network, or an IPv4-mapped IPv6 network, compares IPv4 addresses.
    const bool v4Network = addr_.Is4() || addr_.Is4In6();
    const bool v4Candidate = candidate.Is4() || candidate.Is4In6();
    // An IPv6 network such as ::/0 therefore does not contain IPv4 or mapped addresses.
    if (v4Network != v4Candidate) return false;
    const auto want = addr_.As16();
    const auto got = candidate.As16();
    if (v4Network) {
        int bits = addr_.Is4() ? bits_ : std::max(bits_ - 96, 0);
        return SamePrefix(want.data() + 12, got.data() + 12, bits);
    }
    return SamePrefix(want.data(), got.data(), bits_);
}

std::string Prefix::String() const {
    if (!addr_.IsValid()) return "<nil>";
    if (addr_.Is4In6()) return addr_.Unmap().String() + "/" + std::to_string(std::max(bits_ - 96, 0));
    return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParseCIDR(std::string_view s) {
    auto invalid = [&] { return Fail("invalid CIDR address: " + std::string(s)); };
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) return invalid();
    auto addr = ParseAddr(s.substr(0, slash));
    if (!addr || !addr->Zone().empty()) return invalid();
    int bits = 0;
    // The limit depends on the family, 32 or 128. A second slash lands in this text and fails the
    // digit check.
    if (!DecimalOnly(s.substr(slash + 1), bits) || bits > addr->BitLen()) return invalid();
    auto masked = Masked(addr->As16(), addr->Is4() ? bits + 96 : bits);
    if (addr->Is4()) return Prefix(Addr::From4({masked[12], masked[13], masked[14], masked[15]}), bits);
    return Prefix(Addr::From16(masked), bits);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
    auto addrErr = [&](std::string_view why) {
        std::string text(why);
        if (!hostport.empty()) text = "address " + std::string(hostport) + ": " + text;
        return Fail(std::move(text));
    };
    constexpr std::string_view kMissingPort = "missing port in address";
    constexpr std::string_view kTooManyColons = "too many colons in address";

    size_t i = hostport.rfind(':');
    // Empty input returns here, before hostport[0] is read.
    if (i == std::string_view::npos) return addrErr(kMissingPort);

    std::string_view host;
    size_t j = 0, k = 0;  // no '[' may appear from j on, no ']' from k on
    if (hostport[0] == '[') {
        size_t end = hostport.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == hostport.size()) return addrErr(kMissingPort);
        // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons,
        // "[::1]x:80" lacks a port.
        if (end + 1 != i) return addrErr(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
        host = hostport.substr(1, end - 1);
        // The accepted brackets are skipped in the stray-bracket checks below; in "[::1]:80" the
        // searches start at 1 and 5. Without brackets both cover the whole text.
        j = 1;
        k = end + 1;
    } else {
        host = hostport.substr(0, i);
        if (host.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
    }
    if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
    // The port is not checked: it may be empty or non-numeric, and the host may be empty too, as
    // in ":80".
    return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    // A host with a colon needs brackets so that SplitHostPort can find the port again. Pass it
    // without brackets, as a pair is added whenever a colon is present.
    if (host.find(':') != std::string_view::npos) {
        return "[" + std::string(host) + "]:" + std::string(port);
    }
    return std::string(host) + ":" + std::string(port);
}

}  // namespace platform::net
