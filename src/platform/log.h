#pragma once
// Structured logger: one JSON object per line on standard output, keys sorted, with the
// identity keys (service, node_id, peer_id, request_id, error) always present.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform {

class LogValue;
using LogList = std::vector<LogValue>;
using LogMap = std::vector<std::pair<std::string, LogValue>>;  // written with sorted keys

// A field value: text, integers, booleans, floats, durations (integer nanoseconds),
// lists, maps, error values (written as their message) and null.
class LogValue {
public:
    using Storage = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, bool, double,
                                 Error, LogList, LogMap>;

    LogValue() : v_(nullptr) {}
    LogValue(std::nullptr_t) : v_(nullptr) {}
    LogValue(const char* s) : v_(std::string(s)) {}
    LogValue(std::string s) : v_(std::move(s)) {}
    LogValue(std::string_view s) : v_(std::string(s)) {}
    LogValue(bool b) : v_(b) {}
    LogValue(double d) : v_(d) {}
    LogValue(float d) : v_(static_cast<double>(d)) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    LogValue(T i) : v_(static_cast<int64_t>(i)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    LogValue(T u) : v_(static_cast<uint64_t>(u)) {}
    template <class Rep, class Period>
    LogValue(std::chrono::duration<Rep, Period> d)
        : v_(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
    LogValue(Error e) : v_(std::move(e)) {}
    LogValue(LogList l) : v_(std::move(l)) {}
    LogValue(LogMap m) : v_(std::move(m)) {}

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// An event's fields, in any order; a later pair with the same key replaces an earlier one.
using LogFields = std::vector<std::pair<std::string, LogValue>>;

class Logger {
public:
    // Receives each finished record (one line, ending in "\n") in a single call.
    using Sink = std::function<void(std::string_view)>;

    // A logger for `service` writing to standard output.
    static std::shared_ptr<Logger> NewLogger(std::string service);
    Logger(std::string service, Sink sink);

    void Info(std::string_view msg, const LogFields& fields = {}) const;
    void Warn(std::string_view msg, const LogFields& fields = {}) const;
    void Error(std::string_view msg, const LogFields& fields = {}) const;
    // Writes the record, then ends the process at once with exit status 1 (no clean-up runs).
    [[noreturn]] void Fatal(std::string_view msg, const LogFields& fields = {}) const;

    void SetNodeID(std::string id);

    // The record that would be written (without the trailing line feed); empty when the
    // record cannot be serialised (NaN or infinite floats). Exposed for tests.
    std::string Format(std::string_view level, std::string_view msg, const LogFields& fields,
                       std::chrono::system_clock::time_point now) const;

private:
    void Write(std::string_view level, std::string_view msg, const LogFields& fields) const;
    // Appends the record (no line feed); false when it cannot be serialised (out is then
    // incomplete).
    bool AppendRecord(std::string& out, std::string_view level, std::string_view msg, const LogFields& fields,
                      std::chrono::system_clock::time_point now) const;

    // Keeps base_ in key order (records rely on it).
    void SortBase();

    mutable std::shared_mutex mu_;
    std::vector<std::pair<std::string, std::string>> base_;
    Sink sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace platform
