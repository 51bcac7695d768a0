/*
 * Splits URL text into its parts, decodes them, and builds the text again from the parts. Parsing
 * cuts from the outside in: fragment, scheme, query, authority, then path, so that a delimiter
 * inside a later-cut part cannot be mistaken for an earlier one. Decoding and encoding share one
 * rule table keyed by URL part. Path and fragment are held decoded, with the escaped spelling kept
 * beside them when the default escaping would not reproduce it. Reference resolution works on
 * escaped paths and stores its result through the same decoding step as parsing.
 */
#include "platform/url.h"

#include <algorithm>

#include "platform/netaddr.h"
#include "platform/strconv.h"

namespace platform::url {
namespace {

// The URL part a text belongs to; each part allows a different set of unescaped bytes.
enum class Part { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";
// Compared with the number of '&' plus one, so empty pairs count toward it too.
constexpr size_t kMaxQueryParams = 10000;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with IsHex. Whatever is not a digit or a lower-case letter is
// taken as 'A' to 'F', so 'F' gives 15 and a non-hex byte gives a meaningless value.
unsigned char Unhex(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 3986 with the leniencies browsers and servers rely on.
bool ShouldEscape(unsigned char c, Part part) {
    if (IsAlnum(c)) return false;
    if (part == Part::kHost || part == Part::kZone) {
        // Sub-delimiters of a registered name, ':' for the port, brackets for IPv6 literals, and
        // < > " which cannot be percent-encoded in a host.
        switch (c) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
            case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
                return false;
            default: break;
        }
    }
    // Host and zone reach this switch too, for bytes not listed above: '-', '_', '.' and '~' stay
    // plain, while '/', '?' and '@' match no case of the inner switch and end up escaped.
    switch (c) {
        case '-': case '_': case '.': case '~':
            return false;
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
            // A byte is escaped where it would act as a delimiter. A whole path keeps '/' but must
            // hide '?', which starts the query; a single segment must hide '/' as well; user and
            // password hide ':' and '@', which separate them from each other and from the host.
            switch (part) {
                case Part::kPath: return c == '?';
                case Part::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
                case Part::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
                case Part::kQueryComponent: return true;
                case Part::kFragment: return false;
                default: break;
            }
            break;
        default: break;
    }
    if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
    return true;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + strconv::Quote(s)); }

// Works in two passes: the first validates the text and counts escapes, the second decodes without
// checking again. Nothing is decoded unless the whole input is valid. On failure the error quotes
// up to three bytes from the bad '%', fewer when the text ends early.
Result<std::string> Unescape(std::string_view s, Part part) {
    size_t n = 0;
    bool hasPlus = false;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            ++n;
            if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
                return Fail(EscapeError(s.substr(i, 3)));
            }
            // A host may only escape non-ASCII bytes, apart from the "%25" that introduces an
            // IPv6 zone.
            if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
                return Fail(EscapeError(s.substr(i, 3)));
            }
            if (part == Part::kZone) {
                // A zone may escape only what it could also have written directly (and spaces).
                auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
                if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Part::kHost)) {
                    return Fail(EscapeError(s.substr(i, 3)));
                }
            }
            i += 3;
        } else if (c == '+') {
            // Plain assignment is enough because part does not change during the call. Outside a
            // query a '+' is literal and needs no decoding.
            hasPlus = part == Part::kQueryComponent;
            ++i;
        } else {
            // Raw bytes of 0x80 and above are let through, so a host written directly in UTF-8 is
            // accepted.
            if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
                return Fail("invalid character " + strconv::Quote(s.substr(i, 1)) + " in host name");
            }
            ++i;
        }
    }
    // With no escape and no '+' to turn into a space, the decoded text equals the input.
    if (n == 0 && !hasPlus) return std::string(s);

    std::string out;
    // Each escape shrinks from three bytes to one: "a%20b" has five bytes and one escape, so three
    // are reserved.
    out.reserve(s.size() - 2 * n);
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += part == Part::kQueryComponent ? ' ' : '+';
        } else {
            out += c;
        }
    }
    return out;
}

std::string Escape(std::string_view s, Part part) {
    std::string out;
    out.reserve(s.size());
    // The bytes go through unsigned char so that values of 0x80 and above index the hex table
    // correctly: 0xC3 has high half 12 and low half 3, giving "%C3".
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' && part == Part::kQueryComponent) {
            out += '+';
        } else if (ShouldEscape(c, part)) {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Whether s is an acceptable escaped form for `part` (it may leave sub-delimiters unescaped).
bool ValidEncoded(std::string_view s, Part part) {
    for (char ch : s) {
        switch (ch) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
            case ';': case '=': case ':': case '@': case '[': case ']': case '%':
                break;
            default:
                if (ShouldEscape(static_cast<unsigned char>(ch), part)) return false;
        }
    }
    return true;
}

// The text includes its leading colon. Empty text and a lone ":" both count as valid, and the
// digits are not checked against a numeric range.
bool ValidOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ContainsCTLByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < ' ' || b == 0x7F;
    });
}

// Both views point into the text given to GetScheme and must not outlive it. An empty scheme means
// none was found, and rest is then the whole input.
struct SchemeSplit {
    std::string_view scheme;
    std::string_view rest;
};

// "scheme:rest" when raw starts with a valid scheme ([a-zA-Z][a-zA-Z0-9+.-]*) and a colon.
Result<SchemeSplit> GetScheme(std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme must start with a letter, so "1a:b" is treated as having none.
            // ParseReference may still refuse it later because of the colon in its first segment.
            if (i == 0) return SchemeSplit{{}, raw};
            continue;
        }
        if (c == ':') {
            // A leading colon is an error rather than "no scheme": ":80" fails, while "/a:b" stops
            // at the slash and comes back whole.
            if (i == 0) return Fail("missing protocol scheme");
            return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
        }
        return SchemeSplit{{}, raw};
    }
    return SchemeSplit{{}, raw};
}

bool ValidUserinfo(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        if (IsAlnum(c)) return true;
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
            case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
            case '@':  // not RFC 3986, but "user:p@ss@host" is common enough to keep working
                return true;
            default:
                return false;
        }
    });
}

// Returns the host decoded, with brackets and port kept. The port is checked on the escaped text,
// before decoding, so an escape cannot stand in for its colon or digits.
Result<std::string> ParseHost(std::string_view scheme, std::string_view host) {
    size_t open = host.rfind('[');
    // Searching for the last '[' and requiring it at index 0 refuses both "a[::1]" and a second
    // opening bracket.
    if (open != std::string_view::npos && open > 0) return Fail("invalid IP-literal");
    if (open == 0) {
        // An IP literal, "[fe80::1%25en0]:80" (RFC 3986 and RFC 6874).
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return Fail("missing ']' in host");
        std::string_view colonPort = host.substr(close + 1);
        if (!ValidOptionalPort(colonPort)) {
            return Fail("invalid port " + strconv::Quote(colonPort) + " after host");
        }
        auto port = Unescape(colonPort, Part::kHost);
        if (!port) return Fail(port.error());
        std::string_view name = host.substr(1, close - 1);
        std::string unescaped;
        // Address and zone are decoded under different rules, so they are split first. In
        // "fe80::1%25en0" the marker is at index 7, giving "fe80::1" and "%en0". The decoded host
        // keeps a single '%', which String() writes as "%25" again.
        if (size_t zone = name.find("%25"); zone != std::string_view::npos) {
            auto addrPart = Unescape(name.substr(0, zone), Part::kHost);
            if (!addrPart) return Fail(addrPart.error());
            auto zonePart = Unescape(name.substr(zone), Part::kZone);
            if (!zonePart) return Fail(zonePart.error());
            unescaped = *addrPart + *zonePart;
        } else {
            auto all = Unescape(name, Part::kHost);
            if (!all) return Fail(all.error());
            unescaped = std::move(*all);
        }
        // Only an IPv6 address (IPv4-mapped included) may stand in brackets.
        auto addr = net::ParseAddr(unescaped);
        if (!addr) return Fail(Error::Wrap("invalid host", addr.error()));
        if (addr->Is4()) return Fail("invalid IP-literal");
        return "[" + unescaped + "]" + *port;
    }
    if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        // Several colons are tolerated (lists of hosts in database URLs) except for http and https.
        size_t last = host.rfind(':');
        // For http and https the first colon is kept, so "h:1:2" is checked as ":1:2" and fails.
        // For another scheme "h1:1,h2:2" is checked from the last colon as ":2" and passes.
        if (last != colon && scheme != "http" && scheme != "https") colon = last;
        std::string_view colonPort = host.substr(colon);
        if (!ValidOptionalPort(colonPort)) {
            return Fail("invalid port " + strconv::Quote(colonPort) + " after host");
        }
    }
    return Unescape(host, Part::kHost);
}

struct Authority {
    std::optional<Userinfo> user;
    std::string host;
};

Result<Authority> ParseAuthority(std::string_view scheme, std::string_view authority) {
    // The last '@' ends the userinfo, so "user:p@ss@host" gives host "host" and userinfo
    // "user:p@ss". The host is parsed first, so its error is the one reported when both halves are
    // bad.
    size_t at = authority.rfind('@');
    auto host = ParseHost(scheme, at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    Authority out{std::nullopt, std::move(*host)};
    if (at == std::string_view::npos) return out;

    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
    Userinfo user;
    // The first colon splits name from password, so later colons belong to the password. Without a
    // colon, substr takes the whole text as the name.
    size_t colon = userinfo.find(':');
    auto name = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
    if (!name) return Fail(name.error());
    user.username = std::move(*name);
    if (colon != std::string_view::npos) {
        auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
        if (!password) return Fail(password.error());
        user.password = std::move(*password);
        // Tells "user:" with an empty password from "user" with none, so that String() can write
        // back the colon.
        user.passwordSet = true;
    }
    out.user = std::move(user);
    return out;
}

// Unescapes a path or fragment into `decoded`; `raw` keeps the escaped form only when it differs
// from the default escaping of the decoded text.
Status SetEscaped(std::string_view escaped, Part part, std::string& decoded, std::string& raw) {
    auto text = Unescape(escaped, part);
    if (!text) return Fail(text.error());
    decoded = std::move(*text);
    // "/a%20b" decodes to "/a b", whose default escaping matches the input, so raw stays empty.
    // "/a%2Fb" decodes to "/a/b", which would be escaped as "/a/b", so the original spelling must
    // be kept.
    raw = Escape(decoded, part) == escaped ? std::string() : std::string(escaped);
    return {};
}

Status SetPath(URL& u, std::string_view escaped) { return SetEscaped(escaped, Part::kPath, u.Path, u.RawPath); }

Status SetFragment(URL& u, std::string_view escaped) {
    return SetEscaped(escaped, Part::kFragment, u.Fragment, u.RawFragment);
}

// Shared by Parse and ParseRequestURI. With viaRequest set, an empty text and a relative path are
// refused, and without a scheme a leading "//" is read as path rather than as an authority. A '#'
// has no special meaning here; Parse cuts the fragment off beforehand.
Result<URL> ParseReference(std::string_view raw, bool viaRequest) {
    if (ContainsCTLByte(raw)) return Fail("net/url: invalid control character in URL");
    if (raw.empty() && viaRequest) return Fail("empty url");
    URL url;
    if (raw == "*") {
        url.Path = "*";
        return url;
    }

    auto split = GetScheme(raw);
    if (!split) return Fail(split.error());
    url.Scheme = std::string(split->scheme);
    std::transform(url.Scheme.begin(), url.Scheme.end(), url.Scheme.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::string_view rest = split->rest;

    if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
        url.ForceQuery = true;
        rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
        url.RawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
        if (!url.Scheme.empty()) {
            // A rootless path after a scheme is opaque ("mailto:user@host").
            url.Opaque = std::string(rest);
            return url;
        }
        if (viaRequest) return Fail("invalid URI for request");
        // A relative reference whose first segment holds a colon would read as a scheme.
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) {
            return Fail("first path segment in URL cannot contain colon");
        }
    }

    if ((!url.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        auto parsed = ParseAuthority(url.Scheme, authority);
        if (!parsed) return Fail(parsed.error());
        url.User = std::move(parsed->user);
        url.Host = std::move(parsed->host);
    } else if (!url.Scheme.empty() && rest.starts_with('/')) {
        url.OmitHost = true;
    }

    if (auto st = SetPath(url, rest); !st) return Fail(st.error());
    return url;
}

Error ParseError(std::string_view raw, const Error& cause) {
    return Error::Wrap("parse " + strconv::Quote(raw), cause);
}

// Applies "." and ".." segments of ref to base (RFC 3986 section 5.2.4).
std::string ResolvePath(std::string_view base, std::string_view ref) {
    std::string full;
    if (ref.empty()) {
        full = base;
    } else if (ref[0] != '/') {
        size_t i = base.rfind('/');
        full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
    } else {
        full = ref;
    }
    if (full.empty()) return {};

    // dst starts with a slash of its own, and the empty element before a leading '/' adds nothing
    // but clears first, so absolute paths build up with two slashes. For "/a/b/../d" it grows to
    // "//a/b", drops back to "//a", becomes "//a/d", and loses the extra slash at the end.
    std::string dst = "/";
    std::string_view remaining = full;
    std::string_view elem;
    bool found = true;
    bool first = true;
    while (found) {
        size_t slash = remaining.find('/');
        found = slash != std::string_view::npos;
        elem = remaining.substr(0, slash);
        remaining = found ? remaining.substr(slash + 1) : std::string_view{};
        if (elem == ".") {
            first = false;
            continue;
        }
        if (elem == "..") {
            // Skipping the initial slash in the search keeps it out of reach of "..", so surplus
            // ".." elements cannot climb above the root.
            size_t i = std::string_view(dst).substr(1).rfind('/');
            dst.resize(i == std::string_view::npos ? 1 : i + 1);
            first = dst.size() == 1;
        } else {
            if (!first) dst += '/';
            dst += elem;
            first = false;
        }
    }
    // A final dot segment names a directory, so its slash is kept: "/a/b/.." gives "/a/", not
    // "/a".
    if (elem == "." || elem == "..") dst += '/';
    if (dst.size() > 1 && dst[1] == '/') return dst.substr(1);
    return dst;
}

// Returns views into hostPort, which the callers copy at once. In "[::1]" the text after the last
// colon is "1]", not a port, so only the brackets are removed. The port test must come first,
// because with a port the text does not end in ']'.
std::pair<std::string_view, std::string_view> SplitHostPortLoose(std::string_view hostPort) {
    std::string_view host = hostPort, port;
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, port};
}

}  // namespace

// A missing key and a key whose first value is empty both give an empty string; Has tells them
// apart.
std::string Values::Get(std::string_view key) const {
    const auto* values = Find(key);
    return values == nullptr || values->empty() ? std::string() : values->front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Set(std::string key, std::string value) { values_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) { values_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
    // The map's transparent comparator lets find take a string_view without building a
    // std::string; erasing by iterator then needs no second search.
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

// The pointer refers to the stored vector, so it is valid until that key is erased or the Values
// object goes away. A missing key gives nullptr.
const std::vector<std::string>* Values::Find(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
    std::string out;
    for (const auto& [key, values] : values_) {
        std::string escapedKey = QueryEscape(key);
        for (const auto& value : values) {
            if (!out.empty()) out += '&';
            out += escapedKey;
            out += '=';
            out += QueryEscape(value);
        }
    }
    return out;
}

// A ':' inside either field is escaped, so the name "a:b" is written "a%3Ab" and the first raw
// colon remains the separator ParseAuthority looks for.
std::string Userinfo::String() const {
    std::string s = Escape(username, Part::kUserPassword);
    if (passwordSet) s += ":" + Escape(password, Part::kUserPassword);
    return s;
}

std::string URL::Hostname() const { return std::string(SplitHostPortLoose(Host).first); }

std::string URL::Port() const { return std::string(SplitHostPortLoose(Host).second); }

std::string URL::EscapedPath() const {
    // RawPath is a hint that counts only while it still decodes to Path. After a change to Path
    // alone, the stale spelling is ignored and the default escaping is used.
    if (!RawPath.empty() && ValidEncoded(RawPath, Part::kPath)) {
        auto p = Unescape(RawPath, Part::kPath);
        if (p && *p == Path) return RawPath;
    }
    // Default path escaping would turn the special target "*" into "%2A".
    if (Path == "*") return "*";
    return Escape(Path, Part::kPath);
}

std::string URL::EscapedFragment() const {
    if (!RawFragment.empty() && ValidEncoded(RawFragment, Part::kFragment)) {
        auto f = Unescape(RawFragment, Part::kFragment);
        if (f && *f == Fragment) return RawFragment;
    }
    return Escape(Fragment, Part::kFragment);
}

// The fragment is left out, and an empty path becomes "/" so the target is not empty. An opaque
// part starting with "//" gets its scheme in front, since otherwise it would read as a path.
std::string URL::RequestURI() const {
    std::string result = Opaque;
    if (result.empty()) {
        result = EscapedPath();
        if (result.empty()) result = "/";
    } else if (result.starts_with("//")) {
        result = Scheme + ":" + result;
    }
    if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
    return result;
}

std::string URL::String() const {
    std::string buf;
    if (!Scheme.empty()) {
        buf += Scheme;
        buf += ':';
    }
    if (!Opaque.empty()) {
        buf += Opaque;
    } else {
        if (!Scheme.empty() || !Host.empty() || User) {
            if (!(OmitHost && Host.empty() && !User)) {
                // A URL with a scheme but no host, user or path stays "scheme:" without slashes.
                if (!Host.empty() || !Path.empty() || User) buf += "//";
                if (User) {
                    buf += User->String();
                    buf += '@';
                }
                if (!Host.empty()) buf += Escape(Host, Part::kHost);
            }
        }
        std::string path = EscapedPath();
        if (OmitHost && Host.empty() && !User && path.starts_with("//")) {
            // Without an authority, a leading "//" would re-parse as one.
            buf += "%2F";
            // The first slash has just been written as "%2F", so it is removed here: scheme "s"
            // with path "//x" gives "s:%2F/x".
            path.erase(0, 1);
        }
        // Keeps a rootless path from running into the host: "h" and "p" give "h/p", not "hp".
        if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
        if (buf.empty()) {
            // "./" keeps a first segment with a colon from reading as a scheme.
            std::string_view segment = std::string_view(path).substr(0, path.find('/'));
            if (segment.find(':') != std::string_view::npos) buf += "./";
        }
        buf += path;
    }
    if (ForceQuery || !RawQuery.empty()) {
        buf += '?';
        buf += RawQuery;
    }
    if (!Fragment.empty()) {
        buf += '#';
        buf += EscapedFragment();
    }
    return buf;
}

// Works on a copy, so the real password stays in this object. An empty but present password is
// masked too.
std::string URL::Redacted() const {
    if (!User || !User->passwordSet) return String();
    URL copy = *this;
    copy.User->password = "xxxxx";
    return copy.String();
}

Values URL::Query() const { return ParseQuery(RawQuery).values; }

URL URL::ResolveReference(const URL& ref) const {
    URL url = ref;
    if (ref.Scheme.empty()) url.Scheme = Scheme;
    if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
        (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));  // an escaped path always unescapes
        return url;
    }
    if (!ref.Opaque.empty()) {
        url.User.reset();
        url.Host.clear();
        url.Path.clear();
        return url;
    }
    // An empty reference keeps the base query, and the base fragment too unless it brings its own:
    // "#x" changes just the fragment. ForceQuery is tested so that a bare "?" replaces the query
    // with an empty one.
    if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
        url.RawQuery = RawQuery;
        if (ref.Fragment.empty()) {
            url.Fragment = Fragment;
            url.RawFragment = RawFragment;
        }
    }
    // An opaque base has no path to merge with, so its opaque text is taken over unchanged.
    if (ref.Path.empty() && !Opaque.empty()) {
        url.Opaque = Opaque;
        url.User.reset();
        url.Host.clear();
        url.Path.clear();
        return url;
    }
    url.Host = Host;
    url.User = User;
    (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
    return url;
}

Result<URL> Parse(std::string_view raw) {
    size_t hash = raw.find('#');
    std::string_view withoutFragment = raw.substr(0, hash);
    auto url = ParseReference(withoutFragment, false);
    if (!url) return Fail(ParseError(withoutFragment, url.error()));
    if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
    if (auto st = SetFragment(*url, raw.substr(hash + 1)); !st) return Fail(ParseError(raw, st.error()));
    return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
    auto url = ParseReference(raw, true);
    if (!url) return Fail(ParseError(raw, url.error()));
    return url;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Part::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Part::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Part::kPathSegment); }

std::string QueryEscape(std::string_view s) { return Escape(s, Part::kQueryComponent); }

ParsedQuery ParseQuery(std::string_view query) {
    ParsedQuery out;
    // Checked before any decoding or storing. 9,999 '&' make 10,000 pairs and pass; one more
    // returns an error and no values.
    if (static_cast<size_t>(std::count(query.begin(), query.end(), '&')) + 1 > kMaxQueryParams) {
        out.error = Error("number of URL query parameters exceeded limit");
        return out;
    }
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            // A raw ';' was once a separator; such pairs are ambiguous and dropped.
            out.error = Error("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c". Splitting comes
        // before decoding, so "%3D" in a key stays part of it. A pair without '=' gets an empty
        // value.
        size_t eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        if (!key) {
            if (!out.error) out.error = key.error();
            continue;
        }
        auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!value) {
            if (!out.error) out.error = value.error();
            continue;
        }
        out.values.Add(std::move(*key), std::move(*value));
    }
    return out;
}

}  // namespace platform::url
