/*
 * Picks default file locations by finding a user configuration directory through the supplied
 * environment function and placing the files in its brivel subdirectory. When no directory is
 * found, bare relative names stay in force.
 */
#include "config/paths.h"

#include <initializer_list>
#include <string_view>

#include "platform/path.h"

namespace brivel::config {
namespace {

// The non-empty elements joined with '/' and cleaned, as file paths are joined on Unix.
std::string Join(std::initializer_list<std::string_view> elems) {
    std::string joined;
    for (std::string_view e : elems) {
        // Skipping empty elements avoids a stray leading slash, which would turn a relative path
        // into an absolute one.
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return joined.empty() ? std::string() : platform::path::Clean(joined);
}

std::string Dir(std::string_view path) { return platform::path::Clean(platform::path::Split(path).dir); }

}  // namespace

std::optional<std::string> UserConfigDir(const Environment& env) {
    auto xdg = env("XDG_CONFIG_HOME");
    // A relative value is ignored and HOME is tried instead.
    if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
    auto home = env("HOME");
    if (home && !home->empty()) return *home + "/.config";
    return std::nullopt;
}

DefaultPaths DefaultPathsFor(const Environment& env) {
    DefaultPaths paths{"brivel_agent_identity.json", "", "brivel_coordinator_store.json", "brivel_acme"};
    if (auto dir = UserConfigDir(env)) {
        paths.identity = Join({*dir, "brivel", "brivel_agent_identity.json"});
        paths.store = Join({*dir, "brivel", "coordinator_store.json"});
        paths.acmeCache = Join({*dir, "brivel", "acme"});
    }
    // Must follow the choice of identity path: with HOME=/root it gives
    // /root/.config/brivel/ingress_identity.json.
    paths.ingressIdentity = Join({Dir(paths.identity), "ingress_identity.json"});
    return paths;
}

}  // namespace brivel::config
