/*
 * Tests the PostgreSQL metric storage, from the pure helpers that name partitions and encode
 * labels up to starting, flushing, retrying, shutting down and pooling against a real server. The
 * server tests mostly build the whole stack with New over a fresh database, flush or shut down,
 * then read the stored rows over a separate connection and the log records from the capture. The
 * flush interval defaults to an hour, so rows appear only when a test asks for them and counts can
 * be exact. Sleeps and clocks are injected where a test depends on them. The log capture and sleep
 * recorder must be declared before the object that calls into them, so that they outlive it.
 */
#include "observability/postgres.h"

#include <gtest/gtest.h>

#include <ctime>

#include "observability/observability.h"
#include "observability/partitions.h"
#include "observability/pg_pool.h"
#include "pg_test_support.h"

namespace {

using namespace brivel;
using namespace brivel::observability;
using namespace std::chrono_literals;
using brivel::testing::LogCapture;

// Builds the instant from local calendar fields, so the result depends on the time zone of the
// process. The noon default keeps the date well away from midnight, where a shift of an hour could
// change the day or month.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour = 12) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    // A negative value makes mktime work out whether daylight saving applies on that date. Zero
    // would claim standard time and move summer instants by an hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Options that record sleeps instead of sleeping.
struct Recorded {
    std::vector<std::chrono::seconds> sleeps;
    PostgresStorage::Options Options() {
        PostgresStorage::Options o;
        // The callback holds a pointer to this object, so a Recorded must stay in place and
        // outlive every storage built from its options.
        o.Sleep = [this](std::chrono::seconds d) { sleeps.push_back(d); };
        return o;
    }
};

// An interval of one hour means that the background loop does not flush during a normal test run.
// A test that wants the loop to run passes a short interval.
Config TestConfig(const std::string& dsn, std::chrono::nanoseconds flush = 1h) {
    Config c = DefaultConfig("dashboard");
    c.PostgresDSN = dsn;
    c.FlushInterval = flush;
    return c;
}

TEST(Partitions, MonthArithmeticFromTheFirstOfTheMonth) {
    struct Case {
        int year, month, day, ahead;
        const char *name, *from, *to;
    };
    // Counting months from day 31 would go wrong: 31 January plus one month is 31 February, which
    // normalizes into March. The expected February shows that the count starts from day 1.
    // November 2024 plus two crosses the year to January 2025, and December's upper bound falls in
    // 2026. Range bounds exclude their upper end in PostgreSQL, so one month's end equals the next
    // one's start.
    const Case cases[] = {
        {2025, 1, 31, 0, "metrics_2025_01", "2025-01-01", "2025-02-01"},
        {2025, 1, 31, 1, "metrics_2025_02", "2025-02-01", "2025-03-01"},
        {2025, 1, 31, 3, "metrics_2025_04", "2025-04-01", "2025-05-01"},
        {2024, 11, 30, 2, "metrics_2025_01", "2025-01-01", "2025-02-01"},
        {2025, 12, 1, 0, "metrics_2025_12", "2025-12-01", "2026-01-01"},
    };
    for (const auto& c : cases) {
        const auto p = PartitionAt(LocalTime(c.year, c.month, c.day), c.ahead);
        EXPECT_EQ(p.Name, c.name);
        EXPECT_EQ(p.From, c.from);
        EXPECT_EQ(p.To, c.to);
    }
    EXPECT_EQ(CreatePartitionSQL(PartitionAt(LocalTime(2025, 3, 9))),
              "CREATE TABLE IF NOT EXISTS metrics_2025_03 PARTITION OF metrics FOR VALUES FROM ('2025-03-01') TO "
              "('2025-04-01')");
}

TEST(LabelsJSON, CompactSortedEscaped) {
    EXPECT_EQ(LabelsJSON({}), "{}");
    EXPECT_EQ(LabelsJSON({{"status", "200"}, {"method", "GET"}}), R"({"method":"GET","status":"200"})");
    EXPECT_EQ(LabelsJSON({{"p", "<a href=\"x\">&\n"}}), R"({"p":"\u003ca href=\"x\"\u003e\u0026\n"})");
    // The explicit length 3 keeps the zero byte inside the string. It is encoded as U+FFFD, whose
    // UTF-8 bytes are EF BF BD. The expected literal is split before b because b is a hex digit
    // and would otherwise be read as part of the last escape.
    EXPECT_EQ(LabelsJSON({{"p", std::string("a\0b", 3)}}), "{\"p\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Observability, WithoutConnectionStringKeepsRegistryOnly) {
    LogCapture log;
    auto o = New(DefaultConfig("dashboard"), log.Logger());
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ((*o)->Storage(), nullptr);
    EXPECT_EQ((*o)->Registry()->Service(), "dashboard");
    EXPECT_TRUE((*o)->Registry()->GetAllMetrics().empty());
    EXPECT_GE((*o)->Uptime().count(), 0);
    const auto events = log.Events("observability_initialized");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(R"("flush_interval":"10s")"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("postgresql":false)"), std::string::npos);
    EXPECT_NE(events[0].find(R"("retention_days":365)"), std::string::npos);
    EXPECT_NE(events[0].find(R"("service":"dashboard")"), std::string::npos);
    EXPECT_TRUE((*o)->Shutdown());
    EXPECT_TRUE(New(DefaultConfig("dashboard"), nullptr)) << "a null logger logs nothing";
}

TEST(Observability, UnreachableOrMalformedDatabaseFailsNew) {
    // The address is well formed, so parsing succeeds and the failure comes from the first attempt
    // to connect. That separates this case from the malformed strings below, which fail one step
    // earlier, at opening.
    auto o = New(TestConfig("host=127.0.0.1 port=1 user=u password=hunter2 dbname=d connect_timeout=5"), nullptr);
    ASSERT_FALSE(o);
    const std::string msg = o.error().message();
    // rfind with position 0 tests for a prefix. The rest of the message comes from the client
    // library and the system, so it is not compared.
    EXPECT_EQ(msg.rfind("failed to initialize PostgreSQL storage: failed to ping database: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos);
    // The cause is the same error without the outermost prefix, so callers can examine the inner
    // failure apart from the context New added.
    ASSERT_NE(o.error().cause(), nullptr);
    EXPECT_EQ(o.error().cause()->message().rfind("failed to ping database: ", 0), 0u);

    // One string has a word without an equals sign, one a broken percent escape and one an unknown
    // URI parameter. All give the same fixed message, which repeats none of the input and so
    // cannot carry the password into a log.
    for (const char* bad : {"host=x password=hunter2 oops", "postgres://u:hunter2%zz@h/db", "postgres://u:hunter2@h/db?x=1"}) {
        auto r = New(TestConfig(bad), nullptr);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "failed to initialize PostgreSQL storage: failed to open database: invalid "
                                       "connection string")
            << bad;
    }
}

TEST(PostgresStorage, StartCreatesSchemaAndFourPartitions) {
    BRIVEL_REQUIRE_TEST_DB(db);
    LogCapture log;
    Recorded rec;
    auto options = rec.Options();
    // Pins the storage's clock to the last day of January, which fixes the expected partitions:
    // the current month and the three after it, January to April 2025.
    options.Now = [] { return LocalTime(2025, 1, 31, 18); };
    auto o = New(TestConfig(db->DSN()), log.Logger(), options);
    ASSERT_TRUE(o) << o.error().message();

    // The catalog lists the children of metrics with their bounds as text. Ordering by name is
    // also ordering by month, because the names hold a four-digit year and a two-digit month.
    auto parts = db->Query(
        "SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
        "WHERE i.inhparent = 'metrics'::regclass ORDER BY 1");
    ASSERT_EQ(parts.Count(), 4);
    const char* want[][3] = {{"metrics_2025_01", "2025-01-01", "2025-02-01"},
                             {"metrics_2025_02", "2025-02-01", "2025-03-01"},
                             {"metrics_2025_03", "2025-03-01", "2025-04-01"},
                             {"metrics_2025_04", "2025-04-01", "2025-05-01"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(parts.Text(i, 0), want[i][0]);
        const std::string bound(parts.Text(i, 1));
        // The searched text stops after the date, without a closing quote, because the server may
        // print a time and zone offset after it.
        EXPECT_NE(bound.find(std::string("FROM ('") + want[i][1]), std::string::npos) << bound;
        EXPECT_NE(bound.find(std::string("TO ('") + want[i][2]), std::string::npos) << bound;
    }
    EXPECT_EQ(db->Scalar("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = "
                         "'metrics'"),
              "idx_metrics_labels,idx_metrics_name_timestamp,idx_metrics_service,idx_metrics_service_timestamp");
    // The catalog code r stands for range partitioning.
    EXPECT_EQ(db->Scalar("SELECT partstrat FROM pg_partitioned_table WHERE partrelid = 'metrics'::regclass"), "r");
    ASSERT_EQ(log.Events("postgres_storage_started").size(), 1u);
    EXPECT_NE(log.Events("postgres_storage_started")[0].find(R"("flush_interval":"1h0m0s")"), std::string::npos);
    EXPECT_NE(log.Events("observability_initialized")[0].find(R"("postgresql":true)"), std::string::npos);
    EXPECT_TRUE(log.Events("partition_status").empty());

    // The storage's self-metrics live in the service registry.
    std::string text;
    (*o)->Registry()->AppendPrometheus(text);
    for (const char* name : {"observability_flush_duration_seconds", "observability_query_duration_seconds",
                             "observability_insert_errors_total", "observability_batch_size"})
        EXPECT_NE(text.find(std::string("# TYPE ") + name), std::string::npos) << name;
    // Rows for a month without a partition cannot be stored: the final flush reports it.
    EXPECT_TRUE((*o)->Shutdown());
    // The partitions end before May 2025 because of the pinned clock, while the rows carry the
    // real time, so the insert finds no partition. Shutdown still succeeds, and the loss shows
    // only in this record.
    EXPECT_EQ(log.Events("final_flush_failed").size(), 1u);
}

TEST(PostgresStorage, CurrentPartitionClashIsReportedAndStartGoesOn) {
    BRIVEL_REQUIRE_TEST_DB(db);
    // Another partition already covers the current month under another name.
    const auto now = std::chrono::system_clock::now();
    const auto p = PartitionAt(now);
    // This run also creates the current month's partition and writes its final flush into it.
    // Dropping that partition next removes those rows and frees the range, since two partitions of
    // one table may not overlap.
    New(TestConfig(db->DSN()), nullptr).value()->Shutdown().value();  // creates the table
    db->Query("DROP TABLE " + p.Name);
    db->Query("CREATE TABLE metrics_other PARTITION OF metrics FOR VALUES FROM ('" + p.From + "') TO ('" + p.To + "')");
    LogCapture log;
    // IF NOT EXISTS looks only at the name, which is free again, so the create statement really
    // runs and fails on the overlapping range. Start takes this as the month being covered and
    // goes on.
    auto o = New(TestConfig(db->DSN()), log.Logger());
    ASSERT_TRUE(o) << o.error().message();
    const auto events = log.Events("partition_status");
    // One record is expected, because the three later months still have the partitions from the
    // first run.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"partition\":\"" + p.Name + "\""), std::string::npos);
    EXPECT_NE(events[0].find(R"("status":"exists_or_created")"), std::string::npos);
}

TEST(PostgresStorage, SchemaFailureIsNestedThreeDeep) {
    BRIVEL_REQUIRE_TEST_DB(db);
    db->Query("CREATE TYPE metrics AS ENUM ('x')");  // the table's row type cannot be created
    auto o = New(TestConfig(db->DSN()), nullptr);
    ASSERT_FALSE(o);
    // Each layer adds its own prefix: starting, initializing the schema, then the step that
    // failed. The server's text and its SQLSTATE come last.
    EXPECT_EQ(o.error().message(),
              "failed to start storage: failed to initialize schema: failed to create metrics table: ERROR: type "
              "\"metrics\" already exists (SQLSTATE 42710)");

    BRIVEL_REQUIRE_TEST_DB(db2);
    // Table creation passes over an existing table of the same name, so the mismatch first shows
    // in the step that needs a column this table lacks, the name_timestamp index.
    db2->Query("CREATE TABLE metrics (x int)");  // an unrelated table of that name
    auto o2 = New(TestConfig(db2->DSN()), nullptr);
    ASSERT_FALSE(o2);
    EXPECT_EQ(o2.error().message(),
              "failed to start storage: failed to initialize schema: failed to create name_timestamp index: ERROR: "
              "column \"name\" does not exist (SQLSTATE 42703)");
}

TEST(PostgresStorage, FlushWritesRowsInChunksOfFiveHundred) {
    BRIVEL_REQUIRE_TEST_DB(db);
    LogCapture log;
    auto o = New(TestConfig(db->DSN()), log.Logger());
    ASSERT_TRUE(o) << o.error().message();
    auto& reg = *(*o)->Registry();
    // Four self-metrics plus 1,197 counters make 1,201 snapshots.
    for (int i = 0; i < 1197; ++i) reg.MustRegister(NewCounter("c" + std::to_string(i), ""));
    // The self-metrics count even before anything was observed. The total is chosen to give two
    // full chunks and a remainder: 500 + 500 + 201.
    ASSERT_EQ(reg.GetAllMetrics().size(), 1201u);
    ASSERT_TRUE((*o)->Storage()->Flush());

    // Rows of one transaction share its transaction id.
    auto groups = db->Query("SELECT count(*) FROM metrics GROUP BY xmin::text ORDER BY 1 DESC");
    ASSERT_EQ(groups.Count(), 3);
    EXPECT_EQ(groups.Text(0, 0), "500");
    EXPECT_EQ(groups.Text(1, 0), "500");
    EXPECT_EQ(groups.Text(2, 0), "201");
    // Rows of one transaction share one timestamp, so three chunks in three transactions give
    // three distinct values.
    EXPECT_EQ(db->Scalar("SELECT count(DISTINCT timestamp) FROM metrics"), "3");

    bool seen = false;
    for (const auto& s : reg.GetAllMetrics())
        if (s.Name == "observability_batch_size") {
            // The batch size is observed once for the whole flush and not once per chunk. A
            // histogram snapshot carries the sum in Value, so a single observation of 1201 gives
            // count 1 and value 1201.
            EXPECT_EQ(s.Count, 1u);
            EXPECT_EQ(s.Value, 1201);
            seen = true;
        }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(log.Events("batch_insert_failed").empty());
}

TEST(PostgresStorage, RowContents) {
    BRIVEL_REQUIRE_TEST_DB(db);
    LogCapture log;
    auto o = New(TestConfig(db->DSN()), log.Logger());
    ASSERT_TRUE(o) << o.error().message();
    auto& reg = *(*o)->Registry();
    auto hv = NewHistogramVec("req_seconds", "", {"method"});
    auto gauge = NewGauge("temperature", "");
    auto counter = NewCounter("hits_total", "");
    auto tricky = NewCounterVec("tricky_total", "", {"v"});
    auto invalid = NewGauge("bad-name", "");
    reg.MustRegister(hv, gauge, counter, tricky, invalid);
    // Two observations on one child become one row holding their sum and count: 0.25 + 0.5 = 0.75
    // and 2.
    hv->With({{"method", "GET"}}).Observe(0.25);
    hv->With({{"method", "GET"}}).Observe(0.5);
    // One third has no finite binary or decimal form, so it shows whether the value reaches the
    // column with enough digits to give the same double back.
    gauge->Set(-1.0 / 3);
    counter->Add(42);
    // Mixes characters that mean something in JSON, in SQL text or in a joined key=value list,
    // together with a non-ASCII letter.
    const std::string odd = "q\"uo\\te\nline=1,b=2 <&> é";
    tricky->With({{"v", odd}, {"k=", ","}}).Inc();
    tricky->With({{"v", std::string("nul\0", 4)}}).Inc();
    ASSERT_TRUE((*o)->Storage()->Flush());

    auto row = db->Query("SELECT labels::text, value, count, metric_type, service FROM metrics WHERE name = "
                         "'req_seconds'");
    ASSERT_EQ(row.Count(), 1);
    // The blank after the colon comes from the server, which stores the labels as jsonb and prints
    // them in its own form. LabelsJSON itself writes no blanks.
    EXPECT_EQ(row.Text(0, 0), R"({"method": "GET"})");
    EXPECT_EQ(row.Text(0, 1), "0.75");
    EXPECT_EQ(row.Text(0, 2), "2");
    EXPECT_EQ(row.Text(0, 3), "histogram");
    EXPECT_EQ(row.Text(0, 4), "dashboard");
    EXPECT_EQ(db->Scalar("SELECT value = $1::float8 AND count = 0 FROM metrics WHERE name = 'temperature'",
                         {"-0.33333333333333331"}),
              "t")
        << "the stored double is the same value";
    EXPECT_EQ(db->Scalar("SELECT value::text || '/' || count || '/' || metric_type || '/' || labels::text FROM metrics "
                         "WHERE name = 'hits_total'"),
              "42/0/counter/{}");
    // Reading both labels back by key shows that separators inside a key or value did not split or
    // merge them. The odd value is passed as a parameter, so it needs no SQL quoting here.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM metrics WHERE labels ->> 'v' = $1 AND labels ->> 'k=' = ','", {odd}),
              "1");
    // PostgreSQL text cannot hold a zero byte and jsonb rejects its escape, so the replacement
    // character is what arrives.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM metrics WHERE labels ->> 'v' = $1", {"nul\xEF\xBF\xBD"}), "1");
    // A metric with an invalid name is left out with a warning, while the other rows of the same
    // flush are stored.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM metrics WHERE name = 'bad-name'"), "0");
    const auto skipped = log.Events("invalid_metric_name");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find(R"("name":"bad-name")"), std::string::npos);
    EXPECT_NE(skipped[0].find(R"("level":"warn")"), std::string::npos);
}

// Makes the next `failures` insert statements on the table fail, whichever transaction runs them.
void FailNextInserts(brivel::testing::TestDatabase& db, int failures) {
    // A sequence keeps the count because nextval is not undone by a rollback. A counter in a table
    // would return to its old value with each failed transaction, and the failures would never
    // end. The metrics table must already exist, so call this after New.
    db.Query("CREATE SEQUENCE IF NOT EXISTS insert_failures");
    // With the last argument false, the next nextval returns 1 itself. For two failures, the first
    // two inserts draw 1 and 2 and raise, and the third draws 3 and passes.
    db.Query("SELECT setval('insert_failures', 1, false)");
    db.Query("CREATE OR REPLACE FUNCTION fail_inserts() RETURNS trigger AS $$ BEGIN "
             "IF nextval('insert_failures') <= " + std::to_string(failures) +
             " THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    // The trigger runs for each row, but a raise aborts the transaction at its first row, so each
    // failed attempt uses up one number.
    db.Query("CREATE OR REPLACE TRIGGER fail_inserts BEFORE INSERT ON metrics FOR EACH ROW EXECUTE FUNCTION "
             "fail_inserts()");
}

TEST(PostgresStorage, ChunkRetriesWithBackOff) {
    BRIVEL_REQUIRE_TEST_DB(db);
    LogCapture log;
    Recorded rec;
    auto o = New(TestConfig(db->DSN()), log.Logger(), rec.Options());
    ASSERT_TRUE(o) << o.error().message();
    // Two failures are one fewer than the three attempts a chunk gets, so the flush still
    // succeeds.
    FailNextInserts(*db, 2);
    ASSERT_TRUE((*o)->Storage()->Flush());

    const auto failed = log.Events("batch_insert_failed");
    ASSERT_EQ(failed.size(), 2u);
    // Attempts are numbered from 1, batches from 0.
    EXPECT_NE(failed[0].find(R"("attempt":1)"), std::string::npos);
    EXPECT_NE(failed[1].find(R"("attempt":2)"), std::string::npos);
    EXPECT_NE(failed[0].find(R"("batch":0)"), std::string::npos);
    // Counters come first in the snapshot, so the only counter among the self-metrics is the first
    // row tried, and its name appears in the error.
    EXPECT_NE(failed[0].find("failed to insert metric observability_insert_errors_total: ERROR: injected failure "
                             "(SQLSTATE P0001)"),
              std::string::npos)
        << failed[0];
    // The wait doubles between attempts, and none follows the attempt that succeeds.
    EXPECT_EQ(rec.sleeps, (std::vector<std::chrono::seconds>{1s, 2s}));
    // Four rows are the four self-metrics. The failed attempts were rolled back and left nothing
    // behind.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM metrics"), "4") << "the third attempt stored the chunk once";
    for (const auto& s : (*o)->Registry()->GetAllMetrics()) {
        if (s.Name == "observability_insert_errors_total") {
            EXPECT_EQ(s.Value, 2);
        }
    }
}

TEST(PostgresStorage, ChunkFailingThreeTimesStopsTheFlush) {
    BRIVEL_REQUIRE_TEST_DB(db);
    LogCapture log;
    Recorded rec;
    auto o = New(TestConfig(db->DSN()), log.Logger(), rec.Options());
    ASSERT_TRUE(o) << o.error().message();
    auto& reg = *(*o)->Registry();
    // With the four self-metrics this makes 704 rows: a full chunk of 500 and a second one of 204,
    // which holds g650.
    for (int i = 0; i < 700; ++i) reg.MustRegister(NewGauge("g" + std::to_string(i), ""));
    // The trigger goes by name and not by count, so every attempt at the second chunk fails in the
    // same way.
    db->Query("CREATE OR REPLACE FUNCTION fail_g650() RETURNS trigger AS $$ BEGIN "
              "IF NEW.name = 'g650' THEN RAISE EXCEPTION 'no g650'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    db->Query("CREATE TRIGGER fail_g650 BEFORE INSERT ON metrics FOR EACH ROW EXECUTE FUNCTION fail_g650()");
    auto st = (*o)->Storage()->Flush();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to insert batch 1 after 3 attempts: failed to insert metric g650: ERROR: no g650 (SQLSTATE P0001)");
    // Each chunk commits in its own transaction, so giving up on the second does not undo the
    // first.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM metrics"), "500") << "the first chunk stays stored";
    EXPECT_EQ(log.Events("batch_insert_failed").size(), 3u);
    // Three attempts have two waits between them. After the last failure the flush returns without
    // sleeping.
    EXPECT_EQ(rec.sleeps, (std::vector<std::chrono::seconds>{1s, 2s}));
}

TEST(PostgresStorage, CounterRestoreReportsRecentLevels) {
    BRIVEL_REQUIRE_TEST_DB(db);
    New(TestConfig(db->DSN()), nullptr).value()->Shutdown().value();  // schema
    // The final flush of the run above stored self-metrics, which would mix with the rows seeded
    // below.
    db->Query("DELETE FROM metrics");
    // Only a_total should be reported. Its higher level, 5.7, is cut to the whole number 5.
    // half_total is cut to 0 and left out, other_total belongs to another service, and g is not a
    // counter.
    db->Query("INSERT INTO metrics (name, value, metric_type, service) VALUES "
              "('a_total', 3, 'counter', 'dashboard'), ('a_total', 5.7, 'counter', 'dashboard'), "
              "('half_total', 0.5, 'counter', 'dashboard'), ('other_total', 9, 'counter', 'other'), "
              "('g', 8, 'gauge', 'dashboard')");
    // Two hours back is outside the period the restore looks at, so old_total is not reported.
    db->Query("INSERT INTO metrics (timestamp, name, value, metric_type, service) VALUES "
              "(NOW() - INTERVAL '2 hours', 'old_total', 11, 'counter', 'dashboard')");
    LogCapture log;
    auto o = New(TestConfig(db->DSN()), log.Logger());
    ASSERT_TRUE(o) << o.error().message();
    const auto restored = log.Events("counter_restored");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_NE(restored[0].find(R"("name":"a_total")"), std::string::npos);
    EXPECT_NE(restored[0].find(R"("value":5)"), std::string::npos);
    const auto total = log.Events("counters_restored");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_NE(total[0].find(R"("count":1)"), std::string::npos);
}

TEST(PostgresStorage, Lifecycle) {
    BRIVEL_REQUIRE_TEST_DB(db);
    LogCapture log;
    auto o = New(TestConfig(db->DSN()), log.Logger());
    ASSERT_TRUE(o) << o.error().message();
    auto* storage = (*o)->Storage();
    // New has already started the storage, so this is a second start.
    auto again = storage->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "storage already running");

    ASSERT_TRUE((*o)->Shutdown());
    // The four self-metrics appear once, which shows that shutdown flushes and that the hourly
    // loop had not done so before.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM metrics"), "4") << "the final flush";
    EXPECT_EQ(log.Events("observability_stopped").size(), 1u);
    EXPECT_TRUE((*o)->Shutdown()) << "a second stop does nothing";
    EXPECT_EQ(log.Events("observability_stopped").size(), 1u);
    EXPECT_FALSE(storage->Start()) << "a stopped storage is not started again";

    // A storage registers its self-metrics under fixed names, so a registry can serve one storage.
    // The clash raises an exception instead of returning an error, and names the flush duration
    // histogram.
    try {  // a second storage on the same registry
        (void)NewPostgresStorage(db->DSN(), (*o)->Registry(), 10s, 365, nullptr);
        FAIL();
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "histogram observability_flush_duration_seconds already registered");
    }
}

TEST(PostgresStorage, FlushLoopRidesOutAnOutage) {
    BRIVEL_REQUIRE_TEST_DB(db);
    LogCapture log;
    Recorded rec;
    // The loop flushes every 50 milliseconds. The recorded sleeps return at once, so a flush that
    // fails three times ends without the real waits.
    auto o = New(TestConfig(db->DSN(), 50ms), log.Logger(), rec.Options());
    ASSERT_TRUE(o) << o.error().message();
    auto rows = [&] { return std::stoi(db->Scalar("SELECT count(*) FROM metrics")); };
    // A flush writes the four self-metrics, so eight rows need at least two flushes and show that
    // the loop repeats.
    ASSERT_TRUE(log.WaitFor([&] { return rows() >= 8; })) << "the loop flushes on its own";

    // The database goes away: existing connections are cut and new ones refused.
    db->Admin("ALTER DATABASE " + db->Name() + " ALLOW_CONNECTIONS false");
    // Connections are refused before the existing ones are cut. In the other order the pool could
    // reconnect between the two statements. These statements run on the maintenance database, so
    // they do not cut themselves off.
    db->Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db->Name() + "'");
    // A second error shows that the loop goes on after a failed flush. The condition reads only
    // the log, because counting rows would need a connection to the closed database and fail the
    // test.
    ASSERT_TRUE(log.WaitFor([&] { return log.Events("flush_error").size() >= 2; }));
    const auto err = log.Events("flush_error").back();
    EXPECT_NE(err.find("failed to insert batch 0 after 3 attempts: failed to begin transaction: "), std::string::npos)
        << err;
    EXPECT_NE(err.find(R"("level":"error")"), std::string::npos);

    db->Admin("ALTER DATABASE " + db->Name() + " ALLOW_CONNECTIONS true");
    // The count can be read again only after connections are allowed. It may already include new
    // rows, so the wait below asks for further ones.
    const int before = rows();
    ASSERT_TRUE(log.WaitFor([&] { return rows() > before; })) << "flushing resumes by itself";
    EXPECT_TRUE((*o)->Shutdown());
}

TEST(PostgresPool, LimitsAndLifetime) {
    BRIVEL_REQUIRE_TEST_DB(db);
    // The pool's clock function shares ownership of this offset, so it stays valid as long as the
    // pool keeps the function.
    auto clock = std::make_shared<std::atomic<int64_t>>(0);  // minutes added to the real clock
    auto pool = pg::Pool::Open(db->DSN(), {}, [clock] { return pg::Clock::now() + std::chrono::minutes(clock->load()); });
    ASSERT_TRUE(pool);
    {
        std::vector<pg::Lease> leases;
        // Holding all ten leases at once forces the pool to open ten connections, its default
        // limit.
        for (int i = 0; i < 10; ++i) {
            auto l = (*pool)->Acquire(pg::After(10s));
            ASSERT_TRUE(l) << l.error().message();
            leases.push_back(std::move(*l));
        }
        // With every connection in use, the call waits for one to come back until its 100
        // milliseconds are over, then reports the deadline.
        auto eleventh = (*pool)->Acquire(pg::After(100ms));
        ASSERT_FALSE(eleventh);
        EXPECT_EQ(eleventh.error().message(), "context deadline exceeded");
        EXPECT_EQ((*pool)->Stats().Open, 10);
    }
    // The leases went back at the end of the block. Five connections are kept idle and the other
    // five are closed.
    auto stats = (*pool)->Stats();
    EXPECT_EQ(stats.Open, 5);
    EXPECT_EQ(stats.Idle, 5);

    // The server process id identifies a connection, so equal ids mean that the same connection
    // was reused.
    auto pidOf = [&](pg::Lease& l) { return std::string((*l).Exec("SELECT pg_backend_pid()", std::nullopt)->Text(0, 0)); };
    std::string first;
    {
        auto l = (*pool)->Acquire(std::nullopt);
        ASSERT_TRUE(l);
        first = pidOf(*l);
    }
    // Moving the pool's clock ages the connections without a real wait.
    clock->store(6);  // every connection is now past its five minutes
    {
        auto l = (*pool)->Acquire(std::nullopt);
        ASSERT_TRUE(l);
        EXPECT_NE(pidOf(*l), first);
        // All five idle connections had expired, not just the one compared above, so the single
        // open connection is the new one.
        EXPECT_EQ((*pool)->Stats().Open, 1) << "expired connections were closed";
    }
    ASSERT_TRUE((*pool)->Close());
    EXPECT_FALSE((*pool)->Acquire(std::nullopt));
}

}  // namespace
