/*
 * Decides whether a rule matches a request by running its pattern over request texts one at a
 * time, stopping at the first hit. evaluateRuleByRule walks the list and asks ruleMatchesRequest
 * about each rule, which either defers to the rule's conditions or goes through ruleMatchesPattern
 * to pick the texts: SSRF vectors, named fields or all fields. Those selections end in Matches. No
 * result is kept between rules, so a text is processed again for each rule that looks at it.
 */
#include "waf/engine/rule_match.h"

#include "waf/engine/decode.h"
#include "waf/engine/rule_conditions.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

bool Matches(const Rule& rule, std::string_view text) { return matchesDecoded(rule.Pattern.get(), text); }

// The raw query string is tried as well as the parsed names and values, because a pattern that
// spans a separator, such as one for "id=1", cannot match either half alone.
bool QueryMatches(const Rule& rule, const requestContext& ctx, const QueryParams& params) {
    if (!ctx.Query.empty() && Matches(rule, ctx.Query)) return true;
    for (const auto& [name, values] : params.map()) {
        if (Matches(rule, name)) return true;
        for (const std::string& value : values)
            if (Matches(rule, value)) return true;
    }
    return false;
}

}  // namespace

bool ruleMatchesRequest(const Rule& rule, const requestContext& ctx, const QueryParams& params) {
    // Conditions decide alone: a pattern on the same rule is not tried, even when they answer
    // false.
    if (hasConditions(rule)) return rule.Definition->Matches(ctx);
    return ruleMatchesPattern(rule, ctx, params);
}

bool ruleMatchesPattern(const Rule& rule, const requestContext& ctx, const QueryParams& params) {
    if (!rule.Pattern) return false;
    // Tested before Fields, so an SSRF rule that also lists fields still sees only the vectors.
    if (CategoryIs(rule.Category, "ssrf")) return ruleMatchesSSRFVectors(rule, ctx, params);
    if (!rule.Fields.empty()) return ruleMatchesPatternScoped(rule, ctx, params);
    return ruleMatchesPatternAllFields(rule, ctx, params);
}

bool ruleMatchesPatternScoped(const Rule& rule, const requestContext& ctx, const QueryParams& params) {
    // Field names are compared exactly, and an unknown one selects no text. A list holding only
    // unknown names therefore matches nothing; it does not fall back to all fields.
    for (const std::string& field : rule.Fields) {
        if (field == "url" && Matches(rule, ctx.Path)) return true;
        if (field == "body" && !ctx.Body.empty() && Matches(rule, ctx.Body)) return true;
        if (field == "query" && QueryMatches(rule, ctx, params)) return true;
        if (field == "method" && Matches(rule, ctx.Method)) return true;
        if (field == "headers" && matchRuleHeaders(rule, ctx)) return true;
    }
    return false;
}

bool ruleMatchesPatternAllFields(const Rule& rule, const requestContext& ctx, const QueryParams& params) {
    return Matches(rule, ctx.Path) || QueryMatches(rule, ctx, params) || matchRuleHeaders(rule, ctx) ||
           (!ctx.Body.empty() && Matches(rule, ctx.Body));
}

bool matchRuleHeaders(const Rule& rule, const requestContext& ctx) {
    if (ctx.Headers == nullptr) return false;
    return visitHeaderTexts(*ctx.Headers, headerGroupFor(rule.Category),
                            [&](std::string_view text) { return Matches(rule, text); });
}

bool ruleMatchesSSRFVectors(const Rule& rule, const requestContext& ctx, const QueryParams& params) {
    return visitSSRFVectors(ctx, params, [&](std::string_view text) { return Matches(rule, text); });
}

std::optional<size_t> evaluateRuleByRule(std::span<const Rule> rules, const requestContext& ctx,
                                         const QueryParams& params) {
    WinningMatch winner;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (!ruleMatchesRequest(rules[i], ctx, params)) continue;
        // With matches at 0 (log), 2 (log) and 5 (not log), Offer keeps 0, ignores 2, then
        // replaces 0 with 5 and ends the walk. Without rule 5 the answer stays 0.
        if (winner.Offer(i, normalizeRuntimeAction(rules[i].Action) == "log")) break;
    }
    return winner.winner();
}

}  // namespace brivel::waf
