#pragma once
// The rule record every WAF decision names, and the answer of one inspection.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace brivel::waf {

struct RuleDefinition;

// One detection rule. Rules are values: copied into lists and results, never changed once
// published. The compiled pattern and the definition are immutable and shared between copies.
struct Rule {
    std::string ID;
    std::string Name;
    std::string Category;
    std::string Description;
    int64_t Severity = 0;
    std::string Action;    // empty means block; interpreted by normalizeRuntimeAction
    int64_t Priority = 0;  // lower runs earlier; 0 or less sorts as 1000
    std::shared_ptr<const RuleDefinition> Definition;
    std::shared_ptr<const re2::RE2> Pattern;
    std::vector<std::string> Fields;  // "url", "query", "body", "headers", "method"; empty = all
};

struct MatchResult {
    bool Matched = false;
    Rule rule;  // action already normalised; empty when nothing matched
};

// "log", "skip" and "challenge" (trimmed, any case) keep their meaning; anything else,
// the empty text included, is "block".
std::string normalizeRuntimeAction(std::string_view action);

// The sort key of a priority: the priority itself when positive, else 1000.
int64_t normalizedPriority(int64_t priority);

// True when the rule's definition holds at least one condition, so that it, not the
// pattern, decides whether the rule matches.
bool hasConditions(const Rule& rule);

}  // namespace brivel::waf
