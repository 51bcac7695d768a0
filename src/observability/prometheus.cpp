// Prometheus text exposition (format 0.0.4) of a whole registry. Families are written by sort,
// each as a block of HELP and TYPE lines, its samples and one empty line. The number forms are
// Go's: counters "%.0f", gauges and bounds "%g", histogram sums "%.4f".
#include <charconv>
#include <mutex>

#include "observability/registry.h"
#include "platform/gofmt.h"

namespace brivel::observability {
namespace {

// Appends the exposition text. Work that repeats across children (escaping a child's labels
// for its many bucket lines, formatting a family's bounds) is done once and reused.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void Header(const std::string& name, const std::string& help, const MetricType& type) {
        out_ += "# HELP ";
        out_ += name;
        out_.push_back(' ');
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_.push_back(' ');
        out_ += type.String();
        out_.push_back('\n');
    }

    void EndBlock() { out_.push_back('\n'); }

    // labels == nullptr (a plain family) writes the sample without braces.
    void Write(const std::string& name, const Labels* labels, const observability::Counter& c) {
        Sample(name, "", labels ? &SetLabels(*labels) : nullptr);
        platform::AppendFixed(out_, static_cast<double>(c.Get()), 0);
        out_.push_back('\n');
    }

    void Write(const std::string& name, const Labels* labels, const observability::Gauge& g) {
        Sample(name, "", labels ? &SetLabels(*labels) : nullptr);
        platform::AppendG(out_, g.Get());
        out_.push_back('\n');
    }

    void Write(const std::string& name, const Labels* labels, const observability::Histogram& h) {
        double sum = 0;
        uint64_t count = 0;
        h.Read(counts_, sum, count);
        const std::string* text = labels ? &SetLabels(*labels) : nullptr;
        const auto& bounds = BoundTexts(h.Bounds());
        for (size_t i = 0; i < counts_.size(); ++i) {
            out_ += name;
            out_ += "_bucket{";
            if (text && !text->empty()) {
                out_ += *text;
                out_.push_back(',');
            }
            out_ += "le=\"";
            out_ += i < bounds.size() ? std::string_view(bounds[i]) : std::string_view("+Inf");
            out_ += "\"} ";
            Uint(counts_[i]);
        }
        Sample(name, "_sum", text);
        platform::AppendFixed(out_, sum, 4);
        out_.push_back('\n');
        Sample(name, "_count", text);
        Uint(count);
    }

private:
    void Sample(const std::string& name, std::string_view suffix, const std::string* labels) {
        out_ += name;
        out_ += suffix;
        if (labels) {
            out_.push_back('{');
            out_ += *labels;
            out_.push_back('}');
        }
        out_.push_back(' ');
    }

    // Labels in ascending name order, values quoted with \\, \" and \n escaped.
    const std::string& SetLabels(const Labels& labels) {
        labels_.clear();
        for (const auto& [name, value] : labels) {
            if (!labels_.empty()) labels_.push_back(',');
            labels_ += name;
            labels_ += "=\"";
            for (char c : value) {
                switch (c) {
                    case '\\': labels_ += "\\\\"; break;
                    case '"': labels_ += "\\\""; break;
                    case '\n': labels_ += "\\n"; break;
                    default: labels_.push_back(c);
                }
            }
            labels_.push_back('"');
        }
        return labels_;
    }

    // Bound texts: %g, except that bounds beyond 1e300 read "+Inf".
    const std::vector<std::string>& BoundTexts(const std::vector<double>& bounds) {
        if (bounds != bounds_) {
            bounds_ = bounds;
            boundTexts_.clear();
            for (double b : bounds) boundTexts_.push_back(b > 1e300 ? "+Inf" : platform::FormatG(b));
        }
        return boundTexts_;
    }

    void Uint(uint64_t v) {
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        out_.push_back('\n');
    }

    std::string& out_;
    std::string labels_;
    std::vector<uint64_t> counts_;
    std::vector<double> bounds_;
    std::vector<std::string> boundTexts_;
};

}  // namespace

void MetricsRegistry::AppendPrometheus(std::string& out) const {
    const size_t hint = renderSizeHint_.load(std::memory_order_relaxed);
    out.reserve(out.size() + hint + hint / 8);
    const size_t start = out.size();
    Writer w(out);
    std::shared_lock lock(mu_);
    // Plain families, then vectors, each sort in name order: counters, gauges, histograms.
    const auto plain = [&w](const auto& families, MetricType type) {
        for (const auto& [name, metric] : families) {
            w.Header(name, metric->Help(), type);
            w.Write(name, nullptr, *metric);
            w.EndBlock();
        }
    };
    const auto vectors = [&w](const auto& families, MetricType type) {
        for (const auto& [name, vec] : families) {
            w.Header(name, vec->Help(), type);
            vec->ForEach([&](const Labels& labels, const auto& child) { w.Write(name, &labels, child); });
            w.EndBlock();
        }
    };
    plain(counters_, MetricType::Counter);
    plain(gauges_, MetricType::Gauge);
    plain(histograms_, MetricType::Histogram);
    vectors(counterVecs_, MetricType::Counter);
    vectors(gaugeVecs_, MetricType::Gauge);
    vectors(histogramVecs_, MetricType::Histogram);
    renderSizeHint_.store(out.size() - start, std::memory_order_relaxed);
}

platform::Status MetricsRegistry::WritePrometheus(const Sink& sink) const {
    std::string text;
    AppendPrometheus(text);
    return sink(text);
}

}  // namespace brivel::observability
