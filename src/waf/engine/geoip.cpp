/*
 * Turns a client address into network and country metadata through up to two databases, and keeps
 * the process-wide resolver behind a reader-writer lock. Callers leave the lock with a shared
 * pointer, so a replaced resolver lives on until its last user lets go.
 */
#include "waf/engine/geoip.h"

#include <mutex>
#include <shared_mutex>

#include "platform/text.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;

struct GlobalResolver {
    std::shared_mutex mu;
    std::shared_ptr<const Resolver> resolver;
};

GlobalResolver& Global() {
    static GlobalResolver* global = new GlobalResolver();  // process-wide, never torn down
    return *global;
}

}  // namespace

ReputationMetadata Resolver::Lookup(std::string_view address) const {
    ReputationMetadata meta;
    auto addr = platform::net::ParseAddr(TrimSpace(address));
    if (!addr) return meta;
    // The databases are independent: when one is absent or has no record, the other still fills
    // its fields.
    if (asnDB_) {
        if (auto rec = asnDB_->Lookup(*addr)) {
            // Zero is the record's default, so it leaves ASN unset instead of reporting number 0.
            if (rec->autonomous_system_number != 0) meta.ASN = rec->autonomous_system_number;
            const std::string_view isp = TrimSpace(rec->autonomous_system_organization);
            if (!isp.empty()) meta.ISP = std::string(isp);
        }
    }
    if (countryDB_) {
        if (auto rec = countryDB_->Lookup(*addr)) {
            std::string_view code = TrimSpace(rec->country_iso_code);
            // The registered country is used only when the first code is blank after trimming.
            if (code.empty()) code = TrimSpace(rec->registered_country_iso_code);
            if (!code.empty()) meta.Country = ToUpper(code);
        }
    }
    return meta;
}

std::shared_ptr<const Resolver> GetResolver() {
    GlobalResolver& g = Global();
    std::shared_lock lock(g.mu);
    return g.resolver;
}

void SetResolver(std::shared_ptr<const Resolver> resolver) {
    GlobalResolver& g = Global();
    std::unique_lock lock(g.mu);
    g.resolver = std::move(resolver);
}

ReputationMetadata Lookup(const Resolver* resolver, std::string_view address) {
    if (resolver == nullptr) return {};
    return resolver->Lookup(address);
}

}  // namespace brivel::waf
