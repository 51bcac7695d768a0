// The indexed evaluation must give exactly the verdicts of evaluating rule by rule. Both run
// over a large generated corpus, with the rule lists arranged so that both the first and the
// last matching rule of every request are compared, with remote-style rules (conditions,
// patterns compiled with other options, shared patterns), with a pattern set too large to build
// and with one whose automaton fails, which force the pattern-by-pattern paths.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "request_corpus.h"
#include "waf/engine/engine.h"
#include "waf/engine/inspect.h"
#include "waf/engine/offline.h"
#include "waf/engine/rule_conditions.h"

namespace brivel::waf {
namespace {

// BRIVEL_WAF_DIFFERENTIAL_REQUESTS raises the count for a longer run.
int RequestCount() {
    const char* env = std::getenv("BRIVEL_WAF_DIFFERENTIAL_REQUESTS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    // atoi gives 0 for text that does not begin with a number, and a count of 0 or less falls back
    // to 1500, so a mistyped setting never makes an empty run.
    return n > 0 ? n : 1500;
}

std::vector<Rule> RemoteStyleRules() {
    std::vector<Rule> rules;
    const auto add = [&](std::string id, std::string pattern, std::string category, std::vector<std::string> fields,
                         std::string action, int64_t priority, re2::RE2::Options options = re2::RE2::Quiet) {
        Rule r;
        r.ID = std::move(id);
        r.Category = std::move(category);
        r.Fields = std::move(fields);
        r.Action = std::move(action);
        r.Priority = priority;
        // An empty pattern has to leave Pattern null. Compiled, it would be a regex that matches
        // every text.
        if (!pattern.empty()) r.Pattern = std::make_shared<const re2::RE2>(pattern, options);
        rules.push_back(std::move(r));
    };
    add("remote.early_log", "(?i)select", "sqli", {}, "log", 10);
    add("remote.method", "^(?:PUT|DELETE)$", "protocol", {"method"}, "challenge", 2000);
    add("remote.dup_pattern", R"re((?i)javascript\s*:)re", "xss", {"headers", "body"}, "", 0);
    re2::RE2::Options latin1 = re2::RE2::Quiet;
    latin1.set_encoding(re2::RE2::Options::EncodingLatin1);
    // By default RE2 reads a pattern as UTF-8 and would reject a lone 0xFF byte. In Latin-1 mode
    // that byte is a character of its own, so the pattern compiles.
    add("remote.latin1", "\xff", "anomaly", {"body"}, "", 0, latin1);
    re2::RE2::Options longest = re2::RE2::Quiet;
    longest.set_longest_match(true);
    add("remote.longest", "(?i)a+b", "anomaly", {"query"}, "log", 5, longest);
    add("remote.ssrf", "(?i)internal", " Ssrf", {"url"}, "", 0);
    add("remote.auth_hdr", "(?i)bearer", "AUTH", {"headers"}, "", 0);
    add("remote.smuggle_hdr", "(?i)upgrade", "smuggling", {"headers"}, "skip", 0);
    add("remote.unknown_fields", "x", "misc", {"cookies"}, "", 0);
    add("remote.none", "", "misc", {}, "", 0);

    Rule cond;
    cond.ID = "remote.condition";
    // The raw literals join into one JSON text, in which backslashes are still escaped: \\d{3}
    // reaches the regex as \d{3}, so sess=123 fits and sess=12 does not.
    auto def = ParseRuleDefinitionJSON(
        R"({"logic":"or","conditions":[{"field":"path","operator":"contains","value":"ADMIN"},)"
        R"({"field":"header","header_name":"Cookie","operator":"matches","value":"(?i)sess=\\d{3}"},)"
        R"({"field":"country","operator":"in","value":"RU, CN"}]})");
    // ASSERT_TRUE returns without a value and would not compile in this function, hence an
    // expectation and then a guard before the dereference.
    EXPECT_TRUE(def.has_value());
    if (def) cond.Definition = *def;
    // The conditions decide for this rule. An evaluator that used the regex instead would miss
    // requests that the conditions match.
    cond.Pattern = std::make_shared<const re2::RE2>("never");
    rules.push_back(cond);
    return rules;
}

std::vector<Rule> WithAction(std::vector<Rule> rules, const std::string& action) {
    for (Rule& r : rules) r.Action = action;
    return rules;
}

struct Arrangement {
    std::string name;
    std::shared_ptr<const RuleList> list;
};

std::vector<Arrangement> Arrangements() {
    std::vector<Rule> baseline = BaselineRules();
    std::vector<Rule> managed = BuildManagedRuleSet(RemoteStyleRules());
    // These lists go straight into RuleList and not through UpdateRules, so the priority order is
    // made here. The sort must be stable, since rules of equal priority are ranked by their place
    // in the list.
    std::stable_sort(managed.begin(), managed.end(),
                     [](const Rule& a, const Rule& b) { return normalizedPriority(a.Priority) < normalizedPriority(b.Priority); });
    // A log match does not end the walk and the first one is kept. With log everywhere and the
    // order reversed, the winner is therefore the matching rule that stands last in managed.
    std::vector<Rule> reversed = WithAction(managed, "log");
    std::reverse(reversed.begin(), reversed.end());
    // The test reads the fallback counter of entry 0 and finds the baseline by its name, so that
    // entry has to stay first and keep its name.
    return {
        {"baseline", std::make_shared<const RuleList>(baseline)},
        {"managed", std::make_shared<const RuleList>(managed)},
        {"managed_all_block", std::make_shared<const RuleList>(WithAction(managed, ""))},
        {"managed_reversed_all_log", std::make_shared<const RuleList>(reversed)},
        // A set that does not fit its memory is not built: every pattern is matched alone.
        {"set_too_large", std::make_shared<const RuleList>(managed, RuleIndex::Options{.setMemory = 800 << 10})},
        // A set whose automaton fails on every text: each text is scanned pattern by pattern.
        {"set_fails", std::make_shared<const RuleList>(managed, RuleIndex::Options{.simulateSetFailure = true})},
    };
}

TEST(Differential, IndexedEvaluationEqualsRuleByRule) {
    const std::vector<Arrangement> arrangements = Arrangements();
    const int kRequests = RequestCount();
    corpus::Generator generator(20240611);
    int compared = 0;
    int matched = 0;
    int differences = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string line = generator.Next();
        auto req = parseOfflineRequest(line);
        ASSERT_TRUE(req.has_value()) << line << ": " << req.error().message();
        const std::string_view body = capturedBodyOf(*req, 1 << 20);
        for (const Arrangement& a : arrangements) {
            // Without a cross-tenant cache the two inspections are independent; a cache would
            // carry owners from the first into the second. The list outlives each engine, so its
            // fallback counter adds up over the whole corpus.
            Engine engine(a.list, nullptr);
            const MatchResult fast = engine.InspectCaptured(req->request, body);
            const MatchResult slow = engine.InspectRuleByRule(req->request, body);
            ++compared;
            if (fast.Matched && a.name == "baseline") ++matched;
            if (fast.Matched != slow.Matched || fast.rule.ID != slow.rule.ID) {
                ++differences;
                ADD_FAILURE() << a.name << ": indexed " << fast.rule.ID << " vs rule by rule " << slow.rule.ID << "\n" << line;
            }
        }
    }
    std::printf("[differential] %d comparisons over %d requests (%d matched by the baseline), %d differences\n",
                compared, kRequests, matched, differences);
    EXPECT_EQ(differences, 0);
    // With the default 1500 requests the baseline must match between 376 and 1349 of them, as both
    // bounds are exclusive.
    EXPECT_GT(matched, kRequests / 4);      // the corpus is hostile enough to matter
    EXPECT_LT(matched, kRequests * 9 / 10);  // and benign enough to matter
    EXPECT_EQ(arrangements[0].list->index.setFallbacks(), 0u);  // the set answered every text
}

TEST(Differential, FallbacksAreTakenOnlyWhenTheSetCannotAnswer) {
    const RuleList normal(BaselineRules());
    const RuleList tooLarge(BaselineRules(), RuleIndex::Options{.setMemory = 800 << 10});
    const RuleList failing(BaselineRules(), RuleIndex::Options{.simulateSetFailure = true});
    EXPECT_GT(normal.index.indexedPatternCount(), 90u);
    EXPECT_EQ(tooLarge.index.indexedPatternCount(), 0u);

    // The raw literal leaves the JSON body string open and the last piece closes it. The text to
    // find comes after 200,000 filler bytes, so a scan that stopped early would miss it.
    auto req = parseOfflineRequest(R"({"method":"POST","target":"/x?a=1","body":")" + std::string(200000, 'a') +
                                   " UNION SELECT 1\"}");
    ASSERT_TRUE(req.has_value());
    for (const RuleList* list : {&normal, &tooLarge, &failing}) {
        const requestContext ctx = buildRequestContext(req->request, RequestFacts::Of(req->request), inspectedBody(req->request, req->body));
        // The winner is a position in the list, so Evaluate must be given the same rules that its
        // index was built from.
        const auto winner = list->index.Evaluate(list->rules, ctx, queryParams(req->request));
        ASSERT_TRUE(winner.has_value());
        EXPECT_EQ(list->rules[*winner].ID, "brivel.sqli.union_select");
    }
    EXPECT_EQ(normal.index.setFallbacks(), 0u);
    EXPECT_GT(failing.index.setFallbacks(), 0u);
}

}  // namespace
}  // namespace brivel::waf
