#pragma once
// The rule engine: an ordered, replaceable rule list shared by the whole process, plus the
// optional cross-tenant cache. A new list is published atomically; an inspection takes the
// current list once and walks that snapshot without holding any lock, so rule
// synchronisation never waits for, nor disturbs, inspections in flight.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "waf/engine/bola.h"
#include "waf/engine/classify.h"
#include "waf/engine/rule.h"
#include "waf/engine/rule_index.h"

namespace brivel::waf {

// A published rule list with the index built over it. Immutable.
struct RuleList {
    explicit RuleList(std::vector<Rule> list, RuleIndex::Options options = {})
        : rules(std::move(list)), index(rules, options) {}

    const std::vector<Rule> rules;
    const RuleIndex index;
};

class Engine {
public:
    // Starts with `rules` in the given order (not sorted), and with the cross-tenant cache
    // when one is given.
    Engine(std::shared_ptr<const RuleList> rules, std::shared_ptr<BOLACache> bola);

    // Replaces the active list with a copy of rules, stably sorted by normalized priority.
    void UpdateRules(const std::vector<Rule>& rules);

    // The active list; it stays valid, and unchanged, for as long as the caller holds it.
    std::shared_ptr<const RuleList> Snapshot() const {
        std::lock_guard lock(publishMu_);
        return rules_;
    }

    // Reads a bounded prefix of the body (putting it back for the next handler), then
    // inspects. Never fails.
    boost::asio::awaitable<MatchResult> Inspect(platform::http::Request& r, const RequestFacts& facts);

    // The inspection itself over a request and its captured body prefix (empty: none). Used
    // by Inspect, the offline tool, tests and benchmarks; without facts they are worked out
    // from the request.
    MatchResult InspectCaptured(const platform::http::Request& r, std::string_view capturedBody);
    MatchResult InspectCaptured(const platform::http::Request& r, const RequestFacts& facts,
                                std::string_view capturedBody);

    // The same answer computed rule by rule, without the index: slower, kept as the reference
    // that the indexed evaluation is checked and measured against.
    MatchResult InspectRuleByRule(const platform::http::Request& r, std::string_view capturedBody);

    BOLACache* bola() const { return bola_.get(); }

private:
    template <class Evaluate>
    MatchResult InspectWith(const platform::http::Request& r, const RequestFacts& facts, std::string_view capturedBody,
                            Evaluate evaluate);

    // The published list. Readers hold the lock only to copy the pointer (a reference count
    // increment) and then walk their snapshot without it. (The standard library's atomic
    // shared_ptr of GCC 12 releases its internal lock with relaxed ordering after a load, which
    // leaves the pointer read formally racing with the next store.)
    mutable std::mutex publishMu_;
    std::shared_ptr<const RuleList> rules_;
    std::mutex updateMu_;  // serialises writers, so that a slow rule build never holds up readers
    std::shared_ptr<BOLACache> bola_;
};

// The process-wide engine, made on first use by NewEngine.
Engine& GetEngine();

// An engine holding the baseline in catalogue order, with the cross-tenant cache when the
// environment switches it on (the default).
std::unique_ptr<Engine> NewEngine();

// A fresh copy of the built-in catalogue (built once), in catalogue order.
std::vector<Rule> BaselineRules();

// The baseline followed by the overlay.
std::vector<Rule> BuildManagedRuleSet(const std::vector<Rule>& overlay);

}  // namespace brivel::waf
