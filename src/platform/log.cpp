#include "platform/log.h"

#include <algorithm>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/json/encode.h"
#include "platform/timefmt.h"

namespace platform {
namespace {

bool AppendValue(std::string& out, const LogValue& v);

// One member of an object about to be written: a field's value, or text when value is null.
struct Member {
    std::string_view key;
    const LogValue* value;
    std::string_view text;
};

// Writes the members as one object: for a repeated key the later member wins, then keys go out
// in byte order. False when a value has no JSON form.
bool AppendObject(std::string& out, std::vector<Member>& members) {
    // Keys mostly differ in their first byte: compare that before calling into memcmp.
    const auto byKey = [](const Member& a, const Member& b) {
        if (!a.key.empty() && !b.key.empty() && a.key.front() != b.key.front()) {
            return static_cast<unsigned char>(a.key.front()) < static_cast<unsigned char>(b.key.front());
        }
        return a.key < b.key;
    };
    if (members.size() <= 32) {
        // A record's dozen members: an insertion sort is stable and, unlike stable_sort, takes
        // no temporary buffer.
        for (size_t i = 1; i < members.size(); ++i) {
            for (size_t j = i; j > 0 && byKey(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
        }
    } else {
        std::stable_sort(members.begin(), members.end(), byKey);
    }
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (!first) out.push_back(',');
        first = false;
        platform::json::AppendString(out, members[i].key);
        out.push_back(':');
        if (members[i].value == nullptr) {
            platform::json::AppendString(out, members[i].text);
        } else if (!AppendValue(out, *members[i].value)) {
            return false;
        }
    }
    out.push_back('}');
    return true;
}

bool AppendMap(std::string& out, const LogMap& m) {
    std::vector<Member> members;
    members.reserve(m.size());
    for (const auto& [k, val] : m) members.push_back({k, &val, {}});
    return AppendObject(out, members);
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
                return platform::json::AppendFloat(out, x);
            } else if constexpr (std::is_same_v<T, Error>) {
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
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

constexpr std::string_view kIdentityKeys[] = {"service", "node_id", "peer_id", "request_id", "error"};

// What writing one record needs besides its fields, kept per thread: once these have grown to
// the size records take, writing a record allocates nothing.
struct RecordScratch {
    std::vector<Member> items;
    std::string ts;
    std::string line;
};

RecordScratch& Scratch() {
    thread_local RecordScratch scratch;
    return scratch;
}

// A buffer that one unusually large record grew is given back rather than kept for the
// thread's life.
constexpr size_t kKeptLineCapacity = 16 * 1024;

}  // namespace

std::shared_ptr<Logger> Logger::NewLogger(std::string service) {
    return std::make_shared<Logger>(std::move(service), WriteStdout);
}

Logger::Logger(std::string service, Sink sink) : sink_(std::move(sink)) {
    for (std::string_view key : kIdentityKeys) base_.emplace_back(key, "");
    base_.front().second = std::move(service);
    SortBase();
}

void Logger::SortBase() {
    std::stable_sort(base_.begin(), base_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void Logger::SetNodeID(std::string id) {
    std::unique_lock lock(mu_);
    for (auto& [k, v] : base_) {
        if (k == "node_id") {
            v = std::move(id);
            return;
        }
    }
    base_.emplace_back("node_id", std::move(id));
    SortBase();
}

std::string Logger::Format(std::string_view level, std::string_view msg, const LogFields& fields,
                           std::chrono::system_clock::time_point now) const {
    std::string out;
    out.reserve(256);
    if (!AppendRecord(out, level, msg, fields, now)) return {};
    return out;
}

bool Logger::AppendRecord(std::string& out, std::string_view level, std::string_view msg, const LogFields& fields,
                          std::chrono::system_clock::time_point now) const {
    // The record's parts by reference, with the same rule as a map field's members.
    RecordScratch& scratch = Scratch();
    std::string& ts = scratch.ts;
    ts.clear();
    AppendRFC3339Nano(ts, now);
    std::vector<Member>& items = scratch.items;
    items.clear();
    // The record's own members merged into base_'s, which is kept sorted: they arrive in key
    // order, and the sort only has the event's fields to place. base_ holds every identity key
    // from construction on, so each record has them all.
    const Member own[] = {{"level", nullptr, level}, {"msg", nullptr, msg}, {"ts", nullptr, ts}};
    size_t next = 0;
    std::shared_lock lock(mu_);  // items point into base_ until the record is written
    for (const auto& [k, v] : base_) {
        for (; next < std::size(own) && own[next].key < k; ++next) items.push_back(own[next]);
        items.push_back({k, nullptr, v});
    }
    for (; next < std::size(own); ++next) items.push_back(own[next]);
    for (const auto& [k, v] : fields) items.push_back({k, &v, {}});
    return AppendObject(out, items);
}

void Logger::Write(std::string_view level, std::string_view msg, const LogFields& fields) const {
    std::string& line = Scratch().line;
    line.clear();
    if (AppendRecord(line, level, msg, fields, std::chrono::system_clock::now())) {
        line.push_back('\n');
        if (sink_) sink_(line);
    }
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

void Logger::Info(std::string_view msg, const LogFields& fields) const { Write("info", msg, fields); }
void Logger::Warn(std::string_view msg, const LogFields& fields) const { Write("warn", msg, fields); }
void Logger::Error(std::string_view msg, const LogFields& fields) const { Write("error", msg, fields); }

void Logger::Fatal(std::string_view msg, const LogFields& fields) const {
    Write("fatal", msg, fields);
    std::_Exit(1);
}

}  // namespace platform
