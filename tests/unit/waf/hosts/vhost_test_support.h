#pragma once
// Stand-ins for the per-host collaborators: a store of Host settings, a country table and a
// clock that moves only when told. All are safe to share between threads.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "waf/hosts/vhost.h"

namespace brivel::waf::testing {

class FakeVHostStore final : public VHostStore {
public:
    void Set(VHostConfig cfg) {
        std::lock_guard lock(mu_);
        std::string host = cfg.Host;
        configs_[std::move(host)] = std::make_shared<const VHostConfig>(std::move(cfg));
    }

    std::shared_ptr<const VHostConfig> Lookup(std::string_view host) override {
        std::lock_guard lock(mu_);
        const auto it = configs_.find(host);
        return it == configs_.end() ? nullptr : it->second;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const VHostConfig>, std::less<>> configs_;
};

class FakeCountryResolver final : public IPCountryResolver {
public:
    explicit FakeCountryResolver(std::map<std::string, std::string, std::less<>> countries)
        : countries_(std::move(countries)) {}

    std::string Resolve(std::string_view ip) override {
        const auto it = countries_.find(ip);
        return it == countries_.end() ? std::string() : it->second;
    }

private:
    const std::map<std::string, std::string, std::less<>> countries_;
};

// Starts well away from the clock's epoch so that "never" and "now" differ.
class ManualClock {
public:
    using Clock = std::chrono::steady_clock;

    Clock::time_point Now() const { return Clock::time_point(Clock::duration(ns_.load())); }
    void Advance(std::chrono::nanoseconds d) { ns_ += std::chrono::duration_cast<Clock::duration>(d).count(); }
    std::function<Clock::time_point()> Fn() {
        return [this] { return Now(); };
    }

private:
    std::atomic<Clock::rep> ns_{std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1000)).count()};
};

}  // namespace brivel::waf::testing
