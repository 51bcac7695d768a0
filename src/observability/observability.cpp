/*
 * Assembles the metrics registry and, when a connection string is set, the PostgreSQL storage that
 * reads from it. New builds the registry first because the storage takes it as an argument, then
 * starts the storage before the object takes ownership of it. A caller therefore gets either an
 * object whose storage has started or an error. Shutdown hands over to the storage's Stop and
 * succeeds at once when there is no storage.
 */
#include "observability/observability.h"

#include "platform/duration.h"

namespace brivel::observability {

using platform::Error;

Config DefaultConfig(std::string_view service) {
    return Config{std::string(service), "", std::chrono::seconds(10), 365};
}

platform::Result<std::unique_ptr<Observability>> New(const Config& config, platform::LoggerPtr logger,
                                                     PostgresStorage::Options options) {
    std::unique_ptr<Observability> o(new Observability());
    o->registry_ = NewMetricsRegistry(config.Service);
    o->logger_ = logger;
    o->service_ = config.Service;
    if (!config.PostgresDSN.empty()) {
        auto storage = NewPostgresStorage(config.PostgresDSN, o->registry_, config.FlushInterval, config.RetentionDays,
                                          logger, std::move(options));
        if (!storage) return std::unexpected(Error::Wrap("failed to initialize PostgreSQL storage", storage.error()));
        // The local pointer still owns the storage here, so a failed Start destroys it on return,
        // together with its connection pool.
        if (auto st = (*storage)->Start(); !st) return std::unexpected(Error::Wrap("failed to start storage", st.error()));
        o->storage_ = std::move(*storage);
    }
    o->startTime_ = std::chrono::steady_clock::now();
    if (logger)
        logger->Info("observability_initialized", {{"service", config.Service},
                                                   {"postgresql", !config.PostgresDSN.empty()},
                                                   {"flush_interval", platform::FormatDuration(config.FlushInterval)},
                                                   {"retention_days", config.RetentionDays}});
    return o;
}

platform::Status Observability::Shutdown() {
    if (!storage_) return {};
    return storage_->Stop();
}

}  // namespace brivel::observability
