// Evaluate of the abuse-pressure detector with 100,000 distinct client addresses in its windows,
// under the amortised sweep the service runs and under the sweep on every call that it
// replaces, in the same run. Single-threaded. The detector's clock is simulated: one second
// passes every 10,000 requests, and the requests cycle through the 100,000 clients, so every
// client stays inside the 60-second window (and each client's keys stay alive).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "waf/abuse_pressure.h"

namespace {

using brivel::waf::pressureDetector;
using brivel::waf::windowCounter;

constexpr int kClients = 100'000;
constexpr int64_t kRequestsPerSecond = 10'000;
constexpr int64_t kStartSeconds = 1'700'000'000;

struct Traffic {
    int64_t requests = 0;
    pressureDetector detector{[this] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(kStartSeconds + requests / kRequestsPerSecond));
    }};
    std::vector<std::string> peers;  // distinct public addresses (198.18.0.0/15), with a port
    platform::http::Request request;

    explicit Traffic(windowCounter::SweepPolicy policy) {
        peers.reserve(kClients);
        for (int i = 0; i < kClients; ++i) {
            peers.push_back("198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                            std::to_string(i % 256) + ":40000");
        }
        request.method = "GET";
        request.path = "/v1/projects";
        request.header.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0");
        request.header.Add("Cookie", "brivel_session=3f9a1c2b7d; theme=dark");
        // Every client once, then the policy under test.
        for (int i = 0; i < kClients; ++i) Next();
        detector.setSweepPolicy(policy);
    }

    int64_t Next() {
        request.remote_addr = peers[requests % kClients];
        ++requests;
        return detector.Evaluate(request).Score;
    }
};

void BM_Evaluate(benchmark::State& state, windowCounter::SweepPolicy policy) {
    static std::unique_ptr<Traffic> traffic[2];
    auto& t = traffic[policy == windowCounter::SweepPolicy::EveryCall];
    if (!t) t = std::make_unique<Traffic>(policy);
    for (auto _ : state) benchmark::DoNotOptimize(t->Next());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Evaluate, amortised_sweep, windowCounter::SweepPolicy::Amortised);
BENCHMARK_CAPTURE(BM_Evaluate, sweep_every_call, windowCounter::SweepPolicy::EveryCall);

}  // namespace

BENCHMARK_MAIN();
