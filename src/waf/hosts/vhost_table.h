#pragma once
// The keyed tables behind the per-host rate limiter and anomaly detector: one shared entry per
// key, created on first use, with a hard bound on both the number of entries and the bytes of
// their keys (keys carry client-chosen Host values), and eviction of entries left idle.
//
// The table's reader/writer lock guards only the map; entries guard themselves, and an entry is
// used after the table lock has been released, so no caller ever holds two locks. An entry's
// last use is an atomic stamp so that eviction can read it without the entry's lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brivel::waf {

template <class T>
class IdleEvictingTable {
public:
    using Clock = std::chrono::steady_clock;

    // A table that is full refuses new keys, but first (at most once a second) drops the
    // entries idle for longer than maxIdle; it also drops them every maxIdle while it grows.
    IdleEvictingTable(size_t maxEntries, size_t maxKeyBytes, std::chrono::nanoseconds maxIdle)
        : maxEntries_(maxEntries), maxKeyBytes_(maxKeyBytes), maxIdle_(maxIdle) {}

    // The entry of key, made by make() when missing; null when the table is full. Marks the
    // entry as used at now.
    template <class Make>
    std::shared_ptr<T> getOrCreate(std::string_view key, Clock::time_point now, Make&& make) {
        {
            std::shared_lock lock(mu_);
            if (auto it = entries_.find(key); it != entries_.end()) return touched(it->second, now);
        }
        std::unique_lock lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end()) return touched(it->second, now);
        const bool full = !hasRoomFor(key);
        if (now - lastSweep_ >= (full ? kMinSweepGap : maxIdle_)) sweepLocked(now);
        if (!hasRoomFor(key)) return nullptr;
        auto [it, inserted] = entries_.try_emplace(std::string(key));
        it->second.value = make();
        keyBytes_ += key.size();
        return touched(it->second, now);
    }

    // The entry of key, or null; not counted as a use.
    std::shared_ptr<T> find(std::string_view key) const {
        std::shared_lock lock(mu_);
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : it->second.value;
    }

    // Drops every entry not used for longer than maxIdle; returns how many went.
    size_t evictIdle(Clock::time_point now) {
        std::unique_lock lock(mu_);
        return sweepLocked(now);
    }

    size_t size() const {
        std::shared_lock lock(mu_);
        return entries_.size();
    }

private:
    static constexpr std::chrono::seconds kMinSweepGap{1};

    struct Slot {
        std::shared_ptr<T> value;
        std::atomic<Clock::rep> lastUse{0};
    };

    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    static std::shared_ptr<T> touched(Slot& slot, Clock::time_point now) {
        slot.lastUse.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        return slot.value;
    }

    bool hasRoomFor(std::string_view key) const {
        return entries_.size() < maxEntries_ && keyBytes_ + key.size() <= maxKeyBytes_;
    }

    size_t sweepLocked(Clock::time_point now) {
        lastSweep_ = now;
        size_t removed = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            const Clock::time_point used{Clock::duration(it->second.lastUse.load(std::memory_order_relaxed))};
            if (now - used > maxIdle_) {
                keyBytes_ -= it->first.size();
                it = entries_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    const size_t maxEntries_;
    const size_t maxKeyBytes_;
    const std::chrono::nanoseconds maxIdle_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> entries_;
    size_t keyBytes_ = 0;
    Clock::time_point lastSweep_{};
};

}  // namespace brivel::waf
