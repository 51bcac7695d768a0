#pragma once
// The optional GeoIP resolver that gives reputation data (autonomous system, provider,
// country) for a client address. This service installs none and opens no database: the
// interface exists so that a resolver backed by MaxMind DB files can be installed without
// changing its callers. Without one every lookup yields empty metadata.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netaddr.h"

namespace brivel::waf {

struct ReputationMetadata {
    std::optional<uint32_t> ASN;
    std::optional<std::string> ISP;
    std::optional<std::string> Country;
};

// The records a GeoIP database yields for an address.
struct ASNRecord {
    uint32_t autonomous_system_number = 0;
    std::string autonomous_system_organization;
};
struct CountryRecord {
    std::string country_iso_code;
    std::string registered_country_iso_code;
};

// One open database; a lookup that fails or finds nothing answers nullopt.
class ASNDatabase {
public:
    virtual ~ASNDatabase() = default;
    virtual std::optional<ASNRecord> Lookup(const platform::net::Addr& addr) const = 0;
};
class CountryDatabase {
public:
    virtual ~CountryDatabase() = default;
    virtual std::optional<CountryRecord> Lookup(const platform::net::Addr& addr) const = 0;
};

class Resolver {
public:
    Resolver(std::shared_ptr<const ASNDatabase> asnDB, std::shared_ptr<const CountryDatabase> countryDB)
        : asnDB_(std::move(asnDB)), countryDB_(std::move(countryDB)) {}

    // What the databases know of the trimmed address text; empty for a text that is no address.
    ReputationMetadata Lookup(std::string_view address) const;

private:
    std::shared_ptr<const ASNDatabase> asnDB_;
    std::shared_ptr<const CountryDatabase> countryDB_;
};

// The process-wide resolver, or null (always null in this service unless one is installed).
std::shared_ptr<const Resolver> GetResolver();
void SetResolver(std::shared_ptr<const Resolver> resolver);

// Lookup through a resolver that may be absent.
ReputationMetadata Lookup(const Resolver* resolver, std::string_view address);

}  // namespace brivel::waf
