// Rendering the exposition of the whole product catalogue plus 10,000 request children: the
// cost of one scrape of a busy service.
#include <benchmark/benchmark.h>

#include "metrics/metrics_native.h"

namespace {

void BM_RenderCatalogue(benchmark::State& state) {
    auto m = brivel::metrics::NewWithRegistry("dashboard", nullptr);
    for (int i = 0; i < 5000; ++i) {
        const std::string path = "/v1/peers/" + std::to_string(i);
        m->HTTPRequestsTotal->With({{"method", "GET"}, {"path", path}, {"status", "200"}}).Add(i);
        m->HTTPRequestDuration->With({{"method", "GET"}, {"path", path}, {"status", "200"}}).Observe(0.001 * i);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        m->Registry->AppendPrometheus(text);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
