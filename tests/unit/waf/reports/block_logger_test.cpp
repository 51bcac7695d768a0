// The block logger against real loopback coordinators: what it posts, the per-address spacing,
// the eviction, and its bounds when the coordinator stops answering under a flood.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "fake_coordinator.h"
#include "waf/reports/block_logger.h"

namespace brivel::waf {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeCoordinator;
using testing::SilentCoordinator;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

// A clock that moves only when told.
struct ManualClock {
    // The counter is shared so that every function made by Fn sees later advances, and atomic
    // because the logger's own threads may read it while the test moves it. It starts at 1000 s,
    // well away from zero.
    std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
    void Advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
    std::function<Clock::time_point()> Fn() const {
        // The pointer is captured by value, so the function stays usable after the ManualClock is
        // gone. The raw count becomes clock ticks directly, which needs a steady clock that ticks
        // in nanoseconds, as in libstdc++.
        return [ns = ns] { return Clock::time_point(Clock::duration(ns->load())); };
    }
};

Rule MakeRule(std::string id, std::string name, std::string category) {
    Rule r;
    r.ID = std::move(id);
    r.Name = std::move(name);
    r.Category = std::move(category);
    return r;
}

platform::http::Request MakeRequest(std::string path) {
    platform::http::Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.remote_addr = "203.0.113.5:40000";
    r.header.Set("User-Agent", "test-agent");
    return r;
}

PressureEvent MakeEvent(std::string ip) {
    // The time is fixed, so two calls with the same address give equal events; the header test
    // relies on this when it marshals a second event to compare with the posted body.
    return PressureEvent{std::chrono::system_clock::time_point(std::chrono::seconds(1714566896)),
                         "block", 403, std::move(ip), "203.0.113.0/24", "/", "GET", "", 7, "ip burst 161/10s", {}};
}

// The pointer must not be null. A logger of another type makes the reference cast throw
// std::bad_cast, which fails the test.
httpBlockLogger& Impl(const std::shared_ptr<BlockLogger>& logger) { return dynamic_cast<httpBlockLogger&>(*logger); }

// Waits until every report accepted so far has been answered or has failed.
bool Settled(httpBlockLogger& l, uint64_t expectedExchanges) {
    // An idle queue alone does not show that the expected number of exchanges took place, so the
    // total is checked as well. Failures count too: with two expected, one sent and one failed is
    // settled, and callers that need delivery must check sent or the received requests themselves.
    return WaitFor([&] {
        const auto s = l.stats();
        return s.queued == 0 && s.in_flight == 0 && s.sent + s.failed >= expectedExchanges;
    });
}

size_t ThreadCount() {
    size_t n = 0;
    // Linux lists one directory per thread of the process here. Names that begin with a dot are
    // skipped, which drops "." and "..", and the result is 0 if the directory cannot be opened.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

size_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Cutting six characters removes "VmRSS:"; stoul then skips the blanks before the number
        // and stops at the unit after it. The figure is in KiB, and 0 is returned when no such
        // line exists.
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

TEST(BlockLogger, BlankBaseURLGivesNoLogger) {
    // Blanks and trailing slashes are stripped before the test for emptiness, so " /// " counts as
    // blank just like the empty string.
    for (const char* url : {"", "  \t", "/", " /// "}) EXPECT_EQ(NewHTTPBlockLogger(url, "t", 5s), nullptr) << url;
}

TEST(BlockLogger, PostsBothReportsWithTheirHeaders) {
    struct Case {
        const char* name;
        std::string suffix;  // added to the coordinator's URL
        std::string token;
        std::optional<std::string> authorization;
    };
    const std::vector<Case> cases = {
        {"bearer token, trimmed", "", "  secret-token \n", "Bearer secret-token"},
        {"trailing slashes removed", "//", "t", "Bearer t"},
        {"empty token: no Authorization", "/", "", std::nullopt},
        {"blank token: no Authorization", " ", " \t ", std::nullopt},
    };
    for (const Case& c : cases) {
        FakeCoordinator coordinator;
        coordinator.SetAnswer(500, "ignored");
        // The URL gets a leading blank and the case's suffix. Any blank or slash left over would
        // end up in the request target and break the exact path comparisons below.
        auto logger = NewHTTPBlockLogger(" " + coordinator.URL() + c.suffix, c.token, 5s);
        ASSERT_NE(logger, nullptr);
        const auto request = MakeRequest("/search");
        logger->LogBlock("203.0.113.5", MakeRule("brivel.sqli.union_select", "SQLi-UNION", "sqli"), &request);
        Impl(logger).ReportPressure(MakeEvent("203.0.113.5"));
        // The posts happen in the background, so the received requests are read only after both
        // exchanges have ended.
        ASSERT_TRUE(Settled(Impl(logger), 2)) << c.name;
        EXPECT_EQ(Impl(logger).stats().sent, 2u) << c.name;  // the 500 is not a failure: the answer is not used

        auto got = coordinator.received();
        ASSERT_EQ(got.size(), 2u) << c.name;
        // The two reports may arrive in either order. Sorting by path puts the block report first,
        // because "blocks" sorts before "pressure".
        std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        EXPECT_EQ(got[0].path, "/v1/waf/blocks/ingest") << c.name;
        EXPECT_EQ(got[0].body,
                  R"({"rule_id":"brivel.sqli.union_select","client_ip":"203.0.113.5","request_uri":"/search",)"
                  R"("request_method":"GET","user_agent":"test-agent","matched_pattern":"SQLi-UNION","firewall_ban_reason":"waf_block"})");
        EXPECT_EQ(got[1].path, "/v1/waf/pressure/events/ingest") << c.name;
        EXPECT_EQ(got[1].body, marshalPressureEvent(MakeEvent("203.0.113.5")));
        for (const auto& r : got) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.contentType, "application/json");
            // Presence is checked apart from the value, since an absent header and an empty one
            // would both compare equal to the empty string on the next line.
            EXPECT_EQ(r.hasAuthorization, c.authorization.has_value()) << c.name;
            EXPECT_EQ(r.authorization, c.authorization.value_or("")) << c.name;
        }
    }
}

TEST(BlockLogger, SpacesBlockReportsPerAddress) {
    FakeCoordinator coordinator;
    ManualClock clock;
    // The 5 s argument is the least time between two block reports for one address. It is measured
    // on the manual clock, so the test covers 5.1 s without sleeping.
    auto logger = NewHTTPBlockLogger(coordinator.URL(), "", 5s, nullptr, {.now = clock.Fn()});
    const auto request = MakeRequest("/");
    const Rule first = MakeRule("first", "First", "sqli");
    const Rule second = MakeRule("second", "Second", "xss");

    logger->LogBlock("203.0.113.5", first, &request);   // t = 0: reported
    logger->LogBlock("203.0.113.5", second, &request);  // same address, other rule: suppressed
    logger->LogBlock("198.51.100.7", second, &request);  // other address: reported
    clock.Advance(3s);
    logger->LogBlock("203.0.113.5", second, &request);  // t = 3 s: suppressed, the time does not move
    // This is 2.1 s after the suppressed attempt but 5.1 s after the last accepted report. The
    // next call gets through only if a suppressed attempt leaves the stored time alone.
    clock.Advance(2100ms);
    logger->LogBlock("203.0.113.5", second, &request);  // t = 5.1 s: reported
    ASSERT_TRUE(Settled(Impl(logger), 3));

    std::vector<std::string> bodies;
    for (const auto& r : coordinator.received()) bodies.push_back(r.body);
    // Arrival order is not fixed. Each body starts with the rule id and then the address, so
    // sorting gives first/203, second/198, second/203 whatever came in first.
    std::sort(bodies.begin(), bodies.end());
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(bodies[0].find(R"("rule_id":"first","client_ip":"203.0.113.5")"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find(R"("rule_id":"second","client_ip":"198.51.100.7")"), std::string::npos) << bodies[1];
    EXPECT_NE(bodies[2].find(R"("rule_id":"second","client_ip":"203.0.113.5")"), std::string::npos) << bodies[2];
}

TEST(BlockLogger, EvictsAddressesOlderThanTwoIntervals) {
    FakeCoordinator coordinator;
    const Rule rule = MakeRule("r", "R", "sqli");
    {
        // One pass at a time (the task's period is longer than the test).
        ManualClock clock;
        auto logger = NewHTTPBlockLogger(coordinator.URL(), "", 5s, nullptr, {.eviction_period = 1h, .now = clock.Fn()});
        auto& impl = Impl(logger);
        // A null request is accepted; the report is then built from the address and the rule
        // alone.
        logger->LogBlock("203.0.113.1", rule, nullptr);
        clock.Advance(8s);
        logger->LogBlock("203.0.113.2", rule, nullptr);
        clock.Advance(2s);  // 10 s and 2 s old: nothing is older than two intervals yet
        EXPECT_EQ(impl.evictStale(), 0u);
        // The ages are now 10.5 s and 2.5 s, so only the first address is past the limit of twice
        // 5 s. At exactly 10 s it was kept, which makes the limit exclusive.
        clock.Advance(500ms);
        EXPECT_EQ(impl.evictStale(), 1u);
        EXPECT_EQ(impl.stats().tracked_addresses, 1u);
        // The second address goes from 2.5 s to 10.5 s and is now due as well.
        clock.Advance(8s);
        EXPECT_EQ(impl.evictStale(), 1u);
        EXPECT_EQ(impl.stats().tracked_addresses, 0u);
    }
    {
        // The task runs by itself every period.
        ManualClock clock;
        // The 10 ms period has to elapse in real time, while the ages follow the manual clock.
        // Passes that run before the clock is advanced find both entries at age zero, so the count
        // of 2 below is stable.
        auto logger = NewHTTPBlockLogger(coordinator.URL(), "", 5s, nullptr, {.eviction_period = 10ms, .now = clock.Fn()});
        logger->LogBlock("203.0.113.1", rule, nullptr);
        logger->LogBlock("203.0.113.2", rule, nullptr);
        EXPECT_EQ(Impl(logger).stats().tracked_addresses, 2u);
        // 11 s exceeds the 10 s limit, so the next pass removes both addresses.
        clock.Advance(11s);
        EXPECT_TRUE(WaitFor([&] { return Impl(logger).stats().tracked_addresses == 0; }));
    }
}

TEST(BlockLogger, FullSpacingMapForgetsSpentAddressesEarlyThenStopsRemembering) {
    FakeCoordinator coordinator;
    ManualClock clock;
    const Rule rule = MakeRule("r", "R", "sqli");
    auto logger = NewHTTPBlockLogger(coordinator.URL(), "", 5s, nullptr,
                                     {.eviction_period = 1h, .max_tracked_addresses = 2, .now = clock.Fn()});
    auto& impl = Impl(logger);
    logger->LogBlock("203.0.113.1", rule, nullptr);
    clock.Advance(5s);  // .1 holds nothing back any more, though the periodic pass has not run
    logger->LogBlock("203.0.113.2", rule, nullptr);
    // At 5 s old, the first address would survive a periodic pass, which removes entries only
    // beyond 10 s. Making room uses the shorter limit of one interval, after which an address no
    // longer suppresses anything.
    logger->LogBlock("203.0.113.3", rule, nullptr);  // full: .1 goes early to make room
    EXPECT_EQ(impl.stats().tracked_addresses, 2u);
    // Both remembered addresses are at age zero here, so neither may be given up without losing
    // its spacing.
    logger->LogBlock("203.0.113.4", rule, nullptr);  // full of live entries: reported, not remembered
    logger->LogBlock("203.0.113.4", rule, nullptr);  // so its repeat is reported too
    logger->LogBlock("203.0.113.2", rule, nullptr);  // remembered ones are still spaced
    EXPECT_EQ(impl.stats().tracked_addresses, 2u);
    // Five of the six calls are reported: .1, .2 and .3 once each and .4 twice. The repeat for .2
    // is held back.
    ASSERT_TRUE(Settled(impl, 5));
    EXPECT_EQ(coordinator.received().size(), 5u);
}

TEST(BlockLogger, FullQueueDropsCountsAndLogsOnceAMinute) {
    SilentCoordinator coordinator;
    CapturedLog log;
    ManualClock clock;
    // The ten-minute limit keeps both workers occupied for the whole test, so nothing drains the
    // queue of three and the drop counts are exact.
    auto logger = NewHTTPBlockLogger(coordinator.URL(), "secret-token", 5s, log.logger,
                                     {.request_timeout = 10min, .workers = 2, .queue_capacity = 3, .now = clock.Fn()});
    auto& impl = Impl(logger);
    for (int i = 0; i < 2; ++i) impl.ReportPressure(MakeEvent("203.0.113.5"));
    // Both workers must hold an exchange before the queue is filled. Otherwise a worker could
    // still take a report from it and one fewer would be dropped.
    ASSERT_TRUE(WaitFor([&] { return impl.stats().in_flight == 2 && coordinator.accepted() == 2; }));
    // Of these eight reports three fill the queue and five are dropped.
    for (int i = 0; i < 3 + 5; ++i) impl.ReportPressure(MakeEvent("203.0.113.5"));
    auto s = impl.stats();
    EXPECT_EQ(s.queued, 3u);
    EXPECT_EQ(s.dropped, 5u);
    ASSERT_EQ(log.With("waf_reports_dropped").size(), 1u);
    // The first drop is logged at once, so the line says 1; the four that follow are counted
    // without a line of their own.
    EXPECT_NE(log.Lines()[0].find(R"("dropped":1,"dropped_total":1,)"), std::string::npos) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find(R"("level":"warn")"), std::string::npos) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find(R"("queue_capacity":3)"), std::string::npos) << log.Lines()[0];

    clock.Advance(59s);
    impl.ReportPressure(MakeEvent("203.0.113.5"));
    EXPECT_EQ(log.With("waf_reports_dropped").size(), 1u) << "less than a minute since the last line";
    clock.Advance(2s);
    // It is now 61 s since the last line, so this drop is logged. It is the seventh in total and
    // the sixth since that line, counting the silent one at 59 s. Block and pressure reports share
    // the queue and the drop count.
    logger->LogBlock("198.51.100.7", MakeRule("r", "R", "sqli"), nullptr);
    const auto lines = log.With("waf_reports_dropped");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(R"("dropped":6,"dropped_total":7,)"), std::string::npos) << lines[1];
    // The bearer token must not appear in any log line.
    for (const auto& l : log.Lines()) EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;

    // Stop abandons the exchanges still waiting for the silent coordinator (its limit is ten
    // minutes) and discards what is queued.
    const auto started = Clock::now();
    impl.Stop();
    EXPECT_LT(Clock::now() - started, 10min);
    // Both connections must be seen to close from the logger's side, which shows that the
    // exchanges were abandoned and not merely forgotten.
    EXPECT_TRUE(WaitFor([&] { return coordinator.closedByClient() == 2; }));
    EXPECT_EQ(impl.stats().queued, 0u);
    impl.ReportPressure(MakeEvent("203.0.113.5"));  // ignored after Stop
    EXPECT_EQ(impl.stats().queued, 0u);
}

TEST(BlockLogger, SilentCoordinatorUnderAFloodKeepsTasksAndMemoryBounded) {
    SilentCoordinator coordinator;
    CapturedLog log;
    ManualClock clock;  // frozen: the whole flood falls within one minute of the drop log
    // The request timeout runs in real time even though the manual clock stands still. Four
    // workers at 200 ms each finish about 20 exchanges a second, so the three-second flood far
    // outruns them.
    const BlockLoggerOptions opts{.request_timeout = 200ms, .workers = 4, .queue_capacity = 256, .now = clock.Fn()};
    auto logger = NewHTTPBlockLogger(coordinator.URL(), "t", 5s, log.logger, opts);
    auto& impl = Impl(logger);
    const auto request = MakeRequest("/search");
    const Rule rule = MakeRule("brivel.sqli.union_select", "SQLi-UNION", "sqli");

    // One exchange first, so that everything the client starts once (its name resolver's
    // thread) is counted before the flood.
    impl.ReportPressure(MakeEvent("192.0.2.1"));
    ASSERT_TRUE(WaitFor([&] { return coordinator.accepted() == 1; }));
    const size_t threadsBefore = ThreadCount();
    const size_t rssBefore = ResidentKiB();
    constexpr int kReports = 30000;  // three seconds at 10,000 blocks per second
    size_t maxQueued = 0, maxInFlight = 0, maxThreads = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kReports; ++i) {
        if (i % 100 == 0) {
            // Reports go out in batches of 100 every 10 ms. Each wake-up is computed from the
            // common start, so a late batch does not delay those after it.
            std::this_thread::sleep_until(start + std::chrono::microseconds(100) * i);
            const auto s = impl.stats();
            maxQueued = std::max(maxQueued, s.queued);
            maxInFlight = std::max(maxInFlight, s.in_flight);
            maxThreads = std::max(maxThreads, ThreadCount());
        }
        // Each index gives a different address; the last, 29999, becomes 10.0.117.47. With the
        // clock frozen a repeated address would be suppressed by spacing and would never reach the
        // queue.
        const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        if (i % 2 == 0) {
            logger->LogBlock(ip, rule, &request);
        } else {
            impl.ReportPressure(MakeEvent(ip));
        }
    }
    const auto floodTime = Clock::now() - start;
    const size_t rssAfter = ResidentKiB();
    // The workers give up on each silent exchange at its limit and take the next report.
    ASSERT_TRUE(WaitFor([&] { return coordinator.closedByClient() >= 2 * opts.workers; }));
    const auto s = impl.stats();

    std::printf("flood: %d reports in %.2f s; dropped %llu; exchanges given up %llu; max queued %zu/%zu; "
                "max in flight %zu/%zu; max connections at the coordinator %zu; threads %zu -> max %zu; "
                "tracked addresses %zu; RSS %zu KiB -> %zu KiB (+%zd KiB)\n",
                kReports, std::chrono::duration<double>(floodTime).count(), static_cast<unsigned long long>(s.dropped),
                static_cast<unsigned long long>(s.failed), maxQueued, opts.queue_capacity, maxInFlight, opts.workers,
                coordinator.maxOpen(), threadsBefore, maxThreads, s.tracked_addresses, rssBefore, rssAfter,
                static_cast<ssize_t>(rssAfter) - static_cast<ssize_t>(rssBefore));

    EXPECT_LE(maxQueued, opts.queue_capacity);
    EXPECT_LE(maxInFlight, opts.workers);
    // A connection given up and the next one may overlap briefly on the coordinator's side.
    EXPECT_LE(coordinator.maxOpen(), 2 * opts.workers);
    // The samples taken during the flood must equal the count before it, so neither kind of report
    // may start a thread.
    EXPECT_EQ(maxThreads, threadsBefore);
    // At least 30000 - 256 - 1000 = 28744 reports must be dropped. The 1000 is slack for those the
    // workers take during the flood, roughly 60 at their usual pace.
    EXPECT_GT(s.dropped, static_cast<uint64_t>(kReports) - opts.queue_capacity - 1000);
    // Thousands of drops give a single line, because the frozen clock never reaches the next
    // minute.
    EXPECT_EQ(log.With("waf_reports_dropped").size(), 1u);
#if !defined(__SANITIZE_ADDRESS__)
    // The queue holds a few hundred small reports; the spacing map 15,000 addresses.
    EXPECT_LT(rssAfter, rssBefore + 32 * 1024);
#endif

    impl.Stop();
    EXPECT_TRUE(WaitFor([&] { return coordinator.open() == 0; }));
    EXPECT_EQ(impl.stats().in_flight, 0u);
}

}  // namespace
}  // namespace brivel::waf
