#pragma once
// The options of the WAF middleware that request classification reads. The middleware's
// optional collaborators (vhost store, rate limiter, ban enforcer, audit sink, ...) join
// this record where the middleware is built.
#include <functional>

#include "platform/http/http.h"

namespace brivel::waf {

struct MiddlewareOptions {
    // Requests whose path begins with "/api/" go straight to the wrapped handler.
    bool BypassDashboardAPI = false;
    // Switches on the coordinator-internal bypasses.
    bool BypassCoordinatorInternalAPI = false;
    // Asked per request when the flag above is false; true has the flag's effect.
    std::function<bool(const platform::http::Request&)> CoordinatorInternalAPIBypass;
};

}  // namespace brivel::waf
