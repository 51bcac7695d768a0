/*
 * Checks which rule an Engine reports for a request, how rule lists are ordered and replaced while
 * inspections run, and how a body is captured and still passed on whole. Small lists go straight
 * into a RuleList, or through UpdateRules where order or replacement matters, and the tests
 * compare the ID and action that come back. Counters in Metrics are shared between tests, so they
 * are compared as differences. The body tests run coroutines to completion on a local io_context,
 * capturing first and then reading the same request's body again.
 */
#include "waf/engine/engine.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "waf/engine/metrics.h"
#include "waf/engine/rule_conditions.h"
#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

namespace asio = boost::asio;
using testing::Inspect;
using testing::TestRequest;

// The defaults give a blocking rule that looks at the query: an empty action normalizes to block,
// and priority 0 sorts with 1000.
Rule PatternRule(std::string id, std::string pattern, std::string action = "", int64_t priority = 0,
                 std::vector<std::string> fields = {"query"}) {
    Rule r;
    r.ID = std::move(id);
    // Copied from r.ID because id has already been moved from.
    r.Name = r.ID;
    r.Category = "test";
    r.Action = std::move(action);
    r.Priority = priority;
    r.Pattern = std::make_shared<const re2::RE2>(pattern);
    r.Fields = std::move(fields);
    return r;
}

std::unique_ptr<Engine> EngineWith(std::vector<Rule> rules) {
    return std::make_unique<Engine>(std::make_shared<const RuleList>(std::move(rules)), nullptr);
}

TEST(NormalizeRuntimeAction, MapsEverythingElseToBlock) {
    // Outer whitespace is dropped and case folding goes beyond ASCII: U+212A, the Kelvin sign,
    // becomes k, so it completes "skip" in the last case but gives "kip", an unknown action, in
    // the one before. An inner space stays, which makes "lo g" unknown too.
    const std::pair<const char*, const char*> cases[] = {
        {"log", "log"},         {" LOG ", "log"},     {"Challenge", "challenge"}, {"skip", "skip"},
        {"", "block"},          {"allow", "block"},   {"deny", "block"},          {"block", "block"},
        {"\tSKIP\n", "skip"},   {"lo g", "block"},    {"\u212Aip", "block"},     {"s\u212Aip", "skip"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizeRuntimeAction(in), want) << in;
}

TEST(UpdateRules, SortsStablyByNormalizedPriority) {
    auto engine = EngineWith({});
    // Priorities 0 and -3 both rank as 1000, so p0, p1000 and pm3 tie and keep their order of
    // insertion, between 5 and 1500.
    engine->UpdateRules({PatternRule("p5", "a", "", 5), PatternRule("p0", "a", "", 0), PatternRule("p1000", "a", "", 1000),
                         PatternRule("p1500", "a", "", 1500), PatternRule("pm3", "a", "", -3)});
    std::vector<std::string> order;
    for (const Rule& r : engine->Snapshot()->rules) order.push_back(r.ID);
    EXPECT_EQ(order, (std::vector<std::string>{"p5", "p0", "p1000", "pm3", "p1500"}));
}

TEST(UpdateRules, RemotePriorityPlacesRulesAroundTheBaseline) {
    auto engine = NewEngine();
    // The temporary snapshot is gone after this line and the engine's own hold keeps the list
    // alive, so this reference must not be used once UpdateRules has replaced the list.
    const std::vector<Rule>& initial = engine->Snapshot()->rules;
    ASSERT_EQ(initial.size(), 101u);
    EXPECT_EQ(initial.front().ID, "brivel.sqli.union_select");

    // Both rules are appended behind the baseline. Priority 999 then moves one to the front, while
    // 0 ties with the baseline's last rules or follows them and stays at the end.
    engine->UpdateRules(BuildManagedRuleSet({PatternRule("late", "zz", "", 0), PatternRule("early", "zz", "", 999)}));
    const std::vector<Rule>& rules = engine->Snapshot()->rules;
    ASSERT_EQ(rules.size(), 103u);
    EXPECT_EQ(rules.front().ID, "early");
    EXPECT_EQ(rules[1].ID, "brivel.sqli.union_select");
    EXPECT_EQ(rules.back().ID, "late");
}

TEST(UpdateRules, InspectionsKeepTheirSnapshot) {
    auto engine = EngineWith({PatternRule("old", "x")});
    const std::shared_ptr<const RuleList> before = engine->Snapshot();
    engine->UpdateRules({PatternRule("new", "x")});
    EXPECT_EQ(before->rules.front().ID, "old");
    EXPECT_EQ(engine->Snapshot()->rules.front().ID, "new");
}

TEST(Baseline, CopiesAreIndependent) {
    std::vector<Rule> a = BaselineRules();
    std::vector<Rule> b = BaselineRules();
    a.front().ID = "changed";
    a.pop_back();
    EXPECT_EQ(b.front().ID, "brivel.sqli.union_select");
    EXPECT_EQ(b.size(), 101u);
    // b was copied before a changed, so a fresh call is needed to show that the stored baseline is
    // intact as well.
    EXPECT_EQ(BaselineRules().front().ID, "brivel.sqli.union_select");
    EXPECT_EQ(a[1].Pattern, b[1].Pattern);  // compiled patterns are shared

    const std::vector<Rule> managed = BuildManagedRuleSet({PatternRule("extra", "x")});
    ASSERT_EQ(managed.size(), 102u);
    EXPECT_EQ(managed.back().ID, "extra");
    EXPECT_EQ(BuildManagedRuleSet({}).size(), 101u);
}

TEST(WinningMatch, BlockAfterLogWinsAndTheFirstLogIsKept) {
    // For q=ab, log1 is remembered, log2 does not replace it, and blk then overrides it and ends
    // the walk. For q=a no block follows, so log1 is the result. Actions come back normalized, LOG
    // as log.
    auto engine = EngineWith({PatternRule("log1", "a", "LOG"), PatternRule("log2", "a", "log"), PatternRule("blk", "b")});
    MatchResult r = Inspect(*engine, TestRequest{.target = "/?q=ab"});
    EXPECT_EQ(r.rule.ID, "blk");
    EXPECT_EQ(r.rule.Action, "block");
    r = Inspect(*engine, TestRequest{.target = "/?q=a"});
    EXPECT_EQ(r.rule.ID, "log1");
    EXPECT_EQ(r.rule.Action, "log");
    r = Inspect(*engine, TestRequest{.target = "/?q=c"});
    EXPECT_FALSE(r.Matched);
    EXPECT_EQ(r.rule.ID, "");
}

TEST(WinningMatch, ChallengeAndSkipEndTheWalk) {
    auto engine = EngineWith({PatternRule("chal", "a", " Challenge "), PatternRule("blk", "a")});
    MatchResult r = Inspect(*engine, TestRequest{.target = "/?q=a"});
    EXPECT_EQ(r.rule.ID, "chal");
    EXPECT_EQ(r.rule.Action, "challenge");
    engine->UpdateRules({PatternRule("skp", "a", "skip"), PatternRule("blk", "a")});
    EXPECT_EQ(Inspect(*engine, TestRequest{.target = "/?q=a"}).rule.Action, "skip");
}

TEST(WinningMatch, RuleWithoutPatternOrConditionsNeverMatches) {
    Rule empty;
    empty.ID = "empty";
    // A definition with an empty condition list must not count as fulfilled, or this rule would
    // match every request.
    empty.Definition = std::make_shared<const RuleDefinition>();  // no conditions
    auto engine = EngineWith({empty});
    EXPECT_FALSE(Inspect(*engine, TestRequest{.target = "/?q=a"}).Matched);
}

TEST(WinningMatch, ConditionRuleDecidesEvenWithAPattern) {
    Rule r = PatternRule("cond", "never-in-request");
    auto def = ParseRuleDefinitionJSON(R"({"conditions":[{"field":"path","operator":"contains","value":"ADMIN"}]})");
    ASSERT_TRUE(def.has_value());
    r.Definition = *def;
    auto engine = EngineWith({r});
    EXPECT_TRUE(Inspect(*engine, TestRequest{.target = "/x/admin/y"}).Matched);
    EXPECT_FALSE(Inspect(*engine, TestRequest{.target = "/x/y?q=never-in-request"}).Matched);
}

TEST(Engine, CrossTenantCacheIsAskedOnlyWhenNothingMatched) {
    auto bola = std::make_shared<BOLACache>(10, std::chrono::hours(1));
    Engine engine(std::make_shared<const RuleList>(BaselineRules()), bola);
    // {"tenant_id":"A"} and {"tenant_id":"B"}
    const std::string tokenA = "Bearer h.eyJ0ZW5hbnRfaWQiOiJBIn0.s";
    const std::string tokenB = "Bearer h.eyJ0ZW5hbnRfaWQiOiJCIn0.s";
    TestRequest a{.target = "/v1/projects/p1"};
    a.Header("Authorization", tokenA);
    TestRequest b{.target = "/v1/projects/p1"};
    b.Header("Authorization", tokenB);
    EXPECT_FALSE(Inspect(engine, a).Matched);
    // The earlier request made tenant A the owner of p1, so B asking for the same path is
    // reported. The order of the two requests decides which tenant that is.
    const MatchResult cross = inspectOffline(engine, b.Build(), 1 << 20);
    EXPECT_TRUE(cross.Matched);
    EXPECT_EQ(cross.rule.ID, "brivel.auth.bola_cross_tenant");
    EXPECT_EQ(cross.rule.Action, "log");

    // A request that matches a rule (even a "log" one) never reaches the cache.
    TestRequest logged{.method = "POST", .target = "/v1/projects/p2", .body = R"({"created_at":1})"};
    logged.Header("Authorization", tokenA).Header("Content-Type", "application/json");
    EXPECT_EQ(inspectOffline(engine, logged.Build(), 1 << 20).rule.ID, "brivel.auth.mass_assignment.server_timestamps");
    // Had the logged request reached the cache, A would own p2 and this request would match.
    TestRequest other{.target = "/v1/projects/p2"};
    other.Header("Authorization", tokenB);
    EXPECT_FALSE(inspectOffline(engine, other.Build(), 1 << 20).Matched);  // B became the owner
}

TEST(Engine, CountsRulesEvaluatedPerInspection) {
    auto engine = EngineWith({PatternRule("a", "a"), PatternRule("b", "b")});
    const uint64_t before = Metrics().RulesEvaluatedTotal->Get();
    Inspect(*engine, TestRequest{.target = "/?q=a"});  // two inspections: fast and rule by rule
    // Rule a blocks at once, yet each inspection adds 2, the length of the list and not the number
    // of rules visited: 2 x 2 = 4.
    EXPECT_EQ(Metrics().RulesEvaluatedTotal->Get() - before, 4u);
    auto empty = EngineWith({});
    Inspect(*empty, TestRequest{});
    EXPECT_EQ(Metrics().RulesEvaluatedTotal->Get() - before, 4u);
}

TEST(Engine, ConcurrentInspectionsWhileRulesChange) {
    auto engine = NewEngine();
    std::atomic<bool> stop{false};
    std::atomic<int> inspected{0};
    const testing::TestRequest attack{.target = "/q?x=1%20UNION%20SELECT%202"};
    const OfflineRequest req = attack.Build();
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const MatchResult r = inspectOffline(*engine, req, 1 << 20);
                EXPECT_TRUE(r.Matched);
                ++inspected;
            }
        });
    }
    // The updates may be over before a reader has finished once, so the loop below waits for 50
    // inspections before stop is set.
    for (int i = 0; i < 20; ++i) engine->UpdateRules(BuildManagedRuleSet({PatternRule("x" + std::to_string(i), "zz")}));
    while (inspected < 50) std::this_thread::yield();
    stop = true;
    for (auto& t : readers) t.join();
    // Each update replaces the whole list, so 101 baseline rules and one extra remain, not twenty
    // extras.
    EXPECT_EQ(engine->Snapshot()->rules.size(), 102u);
}

// A body delivered in small chunks, as a network stream would.
class ChunkedBody final : public platform::http::Reader {
public:
    // chunk must be above zero: otherwise a read would return neither data nor the end, and
    // reading to the end would not finish.
    ChunkedBody(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    asio::awaitable<platform::http::ReadResult> Read(std::span<char> buf) override {
        // The end comes in a call of its own: 10 bytes in chunks of 4 arrive as 4, 4 and 2, then
        // zero bytes with eof.
        if (pos_ == data_.size()) co_return platform::http::ReadResult{0, asio::error::eof};
        const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        co_return platform::http::ReadResult{n, {}};
    }

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};

template <class T>
T RunCoroutine(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(aw); }, asio::detached);
    io.run();
    return std::move(*out);
}

std::string ReadWholeBody(platform::http::Request& r) {
    // The coroutine uses its captures through the closure, which lives until the end of this full
    // expression. RunCoroutine finishes within it; starting the coroutine in one statement and
    // running it in a later one would leave the closure dead.
    return RunCoroutine([&]() -> asio::awaitable<std::string> {
        std::string out;
        co_await platform::http::ReadAll(*r.body, out);
        co_return out;
    }());
}

struct BodyCase {
    size_t size;
    int64_t declared;  // -1: unknown
    bool truncated;
    size_t captured;
};

TEST(BodyCapture, ReadsAtMostLimitPlusOneAndHandsOnTheWholeBody) {
    const int64_t limit = 1 << 20;
    // Reading one byte past the limit tells a body that just fits from a longer one: 1,048,576
    // bytes are not truncated, 1,048,577 are. An announced length above the limit counts as
    // truncated even if just 100 bytes arrive.
    const BodyCase cases[] = {
        {static_cast<size_t>(limit), limit, false, static_cast<size_t>(limit)},
        {static_cast<size_t>(limit) + 1, limit + 1, true, static_cast<size_t>(limit) + 1},
        {static_cast<size_t>(limit) + 5000, -1, true, static_cast<size_t>(limit) + 1},
        {100, limit + 10, true, 100},  // declares more than it sends
        {10, -1, false, 10},
    };
    for (const BodyCase& c : cases) {
        std::string data(c.size, 'a');
        // Varied bytes make a lost or swapped chunk visible: index 997 holds 'j', since 997 % 26
        // is 9. The step does not divide the chunk size of 7000, so chunks differ.
        for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
        platform::http::Request r;
        r.content_length = c.declared;
        r.body = std::make_shared<ChunkedBody>(data, 7000);
        const uint64_t before = Metrics().BodyTruncatedTotal->Get();
        const std::string captured = RunCoroutine(captureBodyForInspection(r, limit));
        EXPECT_EQ(captured.size(), c.captured) << c.size;
        EXPECT_EQ(Metrics().BodyTruncatedTotal->Get() - before, c.truncated ? 1u : 0u) << c.size;
        // The capture has already consumed the start of the reader, so r.body must now deliver
        // those bytes again, followed by the rest.
        EXPECT_EQ(ReadWholeBody(r), data) << c.size;
    }
}

TEST(BodyCapture, BufferGrowsWithWhatArrives) {
    platform::http::Request r;
    r.content_length = -1;
    r.body = std::make_shared<ChunkedBody>("tiny", 4);
    const std::string captured = RunCoroutine(captureBodyForInspection(r, 1 << 20));
    EXPECT_EQ(captured, "tiny");
    EXPECT_LT(captured.capacity(), 64u * 1024);

    // An announced length is read into room of that size, however the pieces arrive.
    const std::string doc(1024, 'j');
    platform::http::Request announced;
    announced.content_length = static_cast<int64_t>(doc.size());
    // The 1024 bytes arrive as 300, 300, 300 and 124, and the capacity must still stay below twice
    // the announced length.
    announced.body = std::make_shared<ChunkedBody>(doc, 300);
    const std::string got = RunCoroutine(captureBodyForInspection(announced, 1 << 20));
    EXPECT_EQ(got, doc);
    EXPECT_LT(got.capacity(), 2048u);
    EXPECT_EQ(ReadWholeBody(announced), doc);
}

TEST(BodyCapture, NoBodyIsLeftAlone) {
    platform::http::Request r;
    r.content_length = 0;
    auto body = std::make_shared<ChunkedBody>("unexpected", 4);
    r.body = body;
    EXPECT_EQ(RunCoroutine(captureBodyForInspection(r, 1 << 20)), "");
    // Comparing pointers shows that the reader was neither replaced nor wrapped when the declared
    // length is 0.
    EXPECT_EQ(r.body, body);
}

TEST(BodyCapture, InspectReadsTheBodyAndKeepsItWhole) {
    auto engine = NewEngine();
    platform::http::Request r;
    r.method = "POST";
    r.path = "/submit";
    r.request_uri = "/submit";
    r.header.Add("Content-Type", "application/x-www-form-urlencoded");
    const std::string body = "comment=%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    r.content_length = static_cast<int64_t>(body.size());
    // Chunks of 5 split the first escape: "nt=%3" ends one read and "Cscri" is the next, so the
    // rule can match only on the reassembled body.
    r.body = std::make_shared<ChunkedBody>(body, 5);
    const MatchResult result = RunCoroutine(engine->Inspect(r, RequestFacts::Of(r)));
    EXPECT_EQ(result.rule.ID, "brivel.xss.script_tag");
    EXPECT_EQ(ReadWholeBody(r), body);
}

}  // namespace
}  // namespace brivel::waf
