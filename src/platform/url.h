#pragma once
// URLs with the semantics of Go's net/url: the same parse results and error texts
// (`parse "http://a:x": invalid port ":x" after host`), the same escaping rules per URL part, and
// the same re-assembly, so that URLs given in configuration and in requests are read the way
// operators and the coordinator expect.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::url {

// Query or form values: each key with its values in the order they appeared. Keys are kept
// sorted, which is also the order Encode writes them in.
class Values {
public:
    using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

    std::string Get(std::string_view key) const;  // first value, or empty
    bool Has(std::string_view key) const;
    void Set(std::string key, std::string value);  // replaces every value of key
    void Add(std::string key, std::string value);
    void Del(std::string_view key);

    // "a=1&a=2&b=x+y", keys sorted, each part query-escaped.
    std::string Encode() const;

    const Map& map() const { return values_; }
    bool empty() const { return values_.empty(); }
    size_t size() const { return values_.size(); }
    const std::vector<std::string>* Find(std::string_view key) const;

    friend bool operator==(const Values&, const Values&) = default;

private:
    Map values_;
};

// "user[:password]" of an authority.
struct Userinfo {
    std::string username;
    std::string password;
    bool passwordSet = false;

    std::string String() const;  // escaped "user" or "user:password"
    friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

struct URL {
    std::string Scheme;  // lower-cased
    std::string Opaque;  // "scheme:opaque" form (no slash after the colon), still escaped
    std::optional<Userinfo> User;
    std::string Host;  // "host" or "host:port", IPv6 in brackets
    std::string Path;  // unescaped
    std::string RawPath;  // the original escaping of Path when it is not the default one
    bool OmitHost = false;  // "scheme:/path": an empty authority that String() leaves out
    bool ForceQuery = false;  // a '?' with nothing after it
    std::string RawQuery;  // without '?', still escaped
    std::string Fragment;  // unescaped, without '#'
    std::string RawFragment;

    std::string Hostname() const;  // Host without a valid port and without brackets
    std::string Port() const;      // digits after the last colon, or empty
    std::string EscapedPath() const;
    std::string EscapedFragment() const;
    std::string RequestURI() const;  // "path?query" as sent in a request line
    std::string String() const;
    std::string Redacted() const;  // String() with any password replaced by "xxxxx"
    bool IsAbs() const { return !Scheme.empty(); }
    Values Query() const;  // ParseQuery of RawQuery, malformed pairs dropped silently

    // RFC 3986 section 5.2 resolution of ref against this (absolute) base URL.
    URL ResolveReference(const URL& ref) const;

    friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute URL or a relative reference (with an optional #fragment).
Result<URL> Parse(std::string_view raw);

// Parses a request target: an absolute URL or an absolute path; no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Percent-decoding; errors read `invalid URL escape "%zz"`. QueryUnescape also turns '+' into a
// space.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Percent-encoding for one path segment (escapes '/') and for one query key or value (space
// becomes '+').
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// A query string split at '&'. Pairs containing a raw ';' or a malformed escape are dropped and
// the rest kept; `error` then describes the problem ("invalid semicolon separator in query"
// wins over an escape error). More than 10000 pairs yields no values and the error
// "number of URL query parameters exceeded limit".
struct ParsedQuery {
    Values values;
    std::optional<Error> error;
};
ParsedQuery ParseQuery(std::string_view query);

}  // namespace platform::url
