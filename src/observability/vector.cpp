#include "observability/vector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "platform/strconv.h"

namespace brivel::observability {
namespace {

// Key of a label set given in ascending name order without repeats: every name and value is
// written as its byte length, ':' and its bytes, so no content can imitate a separator. The
// key is built in a buffer kept per thread (a lookup of an existing child then allocates
// nothing); the view is valid until the thread's next call.
template <class Range>
std::string_view ChildKey(const Range& sorted) {
    thread_local std::string key;
    key.clear();
    auto put = [](std::string_view s) {
        char digits[24];
        key.append(digits, std::to_chars(digits, digits + sizeof digits, s.size()).ptr);
        key.push_back(':');
        key.append(s);
    };
    for (const auto& [name, value] : sorted) {
        put(name);
        put(value);
    }
    return key;
}

// Sorts a copy of the pairs by name and drops later repeats of a name. Label sets are small,
// so up to eight pairs stay on the stack.
template <class Fn>
decltype(auto) WithCanonical(std::span<const LabelPair> labels, Fn&& fn) {
    auto canonical = [&](auto& buf) -> decltype(auto) {
        std::copy(labels.begin(), labels.end(), buf.begin());
        auto begin = buf.begin(), end = begin + static_cast<std::ptrdiff_t>(labels.size());
        // Insertion sort: stable, allocation-free and fastest for a handful of labels.
        for (auto it = begin; it != end; ++it)
            for (auto j = it; j != begin && j->first < (j - 1)->first; --j) std::iter_swap(j, j - 1);
        end = std::unique(begin, end, [](const LabelPair& a, const LabelPair& b) { return a.first == b.first; });
        return fn(std::span<const LabelPair>(begin, end));
    };
    if (labels.size() <= 8) {
        std::array<LabelPair, 8> buf;
        return canonical(buf);
    }
    std::vector<LabelPair> buf(labels.size());
    return canonical(buf);
}

[[noreturn]] void ThrowLabelCount(std::string_view sort, const std::string& name, size_t want, size_t got) {
    throw ProgrammingError(std::string(sort) + " " + platform::strconv::Quote(name) + ": expected " +
                           std::to_string(want) + " label values, got " + std::to_string(got));
}

// Pairs declared names with values (counts already checked) and hands them to fn.
template <class Fn>
decltype(auto) Zip(const std::vector<std::string>& names, std::span<const std::string_view> values, Fn&& fn) {
    auto zip = [&](auto& buf) -> decltype(auto) {
        for (size_t i = 0; i < names.size(); ++i) buf[i] = {names[i], values[i]};
        return fn(std::span<const LabelPair>(buf.data(), names.size()));
    };
    if (names.size() <= 8) {
        std::array<LabelPair, 8> buf;
        return zip(buf);
    }
    std::vector<LabelPair> buf(names.size());
    return zip(buf);
}

}  // namespace

template <class Metric>
Metric& ChildMap<Metric>::Find(std::string_view key, const std::function<Labels()>& labels, const Make& make) {
    {
        std::shared_lock lock(mu_);
        if (auto it = children_.find(key); it != children_.end()) return *it->second.metric;
    }
    std::unique_lock lock(mu_);
    // Another caller may have created the child between the two locks.
    if (auto it = children_.find(key); it != children_.end()) return *it->second.metric;
    auto metric = make();
    auto& child = children_[std::string(key)];
    child.labels = labels();
    child.metric = std::move(metric);
    return *child.metric;
}

template <class Metric>
Metric& ChildMap<Metric>::Get(std::span<const LabelPair> labels, const Make& make) {
    return WithCanonical(labels, [&](std::span<const LabelPair> sorted) -> Metric& {
        return Find(ChildKey(sorted), [&] {
            Labels out;
            for (const auto& [name, value] : sorted) out.emplace(name, value);
            return out;
        }, make);
    });
}

template <class Metric>
Metric& ChildMap<Metric>::Get(const Labels& labels, const Make& make) {
    return Find(ChildKey(labels), [&] { return labels; }, make);
}

template <class Metric>
size_t ChildMap<Metric>::Size() const {
    std::shared_lock lock(mu_);
    return children_.size();
}

template class ChildMap<Counter>;
template class ChildMap<Gauge>;
template class ChildMap<Histogram>;

template <class Metric>
Metric& MetricVec<Metric>::With(const Labels& labels) {
    return children_.Get(labels, [this] { return MakeChild(); });
}

template <class Metric>
Metric& MetricVec<Metric>::With(std::span<const LabelPair> labels) {
    return children_.Get(labels, [this] { return MakeChild(); });
}

template <class Metric>
Metric& MetricVec<Metric>::WithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != labelNames_.size()) ThrowLabelCount(sort_, name_, labelNames_.size(), values.size());
    return Zip(labelNames_, values, [this](std::span<const LabelPair> labels) -> Metric& { return With(labels); });
}

template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

std::shared_ptr<Histogram> HistogramVec::MakeChild() const { return NewHistogram(name_, help_, buckets_); }

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labelNames) {
    return std::make_shared<CounterVec>(std::move(name), std::move(help), std::move(labelNames));
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labelNames) {
    return std::make_shared<GaugeVec>(std::move(name), std::move(help), std::move(labelNames));
}

std::shared_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
                                              std::vector<double> buckets) {
    return std::make_shared<HistogramVec>(std::move(name), std::move(help), std::move(labelNames), std::move(buckets));
}

}  // namespace brivel::observability
