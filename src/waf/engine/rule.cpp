/*
 * Turns a rule's stored settings into the values evaluation uses: an action of " Log " reads as
 * "log", "allow" as "block", and a priority of 0 as 1000.
 */
#include "waf/engine/rule.h"

#include "platform/text.h"
#include "waf/engine/rule_conditions.h"
#include "waf/engine/text.h"

namespace brivel::waf {

std::string normalizeRuntimeAction(std::string_view action) {
    std::string a = ToLower(platform::text::TrimSpace(action));
    if (a == "log" || a == "skip" || a == "challenge") return a;
    return "block";
}

int64_t normalizedPriority(int64_t priority) { return priority > 0 ? priority : 1000; }

bool hasConditions(const Rule& rule) { return rule.Definition && !rule.Definition->Conditions.empty(); }

}  // namespace brivel::waf
