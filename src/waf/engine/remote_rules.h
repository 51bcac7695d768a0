#pragma once
// The coordinator's rule format and its conversion into rules: which entries are usable,
// and why the others are skipped. Rule synchronisation and the offline tool share it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "waf/engine/rule.h"

namespace brivel::waf {

// One element of the coordinator's rule array.
struct remoteRule {
    std::string ID;
    std::string Name;
    std::string Description;
    std::string Pattern;  // RE2 syntax; blank means none
    std::string Category;
    int64_t Severity = 0;
    std::string Action;
    int64_t Priority = 0;
    std::string Mode;            // "disabled" or "draft" exclude the rule
    std::string DefinitionJSON;  // raw JSON of a condition definition; present when not empty
    std::vector<std::string> Fields;
    bool Enabled = false;
};

// Decodes a JSON array of rule objects (member names in any case, unknown members ignored);
// null is an empty array. Errors carry the decoder's own message.
platform::Result<std::vector<remoteRule>> decodeRemoteRules(std::string_view body);

struct SkippedRule {
    enum class Reason { Disabled, DefinitionInvalid, CompileFailed, Empty };
    std::string id;
    std::string name;
    Reason reason;
    std::string error;  // the definition or compile error
};

// The usable entries as rules, in the coordinator's order: enabled, not disabled or draft by
// mode, with a valid definition (when given) and a pattern that compiles (when given), and at
// least one of the two. The others are appended to *skipped when it is not null.
std::vector<Rule> buildRemoteRules(const std::vector<remoteRule>& remote, std::vector<SkippedRule>* skipped);

}  // namespace brivel::waf
