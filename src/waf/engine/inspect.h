#pragma once
// What of a request the pattern rules see: the bounded body capture that keeps the body
// stream whole for the next handler, the query parameters, the header texts of each rule
// family, and the request-forgery vectors. Both rule evaluators (the multi-pattern one the
// engine runs and the rule-by-rule one) draw their texts from here.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/url.h"
#include "waf/engine/request_context.h"

namespace brivel::waf {

using QueryParams = platform::url::Values;

// How much of a body is inspected: 1 MiB, or BRIVEL_WAF_BODY_LIMIT when it is a base-10
// integer greater than 0 (as configured at start, see settings.h).
int64_t BodyInspectionLimit();
int64_t bodyInspectionLimitFrom(const char* envValue);

// Reads up to limit + 1 bytes of the body of a request that declares a non-zero (or unknown)
// length, and puts them back in front of the unread rest, so that the next handler reads the
// complete, unchanged body. A read error ends the capture with what arrived. The buffer grows
// with what actually arrives. Counts BodyTruncatedTotal when the declared length or the bytes
// read exceed the limit. Returns the bytes read (empty: nothing to inspect).
boost::asio::awaitable<std::string> captureBodyForInspection(platform::http::Request& r, int64_t limit);

// The inspected body: the sanitised copy of the captured bytes (empty stays empty).
// (bodyJSON, when given: see sanitizeRequestBodyForInspection's firstValue.)
std::string inspectedBody(const platform::http::Request& r, std::string_view captured,
                          std::optional<platform::json::Tree>* bodyJSON = nullptr);

// The query parameters of r: form decoding, malformed pairs dropped.
QueryParams queryParams(const platform::http::Request& r);

// Which header list a rule's category selects.
enum class HeaderGroup { Default, Smuggling, Auth };
HeaderGroup headerGroupFor(std::string_view category);
std::span<const std::string_view> suspiciousHeadersForRule(HeaderGroup group);

// A visitor over candidate texts; returning true stops the walk (a match was found). A text
// is valid only during the call that hands it over.
using TextVisitor = std::function<bool(std::string_view)>;

// For each listed header, in list order: "Name: value" for each non-empty value, then, when
// the header has several values, "Name: " and all values joined by ", ". Returns true when
// the visitor stopped the walk.
bool visitHeaderTexts(const platform::http::Headers& headers, HeaderGroup group, const TextVisitor& visit);

// The texts of visitHeaderTexts for several groups in one pass over the request's fields:
// each text once, with the groups (bit 1 << group) whose lists name its header. `groups`
// selects the lists; the order of the texts is the request's field order.
using GroupedTextVisitor = std::function<void(std::string_view text, unsigned groups)>;
void visitHeaderTextsOfGroups(const platform::http::Headers& headers, unsigned groups, const GroupedTextVisitor& visit);

// The request-forgery vectors: values of parameters named like a URL target, the first
// values of Referer, X-Original-URL, Host and X-Forwarded-Host, and the same-named scalar
// members of a JSON body down to five levels.
bool visitSSRFVectors(const requestContext& ctx, const QueryParams& params, const TextVisitor& visit);

bool isSSRFParamName(std::string_view name);

}  // namespace brivel::waf
