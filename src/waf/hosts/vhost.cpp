/*
 * Decides, from one Host's settings, whether a source country or address, a method or a content
 * type is accepted and whether a rule is suppressed. Each check is independent and leaves the
 * settings unchanged, so one settings object can serve several requests at once. An empty list
 * switches its own check off.
 */
#include "waf/hosts/vhost.h"

#include <algorithm>

#include "platform/netaddr.h"
#include "platform/text.h"
#include "waf/engine/text.h"

namespace brivel::waf {

using platform::text::TrimSpace;

bool VHostConfig::countryAllowed(std::string_view ip, IPCountryResolver* resolver) const {
    if (resolver == nullptr || (CountryAllowlist.empty() && CountryDenylist.empty())) return true;
    const std::string country = ToUpper(resolver->Resolve(ip));
    for (const auto& denied : CountryDenylist) {
        // The denylist is read first, so a country on both lists is refused.
        if (ToUpper(denied) == country) return false;
    }
    if (CountryAllowlist.empty()) return true;
    // Without this test a blank allowlist entry would match a country that could not be resolved.
    if (country.empty()) return false;
    return std::ranges::any_of(CountryAllowlist, [&](const std::string& allowed) { return ToUpper(allowed) == country; });
}

bool VHostConfig::methodAllowed(std::string_view method) const {
    if (AllowedMethods.empty()) return true;
    const std::string wanted = ToUpper(TrimSpace(method));
    return std::ranges::any_of(AllowedMethods, [&](const std::string& m) { return ToUpper(TrimSpace(m)) == wanted; });
}

bool VHostConfig::contentTypeAllowed(const platform::http::Request& r) const {
    // A length of -1 (chunked or streamed) still carries a body.
    if (AllowedContentTypes.empty() || r.content_length == 0) return true;
    const std::string header = r.header.Get("Content-Type");
    if (header.empty()) return true;
    // With no ';' in the header, find returns npos and substr keeps the whole text. "Text/HTML;
    // charset=utf-8" becomes "text/html" after the next line.
    const std::string_view mediaType = std::string_view(header).substr(0, header.find(';'));
    const std::string type = ToLower(TrimSpace(mediaType));
    if (type.empty()) return true;
    for (const auto& entry : AllowedContentTypes) {
        const std::string allowed = ToLower(TrimSpace(entry));
        if (allowed.empty()) continue;
        if (allowed == type) return true;
        // "image/" admits "image/png", while "image" without the slash would have to equal the
        // whole type.
        if (allowed.ends_with('/') && type.starts_with(allowed)) return true;
    }
    return false;
}

bool VHostConfig::ruleSuppressed(std::string_view ruleID) const {
    if (ruleID.empty()) return false;
    return std::ranges::find(SuppressedRules, ruleID) != SuppressedRules.end();
}

bool VHostConfig::ipAllowed(std::string_view ip) const {
    if (IPAllowlist.empty()) return true;
    const auto addr = platform::net::ParseIP(ip);
    if (!addr) return false;
    for (const auto& entry : IPAllowlist) {
        const std::string_view cidr = TrimSpace(entry);
        // A list holding only blank or unparsable entries is not an empty list: it refuses each
        // address.
        if (cidr.empty()) continue;
        const auto network = platform::net::ParseCIDR(cidr);
        if (network && network->Contains(*addr)) return true;
    }
    return false;
}

}  // namespace brivel::waf
