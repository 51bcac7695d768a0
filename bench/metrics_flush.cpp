// One flush of 10,000 snapshots into PostgreSQL (20 transactions of 500 rows). Needs a server:
// set BRIVEL_TEST_PG_DSN (scripts/pg-test-cluster start DIR PORT prints one).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "observability/observability.h"

namespace {

using namespace brivel::observability;

void BM_Flush10000(benchmark::State& state) {
    const char* dsn = std::getenv("BRIVEL_TEST_PG_DSN");
    if (!dsn || !*dsn) {
        state.SkipWithError("BRIVEL_TEST_PG_DSN is not set");
        return;
    }
    Config cfg = DefaultConfig("bench");
    cfg.PostgresDSN = dsn;
    cfg.FlushInterval = std::chrono::hours(1);
    auto o = New(cfg, nullptr);
    if (!o) {
        state.SkipWithError(o.error().message().c_str());
        return;
    }
    // The storage's four self-metrics plus 9,996 children.
    auto vec = NewCounterVec("bench_flush_total", "", {"path"});
    (*o)->Registry()->MustRegister(vec);
    for (int i = 0; i < 9996; ++i) vec->With({{"path", "/p/" + std::to_string(i)}}).Add(i);
    for (auto _ : state) {
        if (auto st = (*o)->Storage()->Flush(); !st) {
            state.SkipWithError(st.error().message().c_str());
            break;
        }
    }
    state.counters["rows"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    (void)(*o)->Shutdown();
}
BENCHMARK(BM_Flush10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
