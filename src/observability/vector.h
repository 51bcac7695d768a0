#pragma once
// Metric vectors: families of counters, gauges or histograms with one child per distinct label
// set, created on first use and kept for the life of the vector. Looking up an existing child
// takes only the vector's shared lock and builds one key string.
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "observability/types.h"

namespace brivel::observability {

// One label given by reference, for lookups that should not build a Labels map.
using LabelPair = std::pair<std::string_view, std::string_view>;

// The child map shared by the three vector sorts. The key encodes the label set so that equal
// sets, and only those, share a key, whatever bytes the names and values hold.
template <class Metric>
class ChildMap {
public:
    using Make = std::function<std::shared_ptr<Metric>()>;

    // The child for a label set; a name given twice keeps its first value.
    Metric& Get(std::span<const LabelPair> labels, const Make& make);
    Metric& Get(const Labels& labels, const Make& make);

    // Calls fn(labels, metric) for every child under the shared lock.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        std::shared_lock lock(mu_);
        for (const auto& [key, child] : children_) fn(child.labels, *child.metric);
    }

    size_t Size() const;

private:
    struct Child {
        Labels labels;
        std::shared_ptr<Metric> metric;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Metric& Find(std::string_view key, const std::function<Labels()>& labels, const Make& make);

    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, Child, KeyHash, std::equal_to<>> children_;
};

class CounterVec {
public:
    CounterVec(std::string name, std::string help, std::vector<std::string> labelNames);

    // Children are made with NewCounter, so an invalid family name throws ProgrammingError here.
    Counter& With(const Labels& labels);
    Counter& With(std::initializer_list<LabelPair> labels) { return With(std::span(labels.begin(), labels.size())); }
    Counter& With(std::span<const LabelPair> labels);
    // Pairs the i-th declared label name with the i-th value; a count mismatch throws
    // ProgrammingError "CounterVec %q: expected %d label values, got %d".
    Counter& WithLabelValues(std::span<const std::string_view> values);
    Counter& WithLabelValues(std::initializer_list<std::string_view> values) {
        return WithLabelValues(std::span(values.begin(), values.size()));
    }

    template <class Fn>
    void ForEach(Fn&& fn) const { children_.ForEach(std::forward<Fn>(fn)); }

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const std::vector<std::string>& LabelNames() const { return labelNames_; }
    size_t Size() const { return children_.Size(); }

private:
    std::shared_ptr<Counter> MakeChild() const;

    std::string name_;
    std::string help_;
    std::vector<std::string> labelNames_;
    ChildMap<Counter> children_;
};

class GaugeVec {
public:
    GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);

    Gauge& With(const Labels& labels);
    Gauge& With(std::initializer_list<LabelPair> labels) { return With(std::span(labels.begin(), labels.size())); }
    Gauge& With(std::span<const LabelPair> labels);
    // A count mismatch throws ProgrammingError "GaugeVec %q: expected %d label values, got %d".
    Gauge& WithLabelValues(std::span<const std::string_view> values);
    Gauge& WithLabelValues(std::initializer_list<std::string_view> values) {
        return WithLabelValues(std::span(values.begin(), values.size()));
    }

    template <class Fn>
    void ForEach(Fn&& fn) const { children_.ForEach(std::forward<Fn>(fn)); }

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const std::vector<std::string>& LabelNames() const { return labelNames_; }
    size_t Size() const { return children_.Size(); }

private:
    std::shared_ptr<Gauge> MakeChild() const;

    std::string name_;
    std::string help_;
    std::vector<std::string> labelNames_;
    ChildMap<Gauge> children_;
};

class HistogramVec {
public:
    // The bound list is kept as given; children of an empty list get DefaultBuckets().
    HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames, std::vector<double> buckets);

    Histogram& With(const Labels& labels);
    Histogram& With(std::initializer_list<LabelPair> labels) { return With(std::span(labels.begin(), labels.size())); }
    Histogram& With(std::span<const LabelPair> labels);

    template <class Fn>
    void ForEach(Fn&& fn) const { children_.ForEach(std::forward<Fn>(fn)); }

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const std::vector<std::string>& LabelNames() const { return labelNames_; }
    const std::vector<double>& Buckets() const { return buckets_; }
    size_t Size() const { return children_.Size(); }

private:
    std::shared_ptr<Histogram> MakeChild() const;

    std::string name_;
    std::string help_;
    std::vector<std::string> labelNames_;
    std::vector<double> buckets_;
    ChildMap<Histogram> children_;
};

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labelNames);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
                                              std::vector<double> buckets = {});

}  // namespace brivel::observability
