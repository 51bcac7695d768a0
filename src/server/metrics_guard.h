#pragma once
// Access guard in front of the metrics endpoint: open when public; otherwise a bearer token when
// one is configured, else a client-address allowlist, else loopback clients only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/netaddr.h"

namespace brivel::server {

// Entries of allowed are single addresses or CIDR networks; unparseable entries are ignored.
// The token is compared in constant time and never logged.
platform::http::Handler ProtectMetricsWithIPAllowlist(platform::http::Handler next, std::string apiToken,
                                                      bool isPublic, std::vector<std::string> allowed);

// The client address of a connection's remote address text ("host:port" or a bare host),
// IPv4-mapped addresses reduced to IPv4; nothing for text that is not an address or carries an
// IPv6 zone. Forwarding headers are never consulted.
std::optional<platform::net::Addr> extractRemoteIP(std::string_view remoteAddr);

}  // namespace brivel::server
