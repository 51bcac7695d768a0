#pragma once
// The global allowlist: clients inside these networks skip the whole WAF. Read on every
// request, replaced rarely, so readers share the lock.
#include <cstddef>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/netaddr.h"

namespace brivel::waf {

class IPAllowlist {
public:
    IPAllowlist() = default;
    explicit IPAllowlist(std::vector<platform::net::Prefix> cidrs) : cidrs_(std::move(cidrs)) {}

    // ip must be an address (no zone, no blanks) inside one of the networks. An IPv4-mapped
    // IPv6 address counts as its IPv4 address.
    bool Allow(std::string_view ip) const;

    // Number of networks.
    size_t Size() const;

    void Replace(std::vector<platform::net::Prefix> cidrs);

private:
    mutable std::shared_mutex mu_;
    std::vector<platform::net::Prefix> cidrs_;
};

}  // namespace brivel::waf
