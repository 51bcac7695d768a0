#pragma once
// Default file locations, derived from the user configuration directory.
#include <optional>
#include <string>

#include "config/config.h"

namespace brivel::config {

// $XDG_CONFIG_HOME when it holds an absolute path, else $HOME/.config; nullopt when neither is
// usable.
std::optional<std::string> UserConfigDir(const Environment& env);

struct DefaultPaths {
    std::string identity;         // <dir>/brivel/brivel_agent_identity.json
    std::string ingressIdentity;  // ingress_identity.json next to the identity file
    std::string store;            // <dir>/brivel/coordinator_store.json
    std::string acmeCache;        // <dir>/brivel/acme
};
// Without a configuration directory the files are named relative to the working directory.
DefaultPaths DefaultPathsFor(const Environment& env);

}  // namespace brivel::config
