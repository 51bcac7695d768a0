#pragma once
// Time-series storage of a registry in PostgreSQL: every flush interval a background thread
// copies a full snapshot of the registry into the month-partitioned table "metrics", in chunks
// of 500 rows per transaction. All database work runs on that thread (or on the caller of Start,
// Stop and Flush), never on a request thread; metric updates never wait on it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/registry.h"
#include "platform/error.h"
#include "platform/log.h"

namespace brivel::observability {

namespace pg {
class Pool;
}

class PostgresStorage {
public:
    // Hooks for tests; the defaults are the real clock and sleep.
    struct Options {
        // Wall clock that decides which monthly partitions exist.
        std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
        // Pause between attempts of a failed chunk.
        std::function<void(std::chrono::seconds)> Sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    };

    static constexpr size_t kChunkSize = 500;
    static constexpr int kAttempts = 3;

    ~PostgresStorage();
    PostgresStorage(const PostgresStorage&) = delete;
    PostgresStorage& operator=(const PostgresStorage&) = delete;

    // Ensures the schema and partitions, applies retention, reports recent counter levels, and
    // starts the flush loop. Fails on a running or stopped storage.
    platform::Status Start();
    // Ends the flush loop, writes one final snapshot and closes the pool. Harmless when not
    // running.
    platform::Status Stop();
    // Stores one full snapshot of the registry.
    platform::Status Flush();
    // Values below 1 are ignored: they would delete every stored row.
    void UpdateRetentionDays(int days);

private:
    friend platform::Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
        const std::string&, std::shared_ptr<MetricsRegistry>, std::chrono::nanoseconds, int, platform::LoggerPtr,
        Options);
    PostgresStorage() = default;

    platform::Status initializeSchema();
    void ensureFuturePartitions();
    platform::Status applyRetentionPolicy();
    platform::Status restoreCounterState();
    void flushLoop();
    platform::Status batchInsert(const std::vector<MetricSnapshot>& snapshots);
    platform::Status insertBatch(const MetricSnapshot* begin, const MetricSnapshot* end);

    std::unique_ptr<pg::Pool> db_;
    std::chrono::nanoseconds flushInterval_{};
    std::shared_ptr<MetricsRegistry> registry_;
    platform::LoggerPtr logger_;
    Options options_;

    std::shared_ptr<Histogram> flushDuration_;
    std::shared_ptr<Histogram> queryDuration_;
    std::shared_ptr<Counter> insertErrors_;
    std::shared_ptr<Histogram> batchSize_;

    std::mutex mu_;  // guards the fields below; never held across a database call
    std::condition_variable done_;
    bool stopRequested_ = false;
    bool isRunning_ = false;
    bool stopped_ = false;
    int retentionDays_ = 0;
    std::thread loop_;
};

// Opens the pool (at most 10 connections, 5 idle, 5-minute lifetime), pings the database
// within 5 seconds and registers the storage's four self-metrics in registry (a second storage
// on one registry throws ProgrammingError).
platform::Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(const std::string& dsn,
                                                                      std::shared_ptr<MetricsRegistry> registry,
                                                                      std::chrono::nanoseconds flushInterval,
                                                                      int retentionDays, platform::LoggerPtr logger,
                                                                      PostgresStorage::Options options = {});

// The labels column: compact JSON, keys in ascending byte order. NUL characters, which the
// database's JSON type cannot hold, are stored as U+FFFD.
std::string LabelsJSON(const Labels& labels);

}  // namespace brivel::observability
