#pragma once
// The options of the WAF middleware. Every collaborator is optional; an unset one switches its
// stage off. This service sets only BypassCoordinatorInternalAPI: the per-host stages, direct
// host bans, the global allowlist and the audit sink are present but inactive here.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/http/http.h"

namespace brivel::waf {

class AuditLogger;
class IPAllowlist;
class IPCountryResolver;
class PerVHostRateLimiter;
class VHostAnomalyDetector;
class VHostStore;

// Applies a host-level ban of a client address directly (a firewall).
class BanEnforcer {
public:
    virtual ~BanEnforcer() = default;
    virtual platform::Status AddBan(std::string_view ip, std::chrono::nanoseconds duration, std::string_view reason) = 0;
};

struct MiddlewareOptions {
    // Requests whose path begins with "/api/" go straight to the wrapped handler.
    bool BypassDashboardAPI = false;
    // Switches on the coordinator-internal bypasses.
    bool BypassCoordinatorInternalAPI = false;
    // Asked per request when the flag above is false; true has the flag's effect.
    std::function<bool(const platform::http::Request&)> CoordinatorInternalAPIBypass;

    // The collaborators are named after their interfaces (qualified types keep the names apart).
    std::shared_ptr<waf::BanEnforcer> BanEnforcer;
    // Length of direct bans; zero or negative means 24 hours.
    std::chrono::nanoseconds FirewallBanDuration{0};
    std::shared_ptr<waf::VHostStore> VHostStore;
    std::shared_ptr<waf::PerVHostRateLimiter> PerVHostRateLimiter;
    std::shared_ptr<waf::VHostAnomalyDetector> VHostAnomalyDetector;
    // Clients inside these networks skip the whole WAF.
    std::shared_ptr<waf::IPAllowlist> IPAllowlist;
    std::shared_ptr<waf::IPCountryResolver> CountryResolver;
    std::shared_ptr<waf::AuditLogger> AuditLogger;
};

}  // namespace brivel::waf
