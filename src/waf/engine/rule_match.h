#pragma once
// Matching one rule against one request, rule by rule: the plain statement of which texts a
// rule sees. The engine answers the same question for all rules at once (rule_index.h); this
// form stays the reference it is checked against, and evaluates rules the index cannot hold.
#include <optional>
#include <span>

#include "waf/engine/inspect.h"
#include "waf/engine/request_context.h"
#include "waf/engine/rule.h"

namespace brivel::waf {

// A definition with conditions decides; otherwise the pattern over the rule's texts.
bool ruleMatchesRequest(const Rule& rule, const requestContext& ctx, const QueryParams& params);

// No pattern: false. Category "ssrf": the request-forgery vectors only. Fields given: those
// fields. Otherwise all fields (path, query, parameters, headers, body; not the method).
bool ruleMatchesPattern(const Rule& rule, const requestContext& ctx, const QueryParams& params);
bool ruleMatchesPatternScoped(const Rule& rule, const requestContext& ctx, const QueryParams& params);
bool ruleMatchesPatternAllFields(const Rule& rule, const requestContext& ctx, const QueryParams& params);
bool matchRuleHeaders(const Rule& rule, const requestContext& ctx);
bool ruleMatchesSSRFVectors(const Rule& rule, const requestContext& ctx, const QueryParams& params);

// The winner of an ordered walk: the first matching rule whose action is not "log", else the
// first matching "log" rule. Collects winners as a walk reports matches in list order.
class WinningMatch {
public:
    // Returns true when the walk can stop: a rule that is not "log" matched.
    bool Offer(size_t index, bool isLog) {
        if (!isLog) {
            winner_ = index;
            return true;
        }
        if (!winner_) winner_ = index;
        return false;
    }
    std::optional<size_t> winner() const { return winner_; }

private:
    std::optional<size_t> winner_;
};

// Tries every rule in order with ruleMatchesRequest and applies the winning-match policy.
std::optional<size_t> evaluateRuleByRule(std::span<const Rule> rules, const requestContext& ctx,
                                         const QueryParams& params);

}  // namespace brivel::waf
