#pragma once
// The observability service: the service's metrics registry, plus PostgreSQL storage of its
// snapshots when a connection string is configured.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "observability/postgres.h"
#include "observability/registry.h"
#include "platform/error.h"
#include "platform/log.h"

namespace brivel::observability {

struct Config {
    std::string Service;
    std::string PostgresDSN;  // empty: no storage
    std::chrono::nanoseconds FlushInterval{};
    int RetentionDays = 0;
};

// Service as given, no storage, a 10-second flush interval and 365 days of retention.
Config DefaultConfig(std::string_view service);

class Observability {
public:
    const std::shared_ptr<MetricsRegistry>& Registry() const { return registry_; }
    // Null when no connection string was configured.
    PostgresStorage* Storage() const { return storage_.get(); }
    std::chrono::nanoseconds Uptime() const { return std::chrono::steady_clock::now() - startTime_; }
    // Stops the storage (final flush, pool closed) when there is one.
    platform::Status Shutdown();

private:
    friend platform::Result<std::unique_ptr<Observability>> New(const Config&, platform::LoggerPtr,
                                                               PostgresStorage::Options);
    Observability() = default;

    std::shared_ptr<MetricsRegistry> registry_;
    std::unique_ptr<PostgresStorage> storage_;
    platform::LoggerPtr logger_;
    std::string service_;
    std::chrono::steady_clock::time_point startTime_;
};

// Creates the registry and, with a connection string, the started storage. Errors read
// "failed to initialize PostgreSQL storage: ..." or "failed to start storage: ...".
platform::Result<std::unique_ptr<Observability>> New(const Config& config, platform::LoggerPtr logger,
                                                     PostgresStorage::Options options = {});

}  // namespace brivel::observability
