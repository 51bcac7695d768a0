/*
 * Turns an environment text into the bound on remembered keys, holds that bound, and tallies
 * evictions for a metric and a periodic summary. Add raises the running total; TakeDue compares it
 * with the amount already summed up and hands out the difference once a summary is due. The
 * atomics are relaxed because no other data is published through them.
 */
#include "waf/detectors/tracked_clients.h"


#include "platform/strconv.h"
#include "waf/engine/metrics.h"

namespace brivel::waf {

size_t maxTrackedClientsFrom(const char* envValue) {
    if (envValue == nullptr) return kDefaultMaxTrackedClients;
    auto n = platform::strconv::ParseInt(envValue, 10);
    return n && *n > 0 ? static_cast<size_t>(*n) : kDefaultMaxTrackedClients;
}

namespace {
std::atomic<size_t> configuredBound{kDefaultMaxTrackedClients};
}  // namespace

size_t MaxTrackedClients() { return configuredBound.load(std::memory_order_relaxed); }

void ConfigureMaxTrackedClients(size_t bound) { configuredBound.store(bound, std::memory_order_relaxed); }

void evictionTally::Add(uint64_t n) {
    total_.fetch_add(n, std::memory_order_relaxed);
    Metrics().ClientStateEvictionsTotal->Add(n);
}

uint64_t evictionTally::TakeDue(std::chrono::steady_clock::time_point now) {
    // Called for every counted request: without news, two relaxed loads and no lock.
    if (total_.load(std::memory_order_relaxed) == summarised_.load(std::memory_order_relaxed)) return 0;
    const int64_t ticks = now.time_since_epoch().count();
    if (ticks < nextSummaryAt_.load(std::memory_order_relaxed)) return 0;
    std::lock_guard lock(mu_);
    // Two callers can both pass the check above before either holds the lock; the second then
    // finds the moved time here.
    if (ticks < nextSummaryAt_.load(std::memory_order_relaxed)) return 0;
    // Read once, so evictions added meanwhile wait for the next summary: 7 counted and 5 summed up
    // returns 2 and stores 7.
    const uint64_t total = total_.load(std::memory_order_relaxed);
    const uint64_t fresh = total - summarised_.load(std::memory_order_relaxed);
    if (fresh == 0) return 0;
    summarised_.store(total, std::memory_order_relaxed);
    nextSummaryAt_.store((now + kSummaryInterval).time_since_epoch().count(), std::memory_order_relaxed);
    return fresh;
}

evictionTally& ClientStateEvictions() {
    static evictionTally* tally = new evictionTally();  // process-wide, never torn down
    return *tally;
}

}  // namespace brivel::waf
