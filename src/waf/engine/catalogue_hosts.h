#pragma once
// The host names inside three built-in signatures. They name third-party public services,
// which come and go, so they are kept here, in one place, as pattern fragments (dots escaped).
#include <array>
#include <string_view>

namespace brivel::waf::catalogue_hosts {

// The first two labels of Google Cloud's instance-metadata host (metadata.google.internal).
inline constexpr std::string_view kCloudMetadataHostPrefix = R"(metadata\.google)";

// Public wildcard DNS domains that resolve every name under them to the loopback address or
// to an address written into the name (a.b.c.d.nip.io). The first one also serves the
// host-header poisoning signature.
inline constexpr std::array<std::string_view, 3> kWildcardDNSDomains = {
    R"(nip\.io)",
    R"(sslip\.io)",
    R"(localtest\.me)",
};

// Callback domains of public out-of-band interaction-testing services (interactsh, Burp
// Collaborator and similar), whose appearance in a request means that someone is probing for
// blind injections.
inline constexpr std::array<std::string_view, 10> kOASTCallbackDomains = {
    R"(oastify\.com)",
    R"(burpcollaborator\.net)",
    R"(oast\.pro)",
    R"(oast\.live)",
    R"(oast\.site)",
    R"(oast\.online)",
    R"(oast\.fun)",
    R"(oast\.me)",
    R"(interact\.sh)",
    R"(dnslog\.cn)",
};

}  // namespace brivel::waf::catalogue_hosts
