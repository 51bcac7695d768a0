#pragma once
// The decoded request attributes that condition rules read, built once per inspection.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/json/tree.h"
#include "waf/engine/classify.h"

namespace brivel::waf {

struct requestContext {
    std::string Path;    // decodeURLRecursive of the decoded URL path
    std::string URI;     // decodeURLRecursive of the escaped path ("/" when empty) and "?query"
    std::string Query;   // decodeURLRecursive of the raw query
    std::string Method;  // as received
    const platform::http::Headers* Headers = nullptr;  // the request's header map (no Host)
    std::string UserAgent;  // first User-Agent value, as received
    std::string SourceIP;   // getClientIP
    std::string Country;    // extractCountry
    std::string ASN;        // extractASN
    std::string Body;       // the sanitised inspected body; empty when there is none
    // The first JSON value of Body when the sanitiser already parsed it (a JSON body it left
    // unchanged); empty otherwise, and then a stage that needs it parses Body itself.
    std::optional<platform::json::Tree> BodyJSON;
};

// The context of r with the inspected body. The context refers to r's header map: r must
// outlive it.
requestContext buildRequestContext(const platform::http::Request& r, const RequestFacts& facts, std::string body);

// The request URI as sent in a request line: the escaped path, "/" when empty, then "?" and
// the raw query when the target had a query part.
std::string requestURI(const platform::http::Request& r);

// X-Brivel-Country, else CF-IPCountry, trimmed and upper-cased; empty when neither is set.
std::string extractCountry(const platform::http::Request& r);

// X-Brivel-ASN as a positive decimal number without leading zeros; empty otherwise.
std::string extractASN(const platform::http::Request& r);

}  // namespace brivel::waf
