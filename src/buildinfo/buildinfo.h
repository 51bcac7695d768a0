#pragma once
// Facts fixed when the executable is built, reported by the build information endpoint.
#include <string_view>

namespace brivel::buildinfo {

// Dotted version ("0.9.250.127": the release tag, then the commits since it).
extern const std::string_view Version;
// Source revision the executable was built from ("-dirty" when it had local changes).
extern const std::string_view Commit;
// Build time, RFC 3339 in UTC ("2025-01-31T12:00:00Z").
extern const std::string_view Date;

}  // namespace brivel::buildinfo
