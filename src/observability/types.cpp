/*
 * Holds the update and read paths of the metric kinds, plus name checking and creation. Gauges do
 * their arithmetic on a double stored as a bit pattern in one atomic word, retrying when another
 * thread gets in between. Histograms change slots, sum and count under one exclusive lock, and
 * both the renderer's read and the snapshot go through the same shared-lock copy.
 */
#include "observability/types.h"

#include <bit>
#include <cmath>
#include <mutex>

#include "platform/strconv.h"

namespace brivel::observability {

// Static initialisers in other source files may run before these are built and must not rely on
// them.
const MetricType MetricType::Counter("counter");
const MetricType MetricType::Gauge("gauge");
const MetricType MetricType::Histogram("histogram");

const std::vector<double>& DefaultBuckets() {
    static const std::vector<double> bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return bounds;
}

// Plain ASCII ranges keep the result independent of the locale. For example, http_2xx passes,
// while 2xx and the empty name fail.
platform::Status ValidateMetricName(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool ok = !name.empty() && letter(name.front());
    for (size_t i = 1; ok && i < name.size(); ++i) ok = letter(name[i]) || digit(name[i]);
    if (ok) return {};
    return platform::Fail("invalid metric name " + platform::strconv::Quote(name) +
                          ": must match [a-zA-Z_][a-zA-Z0-9_]*");
}

// The negated comparisons also reject NaN, and the range check keeps the cast defined. A delta of
// 2.9 adds 2; 0.7 adds 0.
void Counter::AddFloat(double delta) {
    // 2^64 itself is the first double that no longer fits the count.
    if (!(delta >= 0) || !(delta < 18446744073709551616.0)) return;
    Add(static_cast<uint64_t>(delta));
}

void Gauge::Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }

double Gauge::Get() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

// A failed exchange reloads old, so the sum is recomputed from the latest value and no concurrent
// Add is lost. Comparing bit patterns lets the loop finish even when the gauge holds NaN.
void Gauge::Add(double d) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + d),
                                        std::memory_order_relaxed)) {
    }
}

// counts_ is sized from buckets_, so buckets_ must stay declared before it in the class.
Histogram::Histogram(std::string name, std::string help, std::vector<double> buckets)
    : name_(std::move(name)), help_(std::move(help)), buckets_(buckets.empty() ? DefaultBuckets() : std::move(buckets)),
      counts_(buckets_.size() + 1, 0) {}

// With bounds 1 and 5, observing 3 and then 7 leaves slots 0, 1, 2, sum 10 and count 2.
void Histogram::Observe(double v) {
    std::unique_lock lock(mu_);
    sum_ += v;
    ++count_;
    // Slots are cumulative: a value lands in every slot whose bound is at least the value.
    // NaN compares false everywhere and so only reaches the overflow slot.
    for (size_t i = 0; i < buckets_.size(); ++i)
        if (v <= buckets_[i]) ++counts_[i];
    ++counts_.back();
}

void Histogram::Read(std::vector<uint64_t>& counts, double& sum, uint64_t& count) const {
    std::shared_lock lock(mu_);
    counts.assign(counts_.begin(), counts_.end());
    sum = sum_;
    count = count_;
}

// The bounds are read without the lock because they never change after construction.
HistogramSnapshot Histogram::GetSnapshot() const {
    HistogramSnapshot snap{name_, help_, {}, 0, 0};
    std::vector<uint64_t> counts;
    Read(counts, snap.Sum, snap.Count);
    snap.Buckets.reserve(counts.size());
    for (size_t i = 0; i < buckets_.size(); ++i) snap.Buckets.push_back({buckets_[i], counts[i]});
    snap.Buckets.push_back({INFINITY, counts.back()});
    return snap;
}

// One exclusive lock covers all three resets, so no reader sees cleared slots beside an old sum.
void Histogram::Reset() {
    std::unique_lock lock(mu_);
    std::fill(counts_.begin(), counts_.end(), 0);
    sum_ = 0;
    count_ = 0;
}

std::shared_ptr<Counter> NewCounter(std::string name, std::string help) {
    if (auto st = ValidateMetricName(name); !st) throw ProgrammingError(st.error().message());
    return std::make_shared<Counter>(std::move(name), std::move(help));
}

std::shared_ptr<Gauge> NewGauge(std::string name, std::string help) {
    return std::make_shared<Gauge>(std::move(name), std::move(help));
}

std::shared_ptr<Histogram> NewHistogram(std::string name, std::string help, std::vector<double> buckets) {
    return std::make_shared<Histogram>(std::move(name), std::move(help), std::move(buckets));
}

}  // namespace brivel::observability
