#pragma once
// The condition language of coordinator-defined rules: conditions over named request
// attributes combined with "and" or "or", their validation and evaluation, and the
// process-wide cache of compiled patterns used by the "matches" operator.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "waf/engine/request_context.h"

namespace re2 {
class RE2;
}

namespace brivel::waf {

struct RuleCondition {
    std::string ID;  // the coordinator's identifier; not used in evaluation
    std::string Field;
    std::string Operator;
    std::string Value;
    std::string HeaderName;  // the header read when Field is "header"
    bool Negated = false;

    bool matches(const requestContext& ctx) const;
};

struct RuleDefinition {
    std::string Logic;  // "and" (also when empty) or "or"
    std::vector<RuleCondition> Conditions;

    bool Matches(const requestContext& ctx) const;
};

// Empty input: no definition and no error. Otherwise the decoded definition when it is valid
// JSON of the right shape and passes validation; else the decoder's or validator's error.
platform::Result<std::shared_ptr<const RuleDefinition>> ParseRuleDefinitionJSON(std::string_view raw);

// First failure wins: logic, no conditions, then per condition (index from 0) unknown field,
// unknown operator, blank value, header field without header_name.
platform::Status ValidateRuleDefinition(const RuleDefinition& definition);

// The compiled pattern for text (the key is taken as given), compiled on first use and kept
// among the 1000 most recently used patterns. A pattern that does not compile is not cached.
platform::Result<std::shared_ptr<const re2::RE2>> regexCacheGet(std::string_view text);

}  // namespace brivel::waf
