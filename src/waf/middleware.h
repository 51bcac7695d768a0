#pragma once
// The WAF layer: the outermost handler of the service. For every request it decides whether
// the request passes untouched, is throttled, challenged or blocked, and what is logged,
// counted and reported about it. What it answers itself never reaches the inner layers
// (logging, security headers, recovery, request metrics); what it lets through reaches them
// through a writer that records the status for the after-response hooks.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "observability/label_limit.h"
#include "platform/http/http.h"
#include "platform/log.h"
#include "waf/middleware_options.h"

namespace brivel::waf {

class BlockLogger;

// The client_ip_range label of brivel_waf_rate_limited_requests: the subnet key of the client
// address, for the first kMaxRateLimitedRanges distinct keys that ranges admits; every later
// one is counted under kOtherRange (no subnet key has that form). A series per throttled
// network would otherwise be kept for the life of the process.
inline constexpr size_t kMaxRateLimitedRanges = 1024;
inline constexpr std::string_view kOtherRange = "other";
std::string subnetRateLabel(std::string_view clientIP, observability::LabelLimit& ranges);

// Whether the options let a coordinator call past the firewall, and whether a request is spared
// the pressure controls (the WAF's own and monitoring endpoints, the session probe, and
// coordinator-internal calls when those may pass). path is the request's NormalizePath form,
// bypassInternal what shouldBypassCoordinatorInternalAPI answered for it.
bool shouldBypassCoordinatorInternalAPI(const platform::http::Request& r, const MiddlewareOptions& opts);
bool shouldBypassPressureControl(std::string_view path, bool bypassInternal);

// Wraps next. logger and blockLogger may be null (then nothing is logged, respectively
// reported); the options' collaborators are optional.
platform::http::Handler MiddlewareWithOptions(platform::http::Handler next, platform::LoggerPtr logger,
                                              std::shared_ptr<BlockLogger> blockLogger, MiddlewareOptions opts);

}  // namespace brivel::waf
