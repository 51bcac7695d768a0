/*
 * Keeps a list of networks behind a reader-writer lock; Allow parses the address before locking,
 * so text that does not parse is refused without waiting for a writer.
 */
#include "waf/hosts/ip_allowlist.h"

#include <algorithm>
#include <mutex>

namespace brivel::waf {

bool IPAllowlist::Allow(std::string_view ip) const {
    const auto addr = platform::net::ParseIP(ip);
    if (!addr) return false;
    std::shared_lock lock(mu_);
    return std::ranges::any_of(cidrs_, [&](const platform::net::Prefix& network) { return network.Contains(*addr); });
}

size_t IPAllowlist::Size() const {
    std::shared_lock lock(mu_);
    return cidrs_.size();
}

void IPAllowlist::Replace(std::vector<platform::net::Prefix> cidrs) {
    std::unique_lock lock(mu_);
    // The old list moves into the parameter, which outlives the lock, so its memory is freed after
    // readers can proceed.
    cidrs_.swap(cidrs);
}

}  // namespace brivel::waf
