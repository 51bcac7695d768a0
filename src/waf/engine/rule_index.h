#pragma once
// The multi-pattern evaluator behind Inspect. Rule by rule, every rule would decode and scan
// each request text it looks at again; here each distinct text is decoded once and scanned
// once for the patterns that apply to the part of the request it came from (its "slot"; an
// RE2::Set per slot, so a header is not scanned for body-only patterns), recording which
// patterns matched in which slot. A rule then matches when its pattern matched in one of its slots, and
// the ordered winning-match policy is applied over those answers. Rules the set cannot hold
// (condition rules, patterns compiled with other options) are evaluated directly, in place.
// Answers are identical to evaluateRuleByRule over the same rules.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "waf/engine/inspect.h"
#include "waf/engine/request_context.h"
#include "waf/engine/rule.h"

namespace re2 {
class RE2;
}

namespace brivel::waf {

class RuleIndex {
public:
    struct Options {
        // Memory for the pattern set (program and automaton). A set that does not fit is not
        // built, and every pattern is matched on its own; a set whose automaton runs out of
        // memory on a text makes the index scan that text pattern by pattern.
        int64_t setMemory = 64 << 20;
        // Behave as if the automaton ran out of memory on every text (tests the fallback,
        // which real pattern sets reach only rarely).
        bool simulateSetFailure = false;
    };

    explicit RuleIndex(std::span<const Rule> rules, Options options);
    explicit RuleIndex(std::span<const Rule> rules) : RuleIndex(rules, Options{}) {}
    ~RuleIndex();
    RuleIndex(const RuleIndex&) = delete;
    RuleIndex& operator=(const RuleIndex&) = delete;

    // The index of the winning rule of `rules`, which must be the list the index was built
    // from; nullopt when no rule matched.
    std::optional<size_t> Evaluate(std::span<const Rule> rules, const requestContext& ctx,
                                   const QueryParams& params) const;

    // Patterns held by the multi-pattern set (the rest are matched one by one).
    size_t indexedPatternCount() const;

    // How many texts the set could not answer for (they were scanned pattern by pattern).
    uint64_t setFallbacks() const { return setFallbacks_.load(std::memory_order_relaxed); }

private:
    struct RuleInfo;
    struct Set;

    std::vector<RuleInfo> info_;
    struct SlotSet;

    std::vector<std::shared_ptr<const re2::RE2>> patterns_;  // pattern index -> pattern
    std::vector<SlotSet> slotSets_;  // the sets the slots are scanned with (slots sharing members share one)
    std::array<int, 16> setOfSlot_{};  // slot bit -> index in slotSets_, -1 for none
    mutable std::atomic<uint64_t> setFallbacks_{0};
    uint64_t id_ = 0;  // unique per index ever built: keys the per-thread memo of set answers
    bool simulateSetFailure_ = false;
    uint16_t slotsInUse_ = 0;
    bool hasDirectPatterns_ = false;
};

}  // namespace brivel::waf
