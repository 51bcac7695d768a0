#pragma once
// The cross-tenant object access detector: ownership of object identifiers is learnt on the
// fly (the first tenant seen with an identifier owns it while it keeps being used), and a
// request from another tenant for that identifier is reported. It records; it never blocks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/http.h"
#include "waf/engine/rule.h"

namespace brivel::waf {

class BOLACache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int64_t kDefaultMaxSize = 10000;
    static constexpr std::chrono::seconds kDefaultTTL{3600};

    // A size of 0 or less becomes 10000, a lifetime of 0 or less one hour.
    BOLACache(int64_t maxSize, std::chrono::nanoseconds ttl, Now now = Clock::now);

    struct Check {
        bool crossTenant = false;
        std::string ownerTenant;  // empty when the object was not known (or had expired)
    };

    // Looks the object up and records the access, all under one lock: a live entry is
    // refreshed (whoever accessed it) and answers whether tenantID is its owner; a missing or
    // expired one is created for tenantID, evicting the least recently used beyond maxSize.
    Check CheckAndRecord(std::string_view objectID, std::string_view tenantID);

    size_t size() const;

private:
    struct Entry {
        std::string objectID;
        std::string tenantID;
        Clock::time_point expiresAt;
    };

    const int64_t maxSize_;
    const std::chrono::nanoseconds ttl_;
    const Now now_;
    mutable std::mutex mu_;
    std::list<Entry> order_;  // most recently used at the front
    std::unordered_map<std::string_view, std::list<Entry>::iterator> items_;  // keys point into order_
};

// Settings from BRIVEL_WAF_BOLA_ENABLED (unset, empty, true, 1, yes, on: on),
// BRIVEL_WAF_BOLA_MAX_SIZE and BRIVEL_WAF_BOLA_TTL_SECONDS (used when greater than 0): the
// *FromEnv accessors answer what was configured at start (settings.h), the *From functions
// read one variable's text (null: unset).
bool bolaEnabledFromEnv();
int64_t bolaMaxSizeFromEnv();
std::chrono::seconds bolaTTLFromEnv();
bool bolaEnabledFrom(const char* value);
int64_t bolaMaxSizeFrom(const char* value);
std::chrono::seconds bolaTTLFrom(const char* value);

// The tenant named by the first of the known claims (tenant_id, tenantId, tid, org_id, ...)
// that holds a non-empty text in the payload of a "Bearer" token. The token is neither
// verified nor checked for expiry: the tenant only attributes requests for this
// record-only detector. Empty when there is none.
std::string extractTenantFromJWT(std::string_view authorizationHeader);

// The identifier after the first /items/, /users/, /projects/, ... segment of a path (1 to
// 128 characters); empty when there is none.
std::string extractObjectIDFromURL(std::string_view path);

// The detector's answer for a request: the cross-tenant rule when a tenant-attributed
// request names an object owned by another tenant, else no match.
MatchResult inspectBOLA(BOLACache& cache, const platform::http::Request& r);

}  // namespace brivel::waf
