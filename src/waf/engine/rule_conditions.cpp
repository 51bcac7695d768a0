/*
 * Parses, checks and evaluates rule conditions. ParseRuleDefinitionJSON decodes the text and
 * returns a definition only after ValidateRuleDefinition accepts it. At inspection time
 * RuleDefinition::Matches asks its conditions in order and stops as soon as the outcome is
 * settled; each condition picks its text with ActualValue and compares it in MatchConditionValue.
 * The "matches" operator takes its compiled pattern from a cache shared by all threads under one
 * mutex.
 */
#include "waf/engine/rule_conditions.h"

#include <re2/re2.h>

#include <array>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/text.h"
#include "waf/engine/json_decode.h"
#include "waf/engine/match_text.h"
#include "waf/engine/regexp.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;

constexpr size_t kRegexCacheMaxEntries = 1000;

// Keep in step with ActualValue: a name added only here would pass validation and then read as
// empty text.
constexpr std::array<std::string_view, 10> kFields = {
    "path", "uri", "query", "method", "header", "user_agent", "source_ip", "country", "asn", "body",
};
// Keep in step with MatchConditionValue: an operator added only here would validate but compare as
// false, and so hold for every request when negated.
constexpr std::array<std::string_view, 6> kOperators = {
    "eq", "in", "contains", "starts_with", "ends_with", "matches",
};

template <size_t N>
bool Known(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

std::string Normalize(std::string_view s) { return ToLower(TrimSpace(s)); }

// "and" for an empty logic, the logic itself for "and"/"or", empty for anything else.
std::string NormalizedLogic(std::string_view logic) {
    std::string l = Normalize(logic);
    if (l.empty()) return "and";
    if (l == "and" || l == "or") return l;
    return {};
}

std::string ActualValue(const RuleCondition& c, const requestContext& ctx) {
    const std::string field = Normalize(c.Field);
    if (field == "path") return ctx.Path;
    if (field == "uri") return ctx.URI;
    if (field == "query") return ctx.Query;
    if (field == "method") return ctx.Method;
    if (field == "header") return ctx.Headers ? ctx.Headers->Get(TrimSpace(c.HeaderName)) : std::string();
    if (field == "user_agent") return ctx.UserAgent;
    if (field == "source_ip") return ctx.SourceIP;
    if (field == "country") return ctx.Country;
    if (field == "asn") return ctx.ASN;
    if (field == "body") return ctx.Body;
    return {};
}

// Expects op already lower-cased and trimmed, as matches() passes it. Both texts are trimmed here,
// and the operators other than "matches" ignore case.
bool MatchConditionValue(std::string_view op, std::string_view actual, std::string_view expected) {
    actual = TrimSpace(actual);
    expected = TrimSpace(expected);
    if (op == "eq") return EqualFold(actual, expected);
    if (op == "in") {
        // With expected "de, fr" and actual "FR", "de" fails, the list shrinks to " fr", and its
        // trimmed text matches. The last item is compared before the missing comma ends the loop.
        while (true) {
            const size_t comma = expected.find(',');
            if (EqualFold(actual, TrimSpace(expected.substr(0, comma)))) return true;
            if (comma == std::string_view::npos) return false;
            expected.remove_prefix(comma + 1);
        }
    }
    if (op == "contains") return ToLower(actual).find(ToLower(expected)) != std::string::npos;
    if (op == "starts_with") return ToLower(actual).starts_with(ToLower(expected));
    if (op == "ends_with") return ToLower(actual).ends_with(ToLower(expected));
    if (op == "matches") {
        // The pattern keeps its case, so matching is case-sensitive unless the pattern says
        // otherwise, for example with (?i). One that does not compile counts as no match.
        auto re = regexCacheGet(expected);
        if (!re) return false;
        std::string scratch;
        return re2::RE2::PartialMatch(matchText(actual, scratch), **re);
    }
    return false;
}

void DecodeCondition(json::Decoder& d, const json::Value& v, RuleCondition& out) {
    d.Record(v, "waf.RuleCondition", "RuleCondition",
             {{"id", &out.ID},
              {"field", &out.Field},
              {"operator", &out.Operator},
              {"value", &out.Value},
              {"header_name", &out.HeaderName},
              {"negated", &out.Negated}});
}

void DecodeDefinition(json::Decoder& d, const json::Value& v, RuleDefinition& out) {
    const auto conditions = [&d, &out](const json::Value& member) {
        if (member.kind == json::Value::Kind::Null) {
            out.Conditions.clear();
        } else if (member.kind != json::Value::Kind::Array) {
            d.Mismatch(member, "[]waf.RuleCondition");
        } else {
            // Elements already present are decoded into, as a repeated member reuses them.
            out.Conditions.resize(member.items.size());
            for (size_t i = 0; i < member.items.size(); ++i) DecodeCondition(d, member.items[i], out.Conditions[i]);
        }
    };
    d.Record(v, "waf.RuleDefinition", "RuleDefinition", {{"logic", &out.Logic}, {"conditions", conditions}});
}

// Every entry of lru has one index entry under the same key, and mu guards both. The index can
// hold views and iterators because list nodes stay at their address when others are added, moved
// or removed.
struct RegexCache {
    struct Entry {
        std::string key;
        std::shared_ptr<const re2::RE2> re;
    };
    std::mutex mu;
    std::list<Entry> lru;  // least recently used at the front
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // keys point into lru
};

RegexCache& Cache() {
    static RegexCache* cache = new RegexCache();  // process-wide, never torn down
    return *cache;
}

}  // namespace

bool RuleCondition::matches(const requestContext& ctx) const {
    const bool outcome = MatchConditionValue(Normalize(Operator), ActualValue(*this, ctx), Value);
    // Negation flips every false outcome, including that of an absent value: a negated "eq" on a
    // header the request lacks holds when the expected value is not blank.
    return Negated ? !outcome : outcome;
}

bool RuleDefinition::Matches(const requestContext& ctx) const {
    // Without this test an empty "and" list would fall through its loop and match every request.
    if (Conditions.empty()) return false;
    const std::string logic = NormalizedLogic(Logic);
    if (logic == "and") {
        for (const RuleCondition& c : Conditions)
            if (!c.matches(ctx)) return false;
        return true;
    }
    if (logic == "or") {
        for (const RuleCondition& c : Conditions)
            if (c.matches(ctx)) return true;
    }
    // Reached when no "or" condition held, and for an unknown logic, which normalises to empty
    // text.
    return false;
}

platform::Status ValidateRuleDefinition(const RuleDefinition& definition) {
    if (NormalizedLogic(definition.Logic).empty()) return platform::Fail("definition logic must be 'and' or 'or'");
    if (definition.Conditions.empty()) return platform::Fail("definition must contain at least one condition");
    for (size_t i = 0; i < definition.Conditions.size(); ++i) {
        const RuleCondition& c = definition.Conditions[i];
        const std::string index = std::to_string(i);
        // Normalised as in evaluation, so " Path " is accepted here and read as "path" there.
        const std::string field = Normalize(c.Field);
        if (!Known(kFields, field)) return platform::Fail("condition " + index + " has unknown field");
        if (!Known(kOperators, Normalize(c.Operator)))
            return platform::Fail("condition " + index + " has unknown operator");
        if (TrimSpace(c.Value).empty()) return platform::Fail("condition " + index + " must include a value");
        if (field == "header" && TrimSpace(c.HeaderName).empty())
            return platform::Fail("condition " + index + " must include header_name for header field");
    }
    return {};
}

platform::Result<std::shared_ptr<const RuleDefinition>> ParseRuleDefinitionJSON(std::string_view raw) {
    if (raw.empty()) return std::shared_ptr<const RuleDefinition>();
    auto value = json::Parse(raw);
    if (!value) return platform::Fail(value.error());
    json::Decoder decoder;
    auto definition = std::make_shared<RuleDefinition>();
    DecodeDefinition(decoder, *value, *definition);
    if (auto st = decoder.status(); !st) return platform::Fail(st.error());
    if (auto st = ValidateRuleDefinition(*definition); !st) return platform::Fail(st.error());
    return std::shared_ptr<const RuleDefinition>(std::move(definition));
}

platform::Result<std::shared_ptr<const re2::RE2>> regexCacheGet(std::string_view text) {
    RegexCache& cache = Cache();
    // Held through compilation as well, so two threads asking for the same new text cannot both
    // insert it; other lookups wait meanwhile.
    std::lock_guard lock(cache.mu);
    if (auto it = cache.index.find(text); it != cache.index.end()) {
        // Splicing relinks the node at the most recently used end without copying it, so the
        // iterator in the index stays valid.
        cache.lru.splice(cache.lru.end(), cache.lru, it->second);
        return it->second->re;
    }
    auto re = compilePattern(text);
    if (!re) return platform::Fail(re.error());
    cache.lru.push_back(RegexCache::Entry{std::string(text), *re});
    auto last = std::prev(cache.lru.end());
    // The index key must view the string stored in the list, because text belongs to the caller
    // and may be gone after the call.
    cache.index.emplace(last->key, last);
    while (cache.lru.size() > kRegexCacheMaxEntries) {
        // The index goes first: its key is a view into the front entry, which pop_front destroys.
        // A 1001st pattern thus evicts the one unused for longest, while callers still holding its
        // shared_ptr keep it alive.
        cache.index.erase(cache.lru.front().key);
        cache.lru.pop_front();
    }
    return *re;
}

}  // namespace brivel::waf
