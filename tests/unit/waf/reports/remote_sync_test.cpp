// Rule synchronisation against real loopback coordinators: the outcome of one run for each kind
// of answer, and the periodic task's start and stop.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "fake_coordinator.h"
#include "waf/engine/engine.h"
#include "waf/reports/remote_sync.h"
#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeCoordinator;
using testing::SilentCoordinator;
using testing::WaitFor;

constexpr size_t kBaseline = 101;

platform::Status RunOnce(const std::string& url, const std::string& token, const platform::LoggerPtr& logger,
                         RuleSyncOptions options) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, SyncRulesFromCoordinator(nullptr, logger, url, token, options),
                                        boost::asio::use_future);
    io.run();
    return result.get();
}

std::string ErrorOf(const platform::Status& st) { return st ? "" : st.error().message(); }

TEST(RuleSync, OutcomeOfOneRun) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;           // empty: success
        size_t managed;              // remote rules installed on success
        std::vector<std::string> warnings;  // events logged for skipped elements, in order
    };
    const std::vector<Case> cases = {
        {"empty array", 200, "[]", "", 0, {}},
        {"null body", 200, "null", "", 0, {}},
        {"all disabled", 200,
         R"([{"id":"a","pattern":"x","enabled":false},{"id":"b","pattern":"x","enabled":true,"mode":"disabled"},)"
         R"({"id":"c","pattern":"x","enabled":true,"mode":"draft"}])",
         "coordinator returned 3 rules but none compiled successfully", 0, {}},
        {"no enabled member", 200, R"([{"id":"a","pattern":"x"}])",
         "coordinator returned 1 rules but none compiled successfully", 0, {}},
        {"draft in mixed case with blanks", 200, R"([{"id":"a","pattern":"x","enabled":true,"mode":" DrAfT "},)"
         R"({"id":"b","pattern":"y","enabled":true,"mode":"enforce"}])", "", 1, {}},
        {"invalid pattern skipped, others installed", 200,
         R"([{"id":"bad","name":"Bad","pattern":"(","enabled":true},{"id":"good","pattern":"evil","enabled":true}])", "", 1,
         {"waf_remote_rule_compile_failed"}},
        {"null definition skipped", 200,
         R"([{"id":"nodef","name":"NoDef","definition_json":null,"enabled":true},{"id":"good","pattern":"evil","enabled":true}])",
         "", 1, {"waf_remote_rule_definition_invalid"}},
        {"neither pattern nor definition", 200, R"([{"id":"a","pattern":"  ","enabled":true}])",
         "coordinator returned 1 rules but none compiled successfully", 0, {}},
        {"member names in capitals", 200, R"([{"ID":"caps","NAME":"Caps","PATTERN":"evil","ENABLED":true}])", "", 1, {}},
        {"401", 401, "no", "unexpected status: 401 Unauthorized", 0, {}},
        {"404", 404, "", "unexpected status: 404 Not Found", 0, {}},
        {"not an array", 200, R"({"id":"a"})", "json: cannot unmarshal object into Go value of type []waf.remoteRule", 0, {}},
        {"not JSON", 200, "<html>", "invalid character '<' looking for beginning of value", 0, {}},
    };
    for (const Case& c : cases) {
        FakeCoordinator coordinator;
        coordinator.SetAnswer(c.status, c.body);
        CapturedLog log;
        auto engine = testing::BaselineEngine();
        const auto before = engine->Snapshot();
        const platform::Status st = RunOnce(coordinator.URL(), "tok", log.logger, {.engine = engine.get()});
        EXPECT_EQ(ErrorOf(st), c.error) << c.name;

        std::vector<std::string> warnings;
        for (const auto& line : log.Lines()) {
            if (line.find(R"("level":"warn")") == std::string::npos) continue;
            const size_t at = line.find(R"("msg":")") + 7;
            warnings.push_back(line.substr(at, line.find('"', at) - at));
        }
        EXPECT_EQ(warnings, c.warnings) << c.name;
        const auto synced = log.With("waf_remote_rules_synced");
        if (c.error.empty()) {
            EXPECT_EQ(engine->Snapshot()->rules.size(), kBaseline + c.managed) << c.name;
            ASSERT_EQ(synced.size(), 1u) << c.name;
            const std::string counts = R"("active_rule_count":)" + std::to_string(kBaseline + c.managed) +
                                       R"(,"baseline_rule_count":101,)";
            EXPECT_NE(synced[0].find(counts), std::string::npos) << synced[0];
            EXPECT_NE(synced[0].find(R"("managed_rule_count":)" + std::to_string(c.managed) + ","), std::string::npos)
                << synced[0];
            EXPECT_NE(synced[0].find(R"("level":"info")"), std::string::npos) << synced[0];
        } else {
            EXPECT_EQ(engine->Snapshot(), before) << c.name << ": a failed run changes nothing";
            EXPECT_TRUE(synced.empty()) << c.name;
        }
    }
}

TEST(RuleSync, SkippedElementsAreLoggedWithTheirIdentity) {
    FakeCoordinator coordinator;
    coordinator.SetAnswer(200, R"([{"id":"bad","name":"Bad \"one\"","pattern":"(","enabled":true}])");
    CapturedLog log;
    auto engine = testing::BaselineEngine();
    (void)RunOnce(coordinator.URL(), "", log.logger, {.engine = engine.get()});
    const auto lines = log.With("waf_remote_rule_compile_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("error":"error parsing regexp: missing closing ): `(`")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("name":"Bad \"one\"")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("rule_id":"bad")"), std::string::npos) << lines[0];
}

TEST(RuleSync, PrioritiesPlaceRemoteRulesAroundTheBaseline) {
    FakeCoordinator coordinator;
    coordinator.SetAnswer(200, R"([{"id":"late","pattern":"a","priority":0,"enabled":true},)"
                               R"({"id":"early","pattern":"b","priority":10,"enabled":true}])");
    auto engine = testing::BaselineEngine();
    ASSERT_TRUE(RunOnce(coordinator.URL(), "", nullptr, {.engine = engine.get()}));
    const auto rules = engine->Snapshot()->rules;
    ASSERT_EQ(rules.size(), kBaseline + 2);
    EXPECT_EQ(rules.front().ID, "early");
    EXPECT_EQ(rules.back().ID, "late");
}

TEST(RuleSync, RequestPathAndAuthorization) {
    struct Case {
        std::string suffix;
        std::string token;
        std::optional<std::string> authorization;
    };
    const std::vector<Case> cases = {
        {"", " secret-token\n", "Bearer secret-token"},
        {"/", "t", "Bearer t"},
        {"///  ", "", std::nullopt},
        {"//", " \t", std::nullopt},
    };
    for (const Case& c : cases) {
        FakeCoordinator coordinator;
        coordinator.SetAnswer(200, "[]");
        auto engine = testing::BaselineEngine();
        ASSERT_TRUE(RunOnce("  " + coordinator.URL() + c.suffix, c.token, nullptr, {.engine = engine.get()})) << c.suffix;
        const auto got = coordinator.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "GET");
        EXPECT_EQ(got[0].path, "/v1/waf/rules") << c.suffix;
        EXPECT_EQ(got[0].hasAuthorization, c.authorization.has_value()) << c.suffix;
        EXPECT_EQ(got[0].authorization, c.authorization.value_or(""));
    }
}

TEST(RuleSync, FailuresNameTheURLWithoutSecrets) {
    SilentCoordinator silent;
    const std::string silentURL = silent.URL();
    // A port that nothing listens on.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string closedPort = std::to_string(probe.local_endpoint().port());
    probe.close();
    struct Case {
        std::string url;
        RuleSyncOptions options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"  ", {}, "coordinator URL is empty"},
        {"http://user:hunter2@127.0.0.1:" + closedPort, {},
         "Get \"http://user:***@127.0.0.1:" + closedPort + "/v1/waf/rules\": dial tcp 127.0.0.1:" + closedPort +
             ": connect: connection refused"},
        {"ftp://127.0.0.1", {}, "Get \"ftp://127.0.0.1/v1/waf/rules\": unsupported protocol scheme \"ftp\""},
        {"http://user:hunter2@127.0.0.1:x", {},
         "parse \"http://user:***@127.0.0.1:x/v1/waf/rules\": invalid port \":x\" after host"},
        {silentURL, {.request_timeout = 200ms},
         "Get \"" + silentURL + "/v1/waf/rules\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
        {silentURL, {.request_timeout = 10min, .run_deadline = 200ms},
         "Get \"" + silentURL + "/v1/waf/rules\": context deadline exceeded"},
    };
    for (const Case& c : cases) {
        auto engine = testing::BaselineEngine();
        RuleSyncOptions options = c.options;
        options.engine = engine.get();
        EXPECT_EQ(ErrorOf(RunOnce(c.url, "hunter2-token", nullptr, options)), c.error) << c.url;
    }
}

TEST(RuleSync, DefaultsToTheProcessEngine) {
    FakeCoordinator coordinator;
    coordinator.SetAnswer(200, "[]");
    ASSERT_TRUE(RunOnce(coordinator.URL(), "", nullptr, {}));
    EXPECT_EQ(GetEngine().Snapshot()->rules.size(), kBaseline);
}

TEST(RuleSyncTask, BlankURLStartsNothing) {
    std::stop_source root;
    EXPECT_EQ(StartCoordinatorRuleSync(root.get_token(), nullptr, " \t", "t", 30s), nullptr);
}

TEST(RuleSyncTask, RunsAtOnceThenEveryTickUntilStopped) {
    FakeCoordinator coordinator;
    coordinator.SetAnswer(200, R"([{"id":"remote","pattern":"evil","enabled":true}])");
    CapturedLog log;
    auto engine = testing::BaselineEngine();
    std::stop_source root;
    auto sync = StartCoordinatorRuleSync(root.get_token(), log.logger, coordinator.URL(), "t", 20ms, {.engine = engine.get()});
    ASSERT_NE(sync, nullptr);
    ASSERT_TRUE(WaitFor([&] { return coordinator.count() >= 3; }));
    EXPECT_EQ(engine->Snapshot()->rules.size(), kBaseline + 1);
    coordinator.SetAnswer(503, "");
    const uint64_t before = sync->runs();
    ASSERT_TRUE(WaitFor([&] { return !log.With("waf_remote_sync_failed").empty(); }));
    EXPECT_GT(sync->runs(), before);
    EXPECT_EQ(engine->Snapshot()->rules.size(), kBaseline + 1) << "a failed run keeps the set";
    EXPECT_NE(log.With("waf_remote_sync_failed")[0].find(R"("error":"unexpected status: 503 Service Unavailable")"),
              std::string::npos);

    sync->Stop();
    const uint64_t runs = sync->runs();
    // A request sent just before Stop may still be on its way to the coordinator.
    std::this_thread::sleep_for(50ms);
    const size_t seen = coordinator.count();
    std::this_thread::sleep_for(100ms);  // five ticks' worth: none may come
    EXPECT_EQ(coordinator.count(), seen);
    EXPECT_EQ(sync->runs(), runs);
}

TEST(RuleSyncTask, RootStopCutsARunShort) {
    SilentCoordinator coordinator;
    CapturedLog log;
    auto engine = testing::BaselineEngine();
    std::stop_source root;
    auto sync = StartCoordinatorRuleSync(root.get_token(), log.logger, coordinator.URL(), "t", 0ms,
                                         {.request_timeout = 10min, .run_deadline = 10min, .engine = engine.get()});
    ASSERT_TRUE(WaitFor([&] { return coordinator.accepted() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    root.request_stop();
    ASSERT_TRUE(WaitFor([&] { return sync->runs() == 1; }));
    sync.reset();  // joins
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10min);
    EXPECT_TRUE(WaitFor([&] { return coordinator.closedByClient() == 1; }));
    const auto failed = log.With("waf_remote_sync_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("/v1/waf/rules\\\": context canceled\""), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace brivel::waf
