/*
 * Turns the coordinator's JSON into rules in two steps. decodeRemoteRules is all or nothing: a
 * parse error or a failed decoder status rejects the whole body. buildRemoteRules then judges
 * entries one at a time, so a bad definition or pattern costs only its own rule. Each entry it
 * drops gets exactly one reason, that of the first check it fails.
 */
#include "waf/engine/remote_rules.h"

#include "platform/text.h"
#include "waf/engine/json_decode.h"
#include "waf/engine/regexp.h"
#include "waf/engine/rule_conditions.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;

// An object without "enabled" ends up with Enabled false, so buildRemoteRules skips it as
// Disabled.
void DecodeRemoteRule(json::Decoder& d, const json::Value& v, remoteRule& out) {
    d.Record(v, "waf.remoteRule", "remoteRule",
             {{"id", &out.ID},
              {"name", &out.Name},
              {"description", &out.Description},
              {"pattern", &out.Pattern},
              {"category", &out.Category},
              {"severity", &out.Severity},
              {"action", &out.Action},
              {"priority", &out.Priority},
              {"mode", &out.Mode},
              // any JSON value, kept as text
              {"definition_json", [&out](const json::Value& raw) { out.DefinitionJSON = std::string(raw.raw); }},
              {"fields", &out.Fields},
              {"enabled", &out.Enabled}});
}

}  // namespace

platform::Result<std::vector<remoteRule>> decodeRemoteRules(std::string_view body) {
    auto value = json::Parse(body);
    if (!value) return platform::Fail(value.error());
    std::vector<remoteRule> rules;
    json::Decoder decoder;
    if (value->kind == json::Value::Kind::Array) {
        // Sized before decoding, so that element i fills rules[i] and the coordinator's order is
        // kept.
        rules.resize(value->items.size());
        for (size_t i = 0; i < value->items.size(); ++i) DecodeRemoteRule(decoder, value->items[i], rules[i]);
    } else if (value->kind != json::Value::Kind::Null) {
        decoder.Mismatch(*value, "[]waf.remoteRule");
    }
    if (auto st = decoder.status(); !st) return platform::Fail(st.error());
    return rules;
}

std::vector<Rule> buildRemoteRules(const std::vector<remoteRule>& remote, std::vector<SkippedRule>* skipped) {
    std::vector<Rule> rules;
    const auto skip = [&](const remoteRule& r, SkippedRule::Reason reason, std::string error = {}) {
        if (skipped != nullptr) skipped->push_back(SkippedRule{r.ID, r.Name, reason, std::move(error)});
    };
    for (const remoteRule& r : remote) {
        const std::string_view mode = TrimSpace(r.Mode);
        // Tested before anything is parsed, so a draft with a broken pattern is reported as
        // Disabled, not CompileFailed.
        if (!r.Enabled || EqualFold(mode, "disabled") || EqualFold(mode, "draft")) {
            skip(r, SkippedRule::Reason::Disabled);
            continue;
        }
        Rule rule;
        if (!r.DefinitionJSON.empty()) {
            auto definition = ParseRuleDefinitionJSON(r.DefinitionJSON);
            if (!definition) {
                skip(r, SkippedRule::Reason::DefinitionInvalid, definition.error().message());
                continue;
            }
            rule.Definition = std::move(*definition);
        }
        // Trimming serves only the blank test. The pattern is compiled with its surrounding
        // spaces, which are significant in RE2 syntax.
        if (!TrimSpace(r.Pattern).empty()) {
            auto pattern = compilePattern(r.Pattern);
            if (!pattern) {
                skip(r, SkippedRule::Reason::CompileFailed, pattern.error().message());
                continue;
            }
            rule.Pattern = std::move(*pattern);
        }
        // Reached with both unset only when the definition text was empty and the pattern blank,
        // since a failure of either has already moved on to the next entry.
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
