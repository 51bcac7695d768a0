/*
 * Turns a level, a message and a set of fields into one JSON object per line and hands that line
 * to a sink, which NewLogger sets to standard output. The level methods go through Write, which
 * takes the time, calls Format and passes the result on after Format has released the lock. Format
 * merges the call's fields with the logger's base fields, while AppendValue and AppendMap recurse
 * into nested values. The base fields are shared state: SetNodeID changes them under an exclusive
 * lock and Format reads them under a shared one. A value that cannot be encoded drops the whole
 * record.
 */
#include "server/logger.h"

#include <algorithm>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/json/encode.h"

namespace brivel::server {
namespace {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatTimestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    int64_t secs = ns_total / 1'000'000'000;
    int64_t nanos = ns_total % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder and one
    // second has to be borrowed. At half a second before the epoch, secs 0 and nanos -500000000
    // become -1 and 500000000, which prints as 23:59:59.5.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    // The whole-second part changes once a second; each thread keeps the last one it wrote.
    thread_local int64_t cachedSecs = INT64_MIN;
    thread_local std::string cachedText;
    if (secs != cachedSecs) {
        const time_t t = static_cast<time_t>(secs);
        struct tm tm {};
        gmtime_r(&t, &tm);
        char buf[64];
        const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        cachedText.assign(buf, n);
        cachedSecs = secs;
    }
    std::string out;
    out.reserve(32);
    out = cachedText;
    if (nanos != 0) {
        char frac[16];
        // Padding to nine digits keeps the place value: 5000 ns gives ".000005000", trimmed to
        // ".000005". The trimming loop needs no length check because nanos is not zero here, so it
        // meets a nonzero digit before the point.
        snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        std::string f(frac);
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    out += 'Z';
    return out;
}

bool AppendValue(std::string& out, const LogValue& v);

// Returns false as soon as a value cannot be encoded; out then holds a partial object that the
// caller has to discard.
bool AppendMap(std::string& out, const LogMap& m) {
    // Later pairs with the same key win, then keys go out in byte order.
    std::vector<std::pair<std::string_view, const LogValue*>> sorted;
    sorted.reserve(m.size());
    for (const auto& [k, val] : m) sorted.emplace_back(k, &val);
    // Stability keeps equal keys in the order given, so the last of a run is the latest. For a=1,
    // b=2, a=3 the sorted order is a=1, a=3, b=2 and the output {"a":3,"b":2}.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;  // a later pair wins
        // A flag decides on the comma instead of the index, since the entry at index 0 may be a
        // skipped duplicate.
        if (!first) out.push_back(',');
        first = false;
        platform::json::AppendString(out, sorted[i].first);
        out.push_back(':');
        if (!AppendValue(out, *sorted[i].second)) return false;
    }
    out.push_back('}');
    return true;
}

bool AppendValue(std::string& out, const LogValue& v) {
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, std::string>) {
                platform::json::AppendString(out, x);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                platform::json::AppendInt(out, x);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                platform::json::AppendUint(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                // The only scalar case that can report failure; enclosing lists and maps stop at
                // the first false.
                return platform::json::AppendFloat(out, x);
            } else if constexpr (std::is_same_v<T, platform::Error>) {
                platform::json::AppendString(out, x.message());
            } else if constexpr (std::is_same_v<T, LogList>) {
                out.push_back('[');
                for (size_t i = 0; i < x.size(); ++i) {
                    if (i) out.push_back(',');
                    if (!AppendValue(out, x[i])) return false;
                }
                out.push_back(']');
            } else {
                return AppendMap(out, x);
            }
            return true;
        },
        v.storage());
}

void WriteStdout(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // A call may accept only part of the line, so the loop advances by what was taken. One
        // interrupted by a signal is repeated; another error or a zero result drops the rest, so
        // logging neither spins nor fails its caller.
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

constexpr const char* kIdentityKeys[] = {"service", "node_id", "peer_id", "request_id", "error"};

}  // namespace

std::shared_ptr<Logger> Logger::NewLogger(std::string service) {
    return std::make_shared<Logger>(std::move(service), WriteStdout);
}

Logger::Logger(std::string service, Sink sink) : sink_(std::move(sink)) {
    base_ = {{"service", std::move(service)}, {"node_id", ""}, {"peer_id", ""}, {"request_id", ""}, {"error", ""}};
}

void Logger::SetNodeID(std::string id) {
    // Waits for running Format calls, whose items view the strings in base_; replacing one
    // underneath them would leave a view dangling.
    std::unique_lock lock(mu_);
    for (auto& [k, v] : base_) {
        if (k == "node_id") {
            v = std::move(id);
            return;
        }
    }
    base_.emplace_back("node_id", std::move(id));
}

std::string Logger::Format(std::string_view level, std::string_view msg, const Fields& fields,
                           std::chrono::system_clock::time_point now) const {
    // The record's parts by reference: later parts win for a repeated key, then keys go out in
    // byte order (the same rule as AppendMap, without copying every value first).
    struct Item {
        std::string_view key;
        const LogValue* value;  // a field's value, or null for text
        std::string_view text;
    };
    const std::string ts = FormatTimestamp(now);
    std::vector<Item> items;
    // Room for ts, level and msg, the five base fields and the call's own.
    items.reserve(8 + fields.size());
    items.push_back({"ts", nullptr, ts});
    items.push_back({"level", nullptr, level});
    items.push_back({"msg", nullptr, msg});
    std::shared_lock lock(mu_);  // items point into base_ until the record is written
    for (const auto& [k, v] : base_) items.push_back({k, nullptr, v});
    // Pushed after the built-in parts and the base fields, so a call's field beats them: a
    // request_id of "ab" replaces the empty one from base_.
    for (const auto& [k, v] : fields) items.push_back({k, &v, {}});
    for (const char* key : kIdentityKeys) {
        bool present = false;
        for (const Item& item : items) present = present || item.key == key;
        if (!present) items.push_back({key, nullptr, {}});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    std::string out;
    out.reserve(256);
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i + 1 < items.size() && items[i + 1].key == items[i].key) continue;  // a later part wins
        if (!first) out.push_back(',');
        first = false;
        platform::json::AppendString(out, items[i].key);
        out.push_back(':');
        if (items[i].value == nullptr) {
            platform::json::AppendString(out, items[i].text);
        } else if (!AppendValue(out, *items[i].value)) {
            // Empty text signals failure. A finished record has at least its braces, so Write can
            // tell the two apart.
            return {};
        }
    }
    out.push_back('}');
    return out;
}

void Logger::Write(std::string_view level, std::string_view msg, const Fields& fields) const {
    std::string line = Format(level, msg, fields, std::chrono::system_clock::now());
    if (line.empty()) return;
    line.push_back('\n');
    if (sink_) sink_(line);
}

void Logger::Info(std::string_view msg, const Fields& fields) const { Write("info", msg, fields); }
void Logger::Warn(std::string_view msg, const Fields& fields) const { Write("warn", msg, fields); }
void Logger::Error(std::string_view msg, const Fields& fields) const { Write("error", msg, fields); }

void Logger::Fatal(std::string_view msg, const Fields& fields) const {
    Write("fatal", msg, fields);
    // _Exit runs no destructors or exit handlers and flushes no stdio buffers. A record sent
    // through WriteStdout needs no flush, as it bypasses stdio.
    std::_Exit(1);
}

}  // namespace brivel::server
