#pragma once
// The bound on what the detectors remember per client. Their maps are keyed by what a client
// chooses: its address (an IPv6 client owns 2^64 of them), its network, the path it asks for
// and the agent it names. Each map keeps at most MaxTrackedClients() keys; when a new key
// arrives at a full map, the key counted least recently goes first. A client that keeps
// sending is always among the most recent, so it is counted from its first request and its
// verdicts are those of an unbounded map; only keys idle for longer than the rest lose their
// counts early.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace brivel::waf {

inline constexpr size_t kDefaultMaxTrackedClients = 100000;

// A positive base-10 integer, else the default.
size_t maxTrackedClientsFrom(const char* envValue);
// BRIVEL_WAF_MAX_CLIENTS as configured at start (the default until then). The detectors take
// it when they are made, so it is configured before they are.
size_t MaxTrackedClients();
void ConfigureMaxTrackedClients(size_t bound);

// Keys evicted to make room, over all the detectors' maps: counted in the WAF metric
// brivel_waf_client_state_evictions_total and summed up in a log line at most once a minute.
class evictionTally {
public:
    static constexpr std::chrono::minutes kSummaryInterval{1};

    void Add(uint64_t n = 1);
    uint64_t total() const { return total_.load(std::memory_order_relaxed); }

    // The evictions since the previous summary, when there are some and the previous summary
    // is at least kSummaryInterval old; 0 otherwise. Each eviction is summed up once.
    uint64_t TakeDue(std::chrono::steady_clock::time_point now);

private:
    std::atomic<uint64_t> total_{0};
    std::atomic<int64_t> nextSummaryAt_{INT64_MIN};  // steady ticks; checked before locking
    std::mutex mu_;                        // one summary at a time
    std::atomic<uint64_t> summarised_{0};  // written under mu_
};

// The process-wide tally the service's detectors count into.
evictionTally& ClientStateEvictions();

}  // namespace brivel::waf
