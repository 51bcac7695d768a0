/*
 * Reports a request whose bearer token names one tenant while the object in its path was last
 * recorded for another. inspectBOLA takes the tenant from the token's claims and the object from
 * the path, and asks the cache only when it has both. The cache ties each object to the tenant
 * that first asked for it, until the entry expires or is evicted. A mutex guards its map and its
 * list, which change together.
 */
#include "waf/engine/bola.h"

#include <re2/re2.h>

#include <array>
#include <optional>

#include "platform/strconv.h"
#include "platform/text.h"
#include "waf/engine/base64.h"
#include "waf/engine/catalogue.h"
#include "waf/engine/json_decode.h"
#include "waf/engine/match_text.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;

// The order is the priority: a token with both "aud" and "tid" yields the value of "tid".
constexpr std::array<std::string_view, 12> kTenantClaimNames = {
    "tenant_id", "tenantId", "tid", "org_id", "orgId", "oid", "workspace_id", "workspaceId", "aud", "tenant", "org", "workspace",
};

constexpr std::string_view kObjectIDRegexSource =
    "/(?:items|users|orders|resources|tenants|accounts|projects|organizations|workspaces|documents|files|records|"
    "posts|comments|orgs|repos|deployments|runs|jobs|nodes|groups|teams|roles|policies|keys|secrets|tokens|"
    "certificates)/([A-Za-z0-9][A-Za-z0-9_-]{0,127})";

// Compiled once on first use and never destroyed, so it stays usable while the process exits.
const re2::RE2& ObjectIDRegex() {
    static const re2::RE2* re = new re2::RE2(kObjectIDRegexSource);
    return *re;
}

// Unset, unparsable, zero and negative values all become nullopt, so each setting has one path to
// its default.
std::optional<int64_t> PositiveInt(const char* value) {
    if (value == nullptr) return std::nullopt;
    auto n = platform::strconv::Atoi(TrimSpace(value));
    if (!n || *n <= 0) return std::nullopt;
    return *n;
}

}  // namespace

BOLACache::BOLACache(int64_t maxSize, std::chrono::nanoseconds ttl, Now now)
    : maxSize_(maxSize > 0 ? maxSize : kDefaultMaxSize),
      ttl_(ttl > std::chrono::nanoseconds::zero() ? ttl : std::chrono::nanoseconds(kDefaultTTL)),
      now_(std::move(now)) {}

BOLACache::Check BOLACache::CheckAndRecord(std::string_view objectID, std::string_view tenantID) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (auto it = items_.find(objectID); it != items_.end()) {
        auto entry = it->second;
        // A hit moves the entry to the front and renews its lifetime but keeps its tenant. If A
        // asks for 42 and then B does, B is reported, and B's repeats are too while the entry
        // lives.
        if (now <= entry->expiresAt) {
            order_.splice(order_.begin(), order_, entry);
            entry->expiresAt = now + ttl_;
            return {entry->tenantID != tenantID, entry->tenantID};
        }
        // An expired entry is removed and control falls through to the insert, so the object is
        // recorded anew for the current tenant.
        items_.erase(it);
        order_.erase(entry);
    }
    order_.push_front(Entry{std::string(objectID), std::string(tenantID), now + ttl_});
    items_.emplace(order_.front().objectID, order_.begin());
    while (static_cast<int64_t>(order_.size()) > maxSize_) {
        // The map entry goes first, because its key is read from the list node that pop_back
        // destroys.
        items_.erase(order_.back().objectID);
        order_.pop_back();
    }
    return {};
}

size_t BOLACache::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

bool bolaEnabledFrom(const char* value) {
    if (value == nullptr) return true;
    const std::string v = ToLower(TrimSpace(value));
    // Unset or blank leaves the check on; any word not listed here turns it off.
    return v.empty() || v == "true" || v == "1" || v == "yes" || v == "on";
}

int64_t bolaMaxSizeFrom(const char* value) { return PositiveInt(value).value_or(BOLACache::kDefaultMaxSize); }

std::chrono::seconds bolaTTLFrom(const char* value) {
    auto n = PositiveInt(value);
    return n ? std::chrono::seconds(*n) : BOLACache::kDefaultTTL;
}

std::string extractTenantFromJWT(std::string_view header) {
    if (header.size() <= 7 || !platform::text::AsciiEqualFold(header.substr(0, 7), "Bearer ")) return {};
    const std::string_view token = TrimSpace(header.substr(7));
    if (token.empty()) return {};
    const size_t first = token.find('.');
    if (first == std::string_view::npos) return {};
    const size_t second = token.find('.', first + 1);
    // Exactly two dots are accepted. In "aa.bbb.cc" they sit at 2 and 6, so the payload is the 3
    // characters from offset 3.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return {};
    const std::string_view payload = token.substr(first + 1, second - first - 1);
    // Tokens normally use the URL alphabet without padding; the standard padded form is tried only
    // when that fails.
    std::optional<std::string> bytes = decodeBase64(payload, Base64Alphabet::URL, Base64Padding::None);
    if (!bytes) bytes = decodeBase64(payload, Base64Alphabet::Standard, Base64Padding::Required);
    if (!bytes) return {};
    auto claims = json::Parse(*bytes);
    if (!claims || claims->kind != json::Value::Kind::Object) return {};
    for (std::string_view name : kTenantClaimNames) {
        // Claims are a map: member names are exact, and a repeated one keeps its last value.
        const json::Value* claim = nullptr;
        for (const auto& [key, value] : claims->members)
            if (key == name) claim = &value;
        // A claim that is empty or not a string, such as an "aud" array, is passed over for the
        // next name.
        if (claim != nullptr && claim->kind == json::Value::Kind::String && !claim->text.empty()) return claim->text;
    }
    return {};
}

std::string extractObjectIDFromURL(std::string_view path) {
    std::string scratch;
    // Points into the matched text, which may be held by scratch, so the result is copied before
    // returning.
    re2::StringPiece id;
    if (!re2::RE2::PartialMatch(matchText(path, scratch), ObjectIDRegex(), &id)) return {};
    return std::string(id);
}

MatchResult inspectBOLA(BOLACache& cache, const platform::http::Request& r) {
    const std::string tenant = extractTenantFromJWT(r.header.GetView("Authorization"));
    if (tenant.empty()) return {};
    const std::string object = extractObjectIDFromURL(r.path);
    if (object.empty()) return {};
    if (!cache.CheckAndRecord(object, tenant).crossTenant) return {};
    MatchResult result{true, bolaSyntheticRule()};
    result.rule.Action = normalizeRuntimeAction(result.rule.Action);
    return result;
}

}  // namespace brivel::waf
