#pragma once
// The registry of a service's metric families. It holds references to families that their
// owners create and update; it never removes one. Its lock is taken only to add a family and
// to read the whole registry. Lock order everywhere: registry, then vector, then histogram.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "observability/types.h"
#include "observability/vector.h"
#include "platform/error.h"

namespace brivel::observability {

// Readable name of a C++ type, for error messages.
std::string TypeName(const std::type_info& type);

class MetricsRegistry {
public:
    explicit MetricsRegistry(std::string service) : service_(std::move(service)) {}

    // Adds any of the six sorts under its name; a null pointer is accepted and ignored, any other
    // type fails with "unsupported metric type <type>".
    template <class T>
    platform::Status Register(const std::shared_ptr<T>& metric) {
        if (!metric) return {};
        if constexpr (std::is_same_v<T, Counter>) return RegisterCounter(metric);
        else if constexpr (std::is_same_v<T, Gauge>) return RegisterGauge(metric);
        else if constexpr (std::is_same_v<T, Histogram>) return RegisterHistogram(metric);
        else if constexpr (std::is_same_v<T, CounterVec>) return RegisterCounterVec(metric);
        else if constexpr (std::is_same_v<T, GaugeVec>) return RegisterGaugeVec(metric);
        else if constexpr (std::is_same_v<T, HistogramVec>) return RegisterHistogramVec(metric);
        else return platform::Fail("unsupported metric type *" + TypeName(typeid(T)));
    }

    // Each fails with "<sort> <name> already registered" when its sort already holds the name;
    // names are unique per sort only.
    platform::Status RegisterCounter(std::shared_ptr<Counter> c);
    platform::Status RegisterGauge(std::shared_ptr<Gauge> g);
    platform::Status RegisterHistogram(std::shared_ptr<Histogram> h);
    platform::Status RegisterCounterVec(std::shared_ptr<CounterVec> cv);
    platform::Status RegisterGaugeVec(std::shared_ptr<GaugeVec> gv);
    platform::Status RegisterHistogramVec(std::shared_ptr<HistogramVec> hv);

    // Registers each in order; the first failure is a programming error (throws ProgrammingError).
    template <class... Ts>
    void MustRegister(const std::shared_ptr<Ts>&... metrics) {
        (MustSucceed(Register(metrics)), ...);
    }

    // Renders every family in the Prometheus text format 0.0.4 into memory, then hands the whole
    // text to the sink in one call (after the registry's lock is released) and returns its result.
    using Sink = std::function<platform::Status(std::string_view)>;
    platform::Status WritePrometheus(const Sink& sink) const;
    // Appends the exposition text to out.
    void AppendPrometheus(std::string& out) const;

    // One flat value per plain family and per vector child: counters, gauges, histograms,
    // then the children of counter, gauge and histogram vectors.
    std::vector<MetricSnapshot> GetAllMetrics() const;

    const std::string& Service() const { return service_; }

private:
    static void MustSucceed(const platform::Status& st);

    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<Counter>> counters_;
    std::map<std::string, std::shared_ptr<Gauge>> gauges_;
    std::map<std::string, std::shared_ptr<Histogram>> histograms_;
    std::map<std::string, std::shared_ptr<CounterVec>> counterVecs_;
    std::map<std::string, std::shared_ptr<GaugeVec>> gaugeVecs_;
    std::map<std::string, std::shared_ptr<HistogramVec>> histogramVecs_;
    std::string service_;
    // Size of the last rendering: the next one reserves about that much up front instead of
    // growing (and copying) a buffer of several megabytes step by step.
    mutable std::atomic<size_t> renderSizeHint_{0};
};

std::shared_ptr<MetricsRegistry> NewMetricsRegistry(std::string service);

}  // namespace brivel::observability
