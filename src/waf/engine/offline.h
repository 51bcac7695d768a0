#pragma once
// Offline inspection: requests described as JSON lines, run through an engine exactly as the
// server would hand them over, with one JSON line of verdict per request. Used by the
// brivel-waf command and by tests that drive the engine with literal requests.
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/http.h"
#include "waf/engine/engine.h"

namespace brivel::waf {

// One request, as the server would hand it to the WAF, with its whole body.
struct OfflineRequest {
    platform::http::Request request;
    std::string body;
};

// Parses {"method", "target" (raw request-target), "host", "headers": [[name, value], ...],
// "body" or "body_b64", "remote_addr" ("ip:port"), "tls" (boolean)}. Every member is
// optional: method GET, target "/". As the server does, a Host header becomes the request
// host (when "host" is not given) and Transfer-Encoding leaves the header map. The declared
// body length is the Content-Length header when given, unknown for a chunked body, else the
// body's size.
platform::Result<OfflineRequest> parseOfflineRequest(std::string_view line);

// The body prefix the server would capture: limit + 1 bytes at most, none when the request
// declares a length of 0.
std::string_view capturedBodyOf(const OfflineRequest& req, int64_t bodyLimit);

// Inspects the request with the body prefix the server would capture.
MatchResult inspectOffline(Engine& engine, const OfflineRequest& req, int64_t bodyLimit);

// {"matched":..,"rule_id":..,"rule_name":..,"category":..,"severity":..,"action":..}
std::string formatMatchResult(const MatchResult& result);

// {"line":n,"error":"..."}
std::string formatOfflineError(size_t lineNumber, std::string_view message);

}  // namespace brivel::waf
