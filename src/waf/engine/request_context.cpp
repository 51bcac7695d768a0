/*
 * Gathers what condition rules read from a request into one requestContext. Path, URI and query
 * are decoded recursively, while the method, user agent and client address are copied as given.
 * buildRequestContext calls requestURI and the two extractors, and keeps a pointer to the
 * request's headers, not a copy.
 */
#include "waf/engine/request_context.h"

#include <algorithm>

#include "platform/strconv.h"
#include "platform/text.h"
#include "waf/engine/classify.h"
#include "waf/engine/decode.h"
#include "waf/engine/text.h"

namespace brivel::waf {

using platform::text::TrimSpace;

std::string requestURI(const platform::http::Request& r) {
    std::string uri = r.EscapedPath();
    if (uri.empty()) uri.assign(1, '/');
    // A target that ends in its only "?" asked for an empty query, and keeps the "?".
    const bool forceQuery = r.raw_query.empty() && r.request_uri.ends_with('?') &&
                            std::count(r.request_uri.begin(), r.request_uri.end(), '?') == 1;
    // For the target "/a?" the raw query is empty and forceQuery is true, so the result is "/a?"
    // and not "/a".
    if (!r.raw_query.empty() || forceQuery) uri += "?" + r.raw_query;
    return uri;
}

requestContext buildRequestContext(const platform::http::Request& r, const RequestFacts& facts, std::string body) {
    requestContext ctx;
    ctx.Path = decodeURLRecursive(r.path);
    ctx.URI = decodeURLRecursive(requestURI(r));
    ctx.Query = decodeURLRecursive(r.raw_query);
    ctx.Method = r.method;
    ctx.Headers = &r.header;
    ctx.UserAgent = facts.userAgent;
    ctx.SourceIP = facts.clientIP;
    ctx.Country = extractCountry(r);
    ctx.ASN = extractASN(r);
    ctx.Body = std::move(body);
    return ctx;
}

std::string extractCountry(const platform::http::Request& r) {
    // Order is precedence: a blank X-Brivel-Country falls through to CF-IPCountry.
    for (std::string_view header : {"X-Brivel-Country", "CF-IPCountry"}) {
        const std::string_view trimmed = TrimSpace(r.header.GetView(header));
        if (!trimmed.empty()) return ToUpper(trimmed);
    }
    return {};
}

std::string extractASN(const platform::http::Request& r) {
    const std::string_view trimmed = TrimSpace(r.header.GetView("X-Brivel-ASN"));
    if (trimmed.empty()) return {};  // the usual case, answered without building a parse error
    auto n = platform::strconv::Atoi(trimmed);
    if (!n || *n <= 0) return {};
    // Printing the parsed number drops leading zeros, so "0064500" becomes "64500".
    return std::to_string(*n);
}

}  // namespace brivel::waf
