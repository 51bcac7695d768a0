/*
 * Writes registry snapshots to a month-partitioned PostgreSQL table from a background thread.
 * Start sets up the schema and then launches flushLoop, which calls Flush at the configured
 * interval and once a day deletes old rows and requests the coming partitions. Flush passes the
 * snapshots to batchInsert, which cuts them into chunks and retries, and insertBatch sends one
 * chunk as a transaction. mu_ guards the state flags and the retention days, and is not held
 * during database work. Stop ends the thread, flushes once more and closes the pool, after which
 * Start refuses to run.
 */
#include "observability/postgres.h"

#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "observability/partitions.h"
#include "observability/pg_pool.h"
#include "platform/duration.h"
#include "platform/json/encode.h"

namespace brivel::observability {
namespace {

using namespace std::chrono_literals;
using platform::Error;

// The partitioned table holds no rows itself: a row needs a partition that covers its timestamp.
// Inserts leave the timestamp to NOW(), which is the start of the transaction, so all rows of one
// chunk carry the same time.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS metrics (\n"
    "    id BIGSERIAL,\n"
    "    timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),\n"
    "    name VARCHAR(100) NOT NULL,\n"
    "    labels JSONB NOT NULL DEFAULT '{}',\n"
    "    value DOUBLE PRECISION NOT NULL,\n"
    "    count BIGINT DEFAULT 0,\n"
    "    metric_type VARCHAR(20) NOT NULL,\n"
    "    service VARCHAR(50) NOT NULL\n"
    ") PARTITION BY RANGE (timestamp)";

struct SchemaStep {
    const char* sql;
    const char* failure;
};

// The table must come first because the indexes refer to it. An index on the partitioned parent
// also applies to its partitions, including those created later, so partitions need no index
// statements of their own. IF NOT EXISTS lets the list run at every start.
constexpr SchemaStep kSchema[] = {
    {kCreateTable, "failed to create metrics table"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_name_timestamp ON metrics (name, timestamp DESC)",
     "failed to create name_timestamp index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_labels ON metrics USING GIN (labels)", "failed to create labels index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service ON metrics (service)", "failed to create service index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service_timestamp ON metrics (service, timestamp DESC)",
     "failed to create service_timestamp index"},
};

// make_interval lets the number of days travel as a parameter; the cast is there because
// parameters are sent as text.
constexpr const char* kRetention = "DELETE FROM metrics WHERE timestamp < NOW() - make_interval(days => $1::integer)";

constexpr const char* kRecentCounters =
    "SELECT name, MAX(value) as max_value FROM metrics WHERE metric_type = 'counter' AND service = $1 "
    "AND timestamp > NOW() - INTERVAL '1 hour' GROUP BY name";

// The column order here, the order in RowParams and the parameter count of 6 in insertBatch have
// to change together.
constexpr const char* kInsert =
    "INSERT INTO metrics (name, labels, value, count, metric_type, service) VALUES ($1, $2, $3, $4, $5, $6)";

constexpr auto kPingTimeout = 5s;
constexpr auto kRestoreTimeout = 10s;
constexpr auto kInsertTimeout = 30s;
constexpr auto kMaintenancePeriod = 24h;

void Log(const platform::LoggerPtr& logger, std::string_view level, std::string_view msg, const platform::LogFields& f = {}) {
    if (!logger) return;
    if (level == "info") logger->Info(msg, f);
    else if (level == "warn") logger->Warn(msg, f);
    else logger->Error(msg, f);
}

// float8 input accepts the shortest round-trip form, so the stored value is the same double.
std::string FloatText(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // the conversion cannot run out of room. No terminating zero is written; the end comes from
    // ptr.
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The six parameters of one row, in statement order.
std::array<std::string, 6> RowParams(const MetricSnapshot& s, const std::string& service) {
    // Only histograms carry a count; the other types store 0 in that column.
    const bool histogram = s.Type == MetricType::Histogram;
    // BIGINT is signed: counts of 2^63 and more wrap, as a plain conversion does.
    const auto count = static_cast<int64_t>(histogram ? s.Count : 0);
    return {s.Name, LabelsJSON(s.Labels), FloatText(s.Value), std::to_string(count), s.Type.String(), service};
}

// The lease lasts for this one statement. Schema, partition and retention work pass no deadline
// and so wait for a connection and for the server as long as it takes.
platform::Status Exec(pg::Pool& db, const char* sql, std::span<const pg::Param> params, pg::Deadline deadline) {
    auto lease = db.Acquire(deadline);
    if (!lease) return std::unexpected(lease.error());
    auto res = (*lease)->Exec(sql, params, deadline);
    if (!res) return std::unexpected(res.error());
    return {};
}

}  // namespace

std::string LabelsJSON(const Labels& labels) {
    std::string out = "{";
    std::string clean;
    auto appendText = [&](const std::string& s) {
        // PostgreSQL's jsonb cannot store the character U+0000 and would reject the row, so each
        // NUL is replaced by U+FFFD. Text without a NUL is appended directly, with no copy.
        if (s.find('\0') == std::string::npos) return platform::json::AppendString(out, s);
        clean.clear();
        for (char c : s) {
            if (c == '\0') clean += "\xEF\xBF\xBD";
            else clean.push_back(c);
        }
        platform::json::AppendString(out, clean);
    };
    for (const auto& [name, value] : labels) {
        // While only the opening brace is present the size is 1, so no comma precedes the first
        // pair; empty labels give {}.
        if (out.size() > 1) out.push_back(',');
        appendText(name);
        out.push_back(':');
        appendText(value);
    }
    out.push_back('}');
    return out;
}

platform::Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(const std::string& dsn,
                                                                      std::shared_ptr<MetricsRegistry> registry,
                                                                      std::chrono::nanoseconds flushInterval,
                                                                      int retentionDays, platform::LoggerPtr logger,
                                                                      PostgresStorage::Options options) {
    if (!registry) throw ProgrammingError("NewPostgresStorage: no registry");
    // A zero or negative interval would keep advance in flushLoop from ever getting past the
    // current time, and the thread would spin there.
    if (flushInterval <= 0ns) return platform::Fail("flush interval must be positive");
    if (retentionDays < 1) return platform::Fail("retention days must be at least 1");
    auto pool = pg::Pool::Open(dsn, pg::PoolLimits{10, 5, 5min});
    if (!pool) return std::unexpected(Error::Wrap("failed to open database", pool.error()));
    // Open only parses the connection string. This first real connection makes an unreachable
    // server or a refused login show up here, within five seconds, instead of at the first flush.
    if (auto st = (*pool)->Ping(pg::After(kPingTimeout)); !st)
        return std::unexpected(Error::Wrap("failed to ping database", st.error()));

    std::unique_ptr<PostgresStorage> s(new PostgresStorage());
    s->db_ = std::move(*pool);
    s->flushInterval_ = flushInterval;
    s->retentionDays_ = retentionDays;
    s->registry_ = std::move(registry);
    s->logger_ = std::move(logger);
    s->options_ = std::move(options);
    s->flushDuration_ = NewHistogram("observability_flush_duration_seconds", "Time to flush metrics to PostgreSQL");
    s->queryDuration_ = NewHistogram("observability_query_duration_seconds", "Database query latency");
    s->insertErrors_ = NewCounter("observability_insert_errors_total", "Failed metric insertions");
    s->batchSize_ = NewHistogram("observability_batch_size", "Metrics per flush batch", {10, 50, 100, 200, 500});
    // The storage's own metrics go into the same registry that Flush reads.
    s->registry_->MustRegister(s->flushDuration_, s->queryDuration_, s->insertErrors_, s->batchSize_);
    return s;
}

PostgresStorage::~PostgresStorage() {
    (void)Stop();
    // Destroying a std::thread that is still joinable terminates the process.
    if (loop_.joinable()) loop_.join();
}

platform::Status PostgresStorage::Start() {
    {
        std::lock_guard lock(mu_);
        if (isRunning_) return platform::Fail("storage already running");
        if (stopped_) return platform::Fail("storage already stopped");
    }
    if (auto st = initializeSchema(); !st) return std::unexpected(Error::Wrap("failed to initialize schema", st.error()));
    // A failure here costs only a warning, unlike a schema failure, which ends Start.
    if (auto st = restoreCounterState(); !st) Log(logger_, "warn", "counter_restore_failed", {{"error", st.error()}});
    int retention = 0;
    {
        std::lock_guard lock(mu_);
        // The schema work ran without the lock, so another Start may have got ahead in the
        // meantime; this second look keeps a second thread from being launched.
        if (isRunning_ || stopped_) return platform::Fail("storage already running");
        isRunning_ = true;
        retention = retentionDays_;
        // The thread is assigned under the lock, so a Stop that sees isRunning_ set also finds a
        // thread to join. flushLoop takes mu_ before its first wait and so cannot pass that point
        // until this block ends.
        loop_ = std::thread([this] { flushLoop(); });
    }
    Log(logger_, "info", "postgres_storage_started",
        {{"flush_interval", platform::FormatDuration(flushInterval_)}, {"retention_days", retention}});
    return {};
}

platform::Status PostgresStorage::Stop() {
    {
        std::lock_guard lock(mu_);
        // Only the caller that clears isRunning_ goes on to shut down. A repeated Stop, or one
        // before Start, returns success at once.
        if (!isRunning_) return {};
        isRunning_ = false;
        stopRequested_ = true;
        stopped_ = true;
    }
    done_.notify_all();
    // The lock has to be free by now, since flushLoop needs mu_ to wake up and leave. Joining
    // before the final flush keeps two flushes from overlapping, and the pool stays open until
    // both are done.
    loop_.join();
    if (auto st = Flush(); !st) Log(logger_, "error", "final_flush_failed", {{"error", st.error()}});
    if (auto st = db_->Close(); !st) return std::unexpected(Error::Wrap("failed to close database", st.error()));
    Log(logger_, "info", "observability_stopped");
    return {};
}

void PostgresStorage::UpdateRetentionDays(int days) {
    // With 0 days the retention statement would delete everything stored so far, so smaller values
    // are ignored. A new value takes effect at the next retention run, not at once.
    if (days < 1) return;
    std::lock_guard lock(mu_);
    retentionDays_ = days;
}

platform::Status PostgresStorage::initializeSchema() {
    for (const auto& step : kSchema)
        if (auto st = Exec(*db_, step.sql, {}, std::nullopt); !st)
            return std::unexpected(Error::Wrap(step.failure, st.error()));

    const auto current = PartitionAt(options_.Now());
    if (auto st = Exec(*db_, CreatePartitionSQL(current).c_str(), {}, std::nullopt); !st)
        Log(logger_, "info", "partition_status", {{"partition", current.Name}, {"status", "exists_or_created"}});
    ensureFuturePartitions();
    if (auto st = applyRetentionPolicy(); !st) Log(logger_, "warn", "retention_policy_error", {{"error", st.error()}});
    return {};
}

void PostgresStorage::ensureFuturePartitions() {
    const auto now = options_.Now();
    // In November 2025 this asks for December, January and February. A failed month is logged and
    // the rest are still tried; the daily run makes another attempt, so there is time to recover
    // before the month begins.
    for (int ahead = 1; ahead <= 3; ++ahead) {
        const auto p = PartitionAt(now, ahead);
        if (auto st = Exec(*db_, CreatePartitionSQL(p).c_str(), {}, std::nullopt); !st)
            Log(logger_, "warn", "partition_creation_failed", {{"partition", p.Name}, {"error", st.error()}});
    }
}

platform::Status PostgresStorage::applyRetentionPolicy() {
    // The value is copied out so that a long DELETE does not hold mu_, which Stop and
    // UpdateRetentionDays need.
    int days = 0;
    {
        std::lock_guard lock(mu_);
        days = retentionDays_;
    }
    const pg::Param params[] = {std::to_string(days)};
    return Exec(*db_, kRetention, params, std::nullopt);
}

platform::Status PostgresStorage::restoreCounterState() {
    // One deadline covers both the wait for a connection and the query, ten seconds in all.
    const auto deadline = pg::After(kRestoreTimeout);
    auto lease = db_->Acquire(deadline);
    if (!lease) return std::unexpected(Error::Wrap("failed to query counter state", lease.error()));
    const pg::Param params[] = {registry_->Service()};
    auto rows = (*lease)->Exec(kRecentCounters, params, deadline);
    if (!rows) return std::unexpected(Error::Wrap("failed to query counter state", rows.error()));

    int restored = 0;
    for (int i = 0; i < rows->Count(); ++i) {
        const std::string name(rows->Text(i, 0));
        const std::string_view text = rows->Text(i, 1);
        double value = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
        // The number must use up the whole text, so "12x" is refused as well as NULL. A bad row is
        // logged and skipped without failing the others.
        if (rows->IsNull(i, 1) || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
            Log(logger_, "warn", "counter_scan_failed",
                {{"error", "cannot read max_value " + std::string(text) + " of " + name + " as a number"}});
            continue;
        }
        // Dropping the fraction: below 1 (and NaN) is nothing to report; beyond range saturates.
        const uint64_t count = !(value >= 1) ? 0
                               : value >= 18446744073709551616.0 ? UINT64_MAX
                                                                 : static_cast<uint64_t>(value);
        if (count == 0) continue;
        Log(logger_, "info", "counter_restored", {{"name", name}, {"value", count}});
        ++restored;
    }
    if (restored > 0) Log(logger_, "info", "counters_restored", {{"count", restored}});
    return {};
}

void PostgresStorage::flushLoop() {
    using Clock = std::chrono::steady_clock;
    // Tickers: a period that was missed while work ran is skipped, not made up.
    auto advance = [](Clock::time_point next, Clock::duration period) {
        // Whole periods are added to the old due time, so the rhythm is kept: due at 10 s with a
        // 10 s period and work ending at 34 s, the next run is at 40 s.
        const auto now = Clock::now();
        while (next <= now) next += period;
        return next;
    };
    const auto interval = std::chrono::duration_cast<Clock::duration>(flushInterval_);
    auto nextFlush = Clock::now() + interval;
    auto nextMaintenance = Clock::now() + kMaintenancePeriod;
    std::unique_lock lock(mu_);
    for (;;) {
        // The predicate is tested before sleeping, so a stop requested while work was running is
        // seen at once. A true result means stop; a false one means that the nearer of the two due
        // times has come.
        if (done_.wait_until(lock, std::min(nextFlush, nextMaintenance), [this] { return stopRequested_; })) return;
        // applyRetentionPolicy locks mu_ itself, and a std::mutex locked twice by one thread would
        // deadlock. Releasing it also lets Stop set its flag during a long flush.
        lock.unlock();
        const auto now = Clock::now();
        // When both are due, maintenance goes first. nextFlush then lies in the past, so the next
        // wait ends immediately and the flush follows.
        if (now >= nextMaintenance) {
            if (auto st = applyRetentionPolicy(); !st)
                Log(logger_, "error", "retention_policy_error", {{"error", st.error()}});
            ensureFuturePartitions();
            nextMaintenance = advance(nextMaintenance, kMaintenancePeriod);
        } else if (now >= nextFlush) {
            if (auto st = Flush(); !st) Log(logger_, "error", "flush_error", {{"error", st.error()}});
            nextFlush = advance(nextFlush, interval);
        }
        lock.lock();
    }
}

platform::Status PostgresStorage::Flush() {
    const auto start = std::chrono::steady_clock::now();
    const auto snapshots = registry_->GetAllMetrics();
    const auto result = snapshots.empty() ? platform::Status{} : batchInsert(snapshots);
    // Failed flushes are timed too. The observation comes after the snapshots were taken, so this
    // duration can be stored by the next flush at the earliest.
    flushDuration_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return result;
}

platform::Status PostgresStorage::batchInsert(const std::vector<MetricSnapshot>& snapshots) {
    batchSize_->Observe(static_cast<double>(snapshots.size()));
    // Division rounding up: with a chunk size of 100, say, 250 snapshots give 349 / 100 = 3
    // chunks, and the min below ends the last one after 50.
    const size_t chunks = (snapshots.size() + kChunkSize - 1) / kChunkSize;
    for (size_t k = 0; k < chunks; ++k) {
        const MetricSnapshot* begin = snapshots.data() + k * kChunkSize;
        const MetricSnapshot* end = snapshots.data() + std::min(snapshots.size(), (k + 1) * kChunkSize);
        // Each attempt takes a fresh lease and sends the whole chunk again. The first chunk to use
        // up its attempts ends the run: chunks before it stay committed and those after it are not
        // tried.
        for (int attempt = 1;; ++attempt) {
            auto st = insertBatch(begin, end);
            if (st) break;
            insertErrors_->Inc();
            Log(logger_, "warn", "batch_insert_failed", {{"attempt", attempt}, {"batch", k}, {"error", st.error()}});
            if (attempt == kAttempts)
                return std::unexpected(Error::Wrap(
                    "failed to insert batch " + std::to_string(k) + " after " + std::to_string(kAttempts) + " attempts",
                    st.error()));
            options_.Sleep(std::chrono::seconds(attempt));  // 1 s, then 2 s
        }
    }
    return {};
}

// One chunk in one transaction, sent as a single pipeline: BEGIN, the prepared INSERT, one
// execution per row, COMMIT. The server runs them in order and stops at the first failure, so
// the stored rows are exactly those of row-by-row statements, in one round trip.
platform::Status PostgresStorage::insertBatch(const MetricSnapshot* begin, const MetricSnapshot* end) {
    // This limit covers the whole attempt: waiting for a connection, sending, and reading the
    // replies.
    const auto deadline = pg::After(kInsertTimeout);
    auto lease = db_->Acquire(deadline);
    if (!lease) return std::unexpected(Error::Wrap("failed to begin transaction", lease.error()));
    pg::Conn& conn = **lease;
    PGconn* c = conn.Raw();

    std::vector<const MetricSnapshot*> rows;
    // Owns the text that the value pointers refer to while the rows are queued. It is filled in
    // step with rows, so index i means the same metric in both.
    std::vector<std::array<std::string, 6>> params;
    rows.reserve(static_cast<size_t>(end - begin));
    params.reserve(rows.capacity());
    for (const MetricSnapshot* s = begin; s != end; ++s) {
        // A bad name drops just its own row; failing here would make the retries repeat the same
        // error for the whole chunk.
        if (!ValidateMetricName(s->Name)) {
            Log(logger_, "warn", "invalid_metric_name", {{"name", s->Name}});
            continue;
        }
        rows.push_back(s);
        params.push_back(RowParams(*s, registry_->Service()));
    }

    // Command i of the pipeline and what its failure means.
    const size_t commitIndex = rows.size() + 2;
    // With three rows commitIndex is 5: command 0 is BEGIN, 1 the prepare, 2 to 4 the rows and 5
    // COMMIT.
    auto failureContext = [&](size_t i) -> std::string {
        if (i == 0) return "failed to begin transaction";
        if (i == 1) return "failed to prepare statement";
        if (i < commitIndex) return "failed to insert metric " + rows[i - 2]->Name;
        return "failed to commit transaction";
    };

    auto lost = [&](std::string_view context) {
        // A pipeline that is only partly queued cannot be picked up again, so the connection is
        // marked for Release to close.
        conn.MarkBroken();
        return std::unexpected(Error::Wrap(context, Error(conn.LastError())));
    };
    if (!PQenterPipelineMode(c) || !PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0))
        return lost("failed to begin transaction");
    // The empty name is PostgreSQL's unnamed statement, which the next prepare replaces, so a
    // reused connection gathers no leftovers.
    if (!PQsendPrepare(c, "", kInsert, 6, nullptr)) return lost("failed to prepare statement");
    for (size_t i = 0; i < rows.size(); ++i) {
        const char* values[6];
        for (size_t p = 0; p < 6; ++p) values[p] = params[i][p].c_str();
        if (!PQsendQueryPrepared(c, "", 6, values, nullptr, nullptr, 0)) return lost(failureContext(i + 2));
    }
    // The sync point ends the pipeline: after an error the server skips ahead to it, and its own
    // result is what ends the reading loop below.
    if (!PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) || !PQpipelineSync(c))
        return lost("failed to commit transaction");
    if (auto st = conn.FlushOut(deadline); !st) return std::unexpected(Error::Wrap("failed to begin transaction", st.error()));

    std::optional<std::pair<size_t, Error>> failure;
    size_t command = 0;
    for (;;) {
        auto next = conn.NextResult(deadline);
        if (!next) {  // lost or out of time: the connection is dropped, which ends the transaction
            if (!failure) failure.emplace(command, next.error());
            break;
        }
        if (!*next) {
            // A null closes the results of each command, so counting nulls gives the index that
            // failureContext expects.
            ++command;
            continue;
        }
        pg::Rows owned(*next);
        const auto status = PQresultStatus(*next);
        if (status == PGRES_PIPELINE_SYNC) break;
        // Once a command fails, the server answers the rest, COMMIT included, as aborted. Only the
        // first error is kept, but reading goes on to the sync so that no reply is left on the
        // connection.
        if (status == PGRES_PIPELINE_ABORTED || failure) continue;
        if (std::string err = pg::ResultError(*next); !err.empty()) failure.emplace(command, Error(std::move(err)));
    }
    // Pipeline mode can be left only after every result has been read, and it must be left before
    // the connection serves Exec again, here or for its next user.
    if (!conn.Broken()) PQexitPipelineMode(c);
    if (!failure) return {};
    // After a failure inside the transaction block the server waits for its end.
    if (!conn.Broken() && !conn.Exec("ROLLBACK", deadline)) conn.MarkBroken();
    // A connection lost after COMMIT's closing null but before the sync has a command index one
    // past commitIndex; the cap reports it as a commit failure.
    return std::unexpected(Error::Wrap(failureContext(std::min(failure->first, commitIndex)), failure->second));
}

}  // namespace brivel::observability
