// Evaluate of the abuse-pressure detector with 100,000 distinct client addresses in its windows,
// with the counters removing expired keys oldest first (what the service runs) and with the
// full scan of every counter on every call that it replaces, in the same run. Single-threaded.
// The detector's clock is simulated: one second passes every 10,000 requests, and the requests
// cycle through the 100,000 clients (100 per /24 network, over 1,000 paths and 1,000 user
// agents), so every client stays inside the 60-second window and every verdict is "allow": the
// figure is the cost of counting, not of recording verdicts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "waf/detectors/abuse_pressure.h"

namespace {

using brivel::waf::pressureDetector;
using brivel::waf::windowCounter;

constexpr int kClients = 100'000;
constexpr int64_t kRequestsPerSecond = 10'000;
constexpr int64_t kStartSeconds = 1'700'000'000;

constexpr int kVariants = 1000;  // paths and user agents

struct Traffic {
    int64_t requests = 0;
    pressureDetector detector{[this] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(kStartSeconds + requests / kRequestsPerSecond));
    }};
    std::vector<std::string> peers;  // distinct public addresses with a port
    std::vector<std::string> paths;
    std::vector<std::string> agents;
    platform::http::Request request;

    explicit Traffic(windowCounter::SweepPolicy policy) {
        peers.reserve(kClients);
        for (int i = 0; i < kClients; ++i) {
            const int network = i / 100;
            peers.push_back("11." + std::to_string(network / 256) + "." + std::to_string(network % 256) + "." +
                            std::to_string(i % 100 + 1) + ":40000");
        }
        for (int i = 0; i < kVariants; ++i) {
            paths.push_back("/v1/projects/" + std::to_string(i) + "/nodes");
            agents.push_back("Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121." + std::to_string(i));
        }
        request.method = "GET";
        request.header.Add("Cookie", "brivel_session=3f9a1c2b7d; theme=dark");
        // Every client once, then the policy under test.
        for (int i = 0; i < kClients; ++i) Next();
        detector.setSweepPolicy(policy);
    }

    int64_t Next() {
        const int64_t i = requests++;
        request.remote_addr = peers[i % kClients];
        request.path = paths[i % kVariants];
        request.header.Set("User-Agent", agents[i % kVariants]);
        return detector.Evaluate(request).Score;
    }
};

void BM_Evaluate(benchmark::State& state, windowCounter::SweepPolicy policy) {
    static std::unique_ptr<Traffic> traffic[2];
    auto& t = traffic[policy == windowCounter::SweepPolicy::FullScan];
    if (!t) t = std::make_unique<Traffic>(policy);
    int64_t maxScore = 0;
    for (auto _ : state) maxScore = std::max(maxScore, t->Next());
    state.SetItemsProcessed(state.iterations());
    state.counters["max_score"] = static_cast<double>(maxScore);
}

BENCHMARK_CAPTURE(BM_Evaluate, expiry_order, windowCounter::SweepPolicy::ExpiryOrder);
BENCHMARK_CAPTURE(BM_Evaluate, full_scan_every_call, windowCounter::SweepPolicy::FullScan);

}  // namespace

BENCHMARK_MAIN();
