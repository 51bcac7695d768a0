/*
 * Matches requests against the current rule list and lets that list be swapped while inspections
 * are in flight. An inspection captures a body prefix, takes one snapshot of the list, builds the
 * request context and query parameters, and hands them to an evaluator that answers with the index
 * of the winning rule or with nothing. When no rule wins, the cross-tenant cache, if there is one,
 * gives the verdict. An update does its sorting and index building before it touches the lock that
 * readers take.
 */
#include "waf/engine/engine.h"

#include <algorithm>
#include <utility>

#include "waf/engine/catalogue.h"
#include "waf/engine/inspect.h"
#include "waf/engine/metrics.h"
#include "waf/engine/request_context.h"
#include "waf/engine/rule_match.h"

namespace brivel::waf {
namespace {

const std::vector<Rule>& Baseline() {
    static const std::vector<Rule> baseline = initDefaultRules();
    return baseline;
}

// The baseline list with its index, built once and shared by every engine that starts with it.
const std::shared_ptr<const RuleList>& BaselineList() {
    static const std::shared_ptr<const RuleList> list = std::make_shared<const RuleList>(Baseline());
    return list;
}

}  // namespace

Engine::Engine(std::shared_ptr<const RuleList> rules, std::shared_ptr<BOLACache> bola)
    : rules_(std::move(rules)), bola_(std::move(bola)) {}

void Engine::UpdateRules(const std::vector<Rule>& rules) {
    // Held for the whole update, so that concurrent calls publish in the order in which they got
    // this lock and a slow build cannot overwrite a later one.
    std::lock_guard lock(updateMu_);
    std::vector<Rule> sorted = rules;
    // Lower numbers come first, and rules of equal normalized priority keep the caller's order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Rule& a, const Rule& b) {
        return normalizedPriority(a.Priority) < normalizedPriority(b.Priority);
    });
    auto published = std::make_shared<const RuleList>(std::move(sorted));
    std::shared_ptr<const RuleList> previous;
    {
        std::lock_guard publish(publishMu_);
        previous = std::exchange(rules_, std::move(published));
    }
    // The old list (and its compiled index) is freed outside the lock, by the last holder.
}

boost::asio::awaitable<MatchResult> Engine::Inspect(platform::http::Request& r, const RequestFacts& facts) {
    // Must stay alive until the evaluation returns, because InspectCaptured takes only a view of
    // it.
    const std::string captured = co_await captureBodyForInspection(r, BodyInspectionLimit());
    co_return InspectCaptured(r, facts, captured);
}

template <class Evaluate>
MatchResult Engine::InspectWith(const platform::http::Request& r, const RequestFacts& facts,
                                std::string_view capturedBody, Evaluate evaluate) {
    const std::shared_ptr<const RuleList> list = Snapshot();
    // Adds the size of the whole list, whichever evaluator runs and wherever the winner stands.
    if (!list->rules.empty()) Metrics().RulesEvaluatedTotal->Add(list->rules.size());
    std::optional<platform::json::Tree> bodyJSON;
    // Sanitising the body may fill bodyJSON as a by-product, so it is moved into the context only
    // after this call. visitSSRFVectors then uses that tree instead of parsing the body again.
    requestContext ctx = buildRequestContext(r, facts, inspectedBody(r, capturedBody, &bodyJSON));
    ctx.BodyJSON = std::move(bodyJSON);
    const QueryParams params = queryParams(r);
    if (const std::optional<size_t> winner = evaluate(*list, ctx, params)) {
        // The rule is copied out of the snapshot: the result outlives a list replacement, and
        // rewriting its action leaves the shared list as it was.
        MatchResult result{true, list->rules[*winner]};
        result.rule.Action = normalizeRuntimeAction(result.rule.Action);
        return result;
    }
    if (bola_) return inspectBOLA(*bola_, r);
    return {};
}

MatchResult Engine::InspectCaptured(const platform::http::Request& r, std::string_view capturedBody) {
    return InspectCaptured(r, RequestFacts::Of(r), capturedBody);
}

MatchResult Engine::InspectCaptured(const platform::http::Request& r, const RequestFacts& facts,
                                    std::string_view capturedBody) {
    return InspectWith(r, facts, capturedBody,
                       [](const RuleList& list, const requestContext& ctx, const QueryParams& params) {
                           return list.index.Evaluate(list.rules, ctx, params);
                       });
}

MatchResult Engine::InspectRuleByRule(const platform::http::Request& r, std::string_view capturedBody) {
    return InspectWith(r, RequestFacts::Of(r), capturedBody,
                       [](const RuleList& list, const requestContext& ctx, const QueryParams& params) {
                           return evaluateRuleByRule(list.rules, ctx, params);
                       });
}

Engine& GetEngine() {
    static Engine* engine = NewEngine().release();  // process-wide, never torn down
    return *engine;
}

std::unique_ptr<Engine> NewEngine() {
    std::shared_ptr<BOLACache> bola;
    // When switched off, the pointer stays null and InspectWith leaves out the cache step.
    if (bolaEnabledFromEnv()) bola = std::make_shared<BOLACache>(bolaMaxSizeFromEnv(), bolaTTLFromEnv());
    return std::make_unique<Engine>(BaselineList(), std::move(bola));
}

std::vector<Rule> BaselineRules() { return Baseline(); }

std::vector<Rule> BuildManagedRuleSet(const std::vector<Rule>& overlay) {
    std::vector<Rule> set = BaselineRules();
    // Nothing is sorted or deduplicated here. Passed to UpdateRules, an overlay rule still follows
    // a baseline rule of equal priority, as that sort is stable.
    set.insert(set.end(), overlay.begin(), overlay.end());
    return set;
}

}  // namespace brivel::waf
