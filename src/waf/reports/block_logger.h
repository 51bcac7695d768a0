#pragma once
// Reports of the WAF's decisions to the coordinator: a block report for every block (at most
// one per client address per interval) and a pressure event for every non-allow verdict of the
// pressure detector. Reporting never delays a request and never changes its answer: the
// request's task only checks the per-address spacing and puts the report in a bounded queue;
// a fixed number of workers on the logger's own background loop post the reports. When the
// queue is full (a coordinator that stopped answering under a flood) reports are dropped and
// counted, so memory and tasks stay bounded whatever the traffic.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/http.h"
#include "platform/log.h"
#include "waf/reports/block_report.h"
#include "waf/detectors/pressure_event.h"
#include "waf/engine/rule.h"

namespace brivel::waf {

class BlockLogger {
public:
    virtual ~BlockLogger() = default;
    // Reports a block of the client by the rule; the request may be null. Returns at once.
    virtual void LogBlock(std::string_view clientIP, const Rule& rule, const platform::http::Request* request) = 0;
};

class PressureReporter {
public:
    virtual ~PressureReporter() = default;
    // Reports a pressure verdict. Returns at once.
    virtual void ReportPressure(const PressureEvent& event) = 0;
};

struct BlockLoggerOptions {
    // Limit of one report's whole exchange with the coordinator.
    std::chrono::milliseconds request_timeout{10000};
    // Reports posted at the same time.
    size_t workers = 4;
    // Reports waiting for a worker, by number and by size of what they carry; a report that
    // does not fit is dropped and counted.
    size_t queue_capacity = 1024;
    size_t queue_bytes = 8 << 20;
    // How often stale per-address entries are forgotten (and dropped reports not yet logged
    // are logged, when a minute has passed since the last such line).
    std::chrono::milliseconds eviction_period{60000};
    // Addresses the spacing map remembers at most; 0: MaxTrackedClients().
    size_t max_tracked_addresses = 0;
    // The clock of the per-address spacing, the eviction and the drop log; steady by default.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The HTTP implementation of both reporting interfaces.
class httpBlockLogger final : public BlockLogger, public PressureReporter {
public:
    struct Impl;
    explicit httpBlockLogger(std::unique_ptr<Impl> impl);
    // Stop(), then releases everything.
    ~httpBlockLogger() override;

    void LogBlock(std::string_view clientIP, const Rule& rule, const platform::http::Request* request) override;
    void ReportPressure(const PressureEvent& event) override;

    // Ends the workers and the eviction task: exchanges in flight are abandoned, queued reports
    // are discarded, later reports are ignored. Waits for the background thread. Idempotent.
    void Stop();

    struct Stats {
        size_t queued = 0;          // reports waiting for a worker
        size_t queued_bytes = 0;    // their accounted size
        size_t in_flight = 0;       // exchanges with the coordinator under way (at most `workers`)
        uint64_t sent = 0;          // exchanges that got an answer (any status)
        uint64_t failed = 0;        // exchanges that failed (transport error, time limit)
        uint64_t dropped = 0;       // reports dropped because the queue was full
        size_t tracked_addresses = 0;  // entries of the per-address spacing map
    };
    Stats stats() const;

    // One eviction pass (what the eviction task runs every period): forgets the addresses last
    // reported more than two intervals ago. Returns how many it forgot.
    size_t evictStale();

private:
    std::unique_ptr<Impl> impl_;
};

// A logger posting to baseURL (trimmed, every trailing "/" removed) with the trimmed token as a
// bearer token when it is not empty; block reports of one client address are spaced by
// `rateInterval`. Null when the base URL is blank: nothing is then reported. The logger's own
// background thread runs until Stop() or destruction. `logger` (may be null) receives only the
// "waf_reports_dropped" warning (fields `dropped`, `dropped_total`, `queue_capacity`), at most
// once a minute.
std::shared_ptr<httpBlockLogger> NewHTTPBlockLogger(std::string_view baseURL, std::string_view token,
                                                    std::chrono::milliseconds rateInterval,
                                                    platform::LoggerPtr logger = nullptr, BlockLoggerOptions options = {});

}  // namespace brivel::waf
