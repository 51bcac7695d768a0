/*
 * Files metric families into one map per sort and flattens the whole registry into plain values
 * for storage. The registration methods share one template that holds the registry lock
 * exclusively, while flattening holds it shared, so no family can be added midway. Metric updates
 * do not take that lock, so values in one result may stem from slightly different moments.
 */
#include "observability/registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

namespace brivel::observability {
namespace {

template <class T>
platform::Status Add(std::shared_mutex& mu, std::map<std::string, std::shared_ptr<T>>& families, std::string_view sort,
                     std::shared_ptr<T> metric) {
    // Null counts as success and must be caught here, since the name is read through the pointer
    // below.
    if (!metric) return {};
    std::unique_lock lock(mu);
    // An existing entry stays untouched: a second counter named hits fails with "counter hits
    // already registered".
    const auto [it, added] = families.try_emplace(metric->Name(), metric);
    if (!added) return platform::Fail(std::string(sort) + " " + metric->Name() + " already registered");
    return {};
}

// Counts above 2^53 may lose their lowest digits in the double.
MetricSnapshot Snapshot(const Labels& labels, const Counter& c) {
    return {c.Name(), MetricType::Counter, static_cast<double>(c.Get()), 0, labels};
}

MetricSnapshot Snapshot(const Labels& labels, const Gauge& g) { return {g.Name(), MetricType::Gauge, g.Get(), 0, labels}; }

MetricSnapshot Snapshot(const Labels& labels, const Histogram& h) {
    const auto s = h.GetSnapshot();
    return {h.Name(), MetricType::Histogram, s.Sum, s.Count, labels};
}

}  // namespace

std::string TypeName(const std::type_info& type) {
    int status = 0;
    // The demangler returns malloc memory, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

platform::Status MetricsRegistry::RegisterCounter(std::shared_ptr<Counter> c) { return Add(mu_, counters_, "counter", std::move(c)); }
platform::Status MetricsRegistry::RegisterGauge(std::shared_ptr<Gauge> g) { return Add(mu_, gauges_, "gauge", std::move(g)); }
platform::Status MetricsRegistry::RegisterHistogram(std::shared_ptr<Histogram> h) {
    return Add(mu_, histograms_, "histogram", std::move(h));
}
platform::Status MetricsRegistry::RegisterCounterVec(std::shared_ptr<CounterVec> cv) {
    return Add(mu_, counterVecs_, "counterVec", std::move(cv));
}
platform::Status MetricsRegistry::RegisterGaugeVec(std::shared_ptr<GaugeVec> gv) {
    return Add(mu_, gaugeVecs_, "gaugeVec", std::move(gv));
}
platform::Status MetricsRegistry::RegisterHistogramVec(std::shared_ptr<HistogramVec> hv) {
    return Add(mu_, histogramVecs_, "histogramVec", std::move(hv));
}

// Families registered before the failing one stay registered.
void MetricsRegistry::MustSucceed(const platform::Status& st) {
    if (!st) throw ProgrammingError(st.error().message());
}

std::vector<MetricSnapshot> MetricsRegistry::GetAllMetrics() const {
    static const Labels kNone;
    std::vector<MetricSnapshot> out;
    std::shared_lock lock(mu_);
    // Vector children are not counted here, so the buffer may still grow below.
    out.reserve(counters_.size() + gauges_.size() + histograms_.size());
    for (const auto& [name, c] : counters_) out.push_back(Snapshot(kNone, *c));
    for (const auto& [name, g] : gauges_) out.push_back(Snapshot(kNone, *g));
    for (const auto& [name, h] : histograms_) out.push_back(Snapshot(kNone, *h));
    auto children = [&out](const auto& vecs) {
        for (const auto& [name, vec] : vecs)
            vec->ForEach([&out](const Labels& labels, const auto& child) { out.push_back(Snapshot(labels, child)); });
    };
    children(counterVecs_);
    children(gaugeVecs_);
    children(histogramVecs_);
    return out;
}

std::shared_ptr<MetricsRegistry> NewMetricsRegistry(std::string service) {
    return std::make_shared<MetricsRegistry>(std::move(service));
}

}  // namespace brivel::observability
