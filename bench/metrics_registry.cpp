// Hot-path costs of the metrics registry: what every request and every WAF decision pays.
#include <benchmark/benchmark.h>

#include "observability/vector.h"

namespace {

using namespace brivel::observability;

void BM_CounterInc(benchmark::State& state) {
    static Counter counter("bench_total", "");
    for (auto _ : state) counter.Inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
    static Histogram h("bench_seconds", "", {});
    for (auto _ : state) h.Observe(0.042);
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2)->UseRealTime();

// The request wrapper's lookup: an existing child by three labels, then an increment.
void BM_ExistingChildLookup(benchmark::State& state) {
    static CounterVec* vec = [] {
        auto* v = new CounterVec("bench_requests_total", "", {"method", "path", "status"});
        for (int i = 0; i < 1000; ++i) v->With({{"method", "GET"}, {"path", "/p/" + std::to_string(i)}, {"status", "200"}});
        return v;
    }();
    const std::string path = "/p/" + std::to_string(state.thread_index() * 7);
    for (auto _ : state) vec->With({{"method", "GET"}, {"path", path}, {"status", "200"}}).Inc();
}
BENCHMARK(BM_ExistingChildLookup)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
