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

// What the three vector sorts share: the family's name, help and label names, and the children.
// A sort adds only how a child is made.
template <class Metric>
class MetricVec {
public:
    MetricVec(const MetricVec&) = delete;
    MetricVec& operator=(const MetricVec&) = delete;

    // Children are made with the sort's constructor function, so an invalid family name throws
    // ProgrammingError here.
    Metric& With(const Labels& labels);
    Metric& With(std::initializer_list<LabelPair> labels) { return With(std::span(labels.begin(), labels.size())); }
    Metric& With(std::span<const LabelPair> labels);
    // Pairs the i-th declared label name with the i-th value; a count mismatch throws
    // ProgrammingError "<Sort> %q: expected %d label values, got %d" (Sort: CounterVec, GaugeVec...).
    Metric& WithLabelValues(std::span<const std::string_view> values);
    Metric& WithLabelValues(std::initializer_list<std::string_view> values) {
        return WithLabelValues(std::span(values.begin(), values.size()));
    }

    template <class Fn>
    void ForEach(Fn&& fn) const { children_.ForEach(std::forward<Fn>(fn)); }

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const std::vector<std::string>& LabelNames() const { return labelNames_; }
    size_t Size() const { return children_.Size(); }

protected:
    MetricVec(std::string_view sort, std::string name, std::string help, std::vector<std::string> labelNames)
        : sort_(sort), name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}
    virtual ~MetricVec() = default;

    // Called once per new label set, under the vector's write lock.
    virtual std::shared_ptr<Metric> MakeChild() const = 0;

    std::string_view sort_;
    std::string name_;
    std::string help_;
    std::vector<std::string> labelNames_;

private:
    ChildMap<Metric> children_;
};

// Counters and gauges: a child is made from the family's name and help alone.
template <class Metric>
struct ScalarSort;
template <>
struct ScalarSort<Counter> {
    static constexpr std::string_view kName = "CounterVec";
    static std::shared_ptr<Counter> Make(const std::string& name, const std::string& help) { return NewCounter(name, help); }
};
template <>
struct ScalarSort<Gauge> {
    static constexpr std::string_view kName = "GaugeVec";
    static std::shared_ptr<Gauge> Make(const std::string& name, const std::string& help) { return NewGauge(name, help); }
};

template <class Metric>
class ScalarVec final : public MetricVec<Metric> {
public:
    ScalarVec(std::string name, std::string help, std::vector<std::string> labelNames)
        : MetricVec<Metric>(ScalarSort<Metric>::kName, std::move(name), std::move(help), std::move(labelNames)) {}

private:
    std::shared_ptr<Metric> MakeChild() const override { return ScalarSort<Metric>::Make(this->name_, this->help_); }
};

using CounterVec = ScalarVec<Counter>;
using GaugeVec = ScalarVec<Gauge>;

class HistogramVec final : public MetricVec<Histogram> {
public:
    // The bound list is kept as given; children of an empty list get DefaultBuckets().
    HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames, std::vector<double> buckets)
        : MetricVec("HistogramVec", std::move(name), std::move(help), std::move(labelNames)),
          buckets_(std::move(buckets)) {}

    const std::vector<double>& Buckets() const { return buckets_; }

private:
    std::shared_ptr<Histogram> MakeChild() const override;

    std::vector<double> buckets_;
};

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labelNames);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);
std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
                                              std::vector<double> buckets = {});

}  // namespace brivel::observability
