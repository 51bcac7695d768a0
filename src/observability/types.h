#pragma once
// The three metric kinds of the in-process registry: a monotonically increasing counter, a
// gauge holding any double, and a histogram with fixed upper bounds. Counters and gauges are
// single atomic 64-bit words so that updates on the request path never lock; a histogram
// guards its slots with its own reader/writer lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brivel::observability {

// A metric kind; its text is the one Prometheus uses.
class MetricType {
public:
    static const MetricType Counter;
    static const MetricType Gauge;
    static const MetricType Histogram;

    MetricType() : text_("counter") {}
    const std::string& String() const { return text_; }
    friend bool operator==(const MetricType&, const MetricType&) = default;

private:
    explicit MetricType(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A label set: name to value, kept in ascending byte order of name.
using Labels = std::map<std::string, std::string>;

// Misuse by the program itself (an invalid metric name, a wrong number of label values, a
// failing registration at start-up). It is thrown rather than returned because no caller can
// recover from it; left uncaught it ends the process with its message.
class ProgrammingError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Upper bounds used when a histogram is given none.
const std::vector<double>& DefaultBuckets();

// Names are a letter or underscore followed by letters, digits and underscores.
platform::Status ValidateMetricName(std::string_view name);

class Counter {
public:
    Counter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

    void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
    void Add(uint64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
    // Adds the integer part of a non-negative delta; negative, NaN and infinite deltas are
    // ignored, and deltas of 2^64 or more add nothing either (they have no count meaning).
    void AddFloat(double delta);
    uint64_t Get() const { return value_.load(std::memory_order_relaxed); }
    void Reset() { value_.store(0, std::memory_order_relaxed); }

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const MetricType& Type() const { return MetricType::Counter; }

private:
    std::atomic<uint64_t> value_{0};
    std::string name_;
    std::string help_;
};

class Gauge {
public:
    Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

    void Set(double v);
    double Get() const;
    void Add(double d);
    void Sub(double d) { Add(-d); }
    void Inc() { Add(1); }
    void Dec() { Add(-1); }
    void Reset() { Set(0); }

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const MetricType& Type() const { return MetricType::Gauge; }

private:
    std::atomic<uint64_t> bits_{0};  // IEEE-754 bit pattern of the value; 0 is +0.0
    std::string name_;
    std::string help_;
};

struct HistogramBucket {
    double Bound = 0;
    uint64_t Count = 0;
};

struct HistogramSnapshot {
    std::string Name;
    std::string Help;
    std::vector<HistogramBucket> Buckets;  // one per bound, then +Inf holding Count
    double Sum = 0;
    uint64_t Count = 0;
};

class Histogram {
public:
    // An empty bound list gives DefaultBuckets().
    Histogram(std::string name, std::string help, std::vector<double> buckets);

    void Observe(double v);
    HistogramSnapshot GetSnapshot() const;
    void Reset();

    // The upper bounds, fixed at creation.
    const std::vector<double>& Bounds() const { return buckets_; }
    // Copies the cumulative slot counts (one per bound, then the overflow slot), the sum and the
    // count at one moment, into buffers the caller may reuse across histograms.
    void Read(std::vector<uint64_t>& counts, double& sum, uint64_t& count) const;

    const std::string& Name() const { return name_; }
    const std::string& Help() const { return help_; }
    const MetricType& Type() const { return MetricType::Histogram; }

private:
    mutable std::shared_mutex mu_;
    std::string name_;
    std::string help_;
    std::vector<double> buckets_;
    std::vector<uint64_t> counts_;  // cumulative per bound, then the overflow slot (== count_)
    double sum_ = 0;
    uint64_t count_ = 0;
};

// One flat value as storage writes it.
struct MetricSnapshot {
    std::string Name;
    MetricType Type;
    double Value = 0;    // counter count, gauge value or histogram sum
    uint64_t Count = 0;  // histogram observations; 0 for the other kinds
    observability::Labels Labels;
};

// NewCounter throws ProgrammingError for an invalid name; the others do not validate.
std::shared_ptr<Counter> NewCounter(std::string name, std::string help);
std::shared_ptr<Gauge> NewGauge(std::string name, std::string help);
std::shared_ptr<Histogram> NewHistogram(std::string name, std::string help, std::vector<double> buckets = {});

}  // namespace brivel::observability
