/*
 * Turns a JSON rule list into rules ready to match, in two steps with different failure rules.
 * decodeRemoteRules is all or nothing: malformed JSON or a recorded type mismatch rejects the
 * whole body. buildRemoteRules then judges each decoded record by itself, so a bad pattern or
 * definition costs only its own rule. In between, patterns and definitions are still plain text.
 */
#include "waf/remote_rules.h"

#include "platform/text.h"
#include "waf/json_decode.h"
#include "waf/regexp.h"
#include "waf/rule_conditions.h"
#include "waf/text.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;

// A null leaves out at its defaults and unknown members are ignored. Mismatches are collected in d
// instead of stopping the loop, so the caller has to check d.status() before using out.
void DecodeRemoteRule(json::Decoder& d, const json::Value& v, remoteRule& out) {
    if (v.kind == json::Value::Kind::Null) return;
    if (v.kind != json::Value::Kind::Object) return d.Mismatch(v, "waf.remoteRule");
    for (const auto& [key, member] : v.members) {
        const auto is = [&](std::string_view name) { return json::Decoder::NameIs(key, name); };
        // The returned scope is held in a local so that it stays alive across the decode call of
        // its branch.
        const auto scope = [&](std::string_view name) { return json::Decoder::FieldScope(d, "remoteRule", name); };
        if (is("id")) {
            auto s = scope("id");
            d.String(member, out.ID);
        } else if (is("name")) {
            auto s = scope("name");
            d.String(member, out.Name);
        } else if (is("description")) {
            auto s = scope("description");
            d.String(member, out.Description);
        } else if (is("pattern")) {
            auto s = scope("pattern");
            d.String(member, out.Pattern);
        } else if (is("category")) {
            auto s = scope("category");
            d.String(member, out.Category);
        } else if (is("severity")) {
            auto s = scope("severity");
            d.Int(member, out.Severity);
        } else if (is("action")) {
            auto s = scope("action");
            d.String(member, out.Action);
        } else if (is("priority")) {
            auto s = scope("priority");
            d.Int(member, out.Priority);
        } else if (is("mode")) {
            auto s = scope("mode");
            d.String(member, out.Mode);
        } else if (is("definition_json")) {
            // Needs no scope, because nothing is decoded here. The text is parsed in
            // buildRemoteRules, where a bad definition drops one rule and not the list.
            out.DefinitionJSON = std::string(member.raw);  // any JSON value, kept as text
        } else if (is("fields")) {
            auto s = scope("fields");
            d.Strings(member, out.Fields);
        } else if (is("enabled")) {
            auto s = scope("enabled");
            d.Bool(member, out.Enabled);
        }
    }
}

}  // namespace

platform::Result<std::vector<remoteRule>> decodeRemoteRules(std::string_view body) {
    auto value = json::Parse(body);
    if (!value) return platform::Fail(value.error());
    std::vector<remoteRule> rules;
    json::Decoder decoder;
    // A top-level null falls through both branches and gives an empty list; other non-arrays are
    // mismatches.
    if (value->kind == json::Value::Kind::Array) {
        // Sized first so that each element fills its own slot: [null, {...}] gives two records,
        // the first with default values.
        rules.resize(value->items.size());
        for (size_t i = 0; i < value->items.size(); ++i) DecodeRemoteRule(decoder, value->items[i], rules[i]);
    } else if (value->kind != json::Value::Kind::Null) {
        decoder.Mismatch(*value, "[]waf.remoteRule");
    }
    // One check covers all elements; on failure the partly filled rules are discarded.
    if (auto st = decoder.status(); !st) return platform::Fail(st.error());
    return rules;
}

// Each record ends up either in the result, in input order, or as one entry in skipped, which may
// be null. Nothing is sorted by priority or checked for duplicate IDs.
std::vector<Rule> buildRemoteRules(const std::vector<remoteRule>& remote, std::vector<SkippedRule>* skipped) {
    std::vector<Rule> rules;
    const auto skip = [&](const remoteRule& r, SkippedRule::Reason reason, std::string error = {}) {
        if (skipped != nullptr) skipped->push_back(SkippedRule{r.ID, r.Name, reason, std::move(error)});
    };
    for (const remoteRule& r : remote) {
        const std::string_view mode = TrimSpace(r.Mode);
        // The mode overrides Enabled: an enabled rule with mode " draft " is still skipped. Other
        // modes pass and are not carried into Rule.
        if (!r.Enabled || EqualFold(mode, "disabled") || EqualFold(mode, "draft")) {
            skip(r, SkippedRule::Reason::Disabled);
            continue;
        }
        Rule rule;
        // An invalid definition rejects the rule even if its pattern would compile.
        if (!r.DefinitionJSON.empty()) {
            auto definition = ParseRuleDefinitionJSON(r.DefinitionJSON);
            if (!definition) {
                skip(r, SkippedRule::Reason::DefinitionInvalid, definition.error().message());
                continue;
            }
            rule.Definition = std::move(*definition);
        }
        // Trimming only tests for blankness. The pattern is compiled untrimmed, since outer spaces
        // may be part of the expression.
        if (!TrimSpace(r.Pattern).empty()) {
            auto pattern = compilePattern(r.Pattern);
            if (!pattern) {
                skip(r, SkippedRule::Reason::CompileFailed, pattern.error().message());
                continue;
            }
            rule.Pattern = std::move(*pattern);
        }
        // Either matcher is enough, and a rule may carry both.
        if (!rule.Pattern && !rule.Definition) {
            skip(r, SkippedRule::Reason::Empty);
            continue;
        }
        rule.ID = r.ID;
        rule.Name = r.Name;
        rule.Category = r.Category;
        rule.Description = r.Description;
        rule.Severity = r.Severity;
        rule.Action = r.Action;
        rule.Priority = r.Priority;
        rule.Fields = r.Fields;
        rules.push_back(std::move(rule));
    }
    return rules;
}

}  // namespace brivel::waf
