#pragma once
// Per-Host settings of the WAF: which countries, source networks, methods and content types a
// Host accepts, which rules must not act on it, its per-client rate limit and whether its
// anomaly detector runs. The middleware asks a VHostStore for the request's Host and applies
// what it gets; no store means no per-host controls.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace brivel::waf {

// The country of an address, for the per-host country lists.
class IPCountryResolver {
public:
    virtual ~IPCountryResolver() = default;
    // Country code of ip; empty text when it cannot be determined.
    virtual std::string Resolve(std::string_view ip) = 0;
};

struct VHostConfig {
    std::string Host;                              // label and log field
    std::vector<std::string> AllowedMethods;       // empty: any method
    std::vector<std::string> AllowedContentTypes;  // empty: any; "type/" allows a whole family
    std::vector<std::string> SuppressedRules;      // rule IDs that must not act on this Host
    int64_t RateLimitPerSecond = 0;                // tokens per second per client; <= 0: no limit
    int64_t RateLimitBurst = 0;                    // bucket size; <= 0: equal to the rate
    bool AnomalyEnabled = false;
    std::vector<std::string> CountryAllowlist;     // empty: any country not denied
    std::vector<std::string> CountryDenylist;
    std::vector<std::string> IPAllowlist;          // CIDR blocks; empty: any source

    // Both country lists empty, or no resolver: allowed. Otherwise a denied country is refused;
    // with an allowlist, only a resolved country on it passes (an unresolvable source is
    // refused). Codes compare upper-cased, entries are not trimmed.
    bool countryAllowed(std::string_view ip, IPCountryResolver* resolver) const;

    // Entries and method compare trimmed and upper-cased.
    bool methodAllowed(std::string_view method) const;

    // A request declaring an empty body, or without a media type, passes. Entries compare
    // trimmed and lower-cased with the media type (parameters cut off); an entry ending in "/"
    // admits every type that begins with it.
    bool contentTypeAllowed(const platform::http::Request& r) const;

    // Exact, case-sensitive match of a non-empty rule ID.
    bool ruleSuppressed(std::string_view ruleID) const;

    // ip must be an address (no zone, no blanks) inside one of the CIDR entries; an entry that
    // is no CIDR block, such as a bare address, matches nothing.
    bool ipAllowed(std::string_view ip) const;
};

// Hands out the settings of a Host. Called on every request from every event-loop thread:
// implementations guard themselves.
class VHostStore {
public:
    virtual ~VHostStore() = default;
    // The settings of host as the request names it; null when no per-host controls apply.
    virtual std::shared_ptr<const VHostConfig> Lookup(std::string_view host) = 0;
};

}  // namespace brivel::waf
