#pragma once
// Pulling the operators' rules from the coordinator: one run fetches the rule list, turns the
// usable entries into rules and installs the baseline followed by them as the engine's active
// set; the synchronisation task runs once at start and then at every tick until it is stopped.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/log.h"

namespace brivel::waf {

class Engine;

struct RuleSyncOptions {
    // Limit of the exchange with the coordinator, answer included.
    std::chrono::milliseconds request_timeout{15000};
    // Deadline of one whole run.
    std::chrono::milliseconds run_deadline{20000};
    // The engine to update; null means the process-wide engine.
    Engine* engine = nullptr;
};

// One run. `ctx` stands for the run's cancellation: when it fires (on the calling event loop),
// the exchange is abandoned at once and the run fails with its reason; the run also fires it
// itself with "context deadline exceeded" when its deadline passes. Null: no outside
// cancellation. Errors never show the API token, and show a password in the URL as "***".
boost::asio::awaitable<platform::Status> SyncRulesFromCoordinator(std::shared_ptr<platform::http::ClientGone> ctx,
                                                                  platform::LoggerPtr logger,
                                                                  std::string_view coordinatorURL,
                                                                  std::string_view token, RuleSyncOptions options = {});

// The running synchronisation task, on its own background thread.
class RuleSync {
public:
    struct Impl;
    explicit RuleSync(std::unique_ptr<Impl> impl);
    // Stop().
    ~RuleSync();
    RuleSync(const RuleSync&) = delete;
    RuleSync& operator=(const RuleSync&) = delete;

    // Ends the task: a run under way is cut short (its exchange abandoned, the rule set left
    // as it was), no further run starts; waits for the background thread. Idempotent.
    void Stop();

    // Runs completed so far, successful or not.
    uint64_t runs() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Starts the task when the URL is not blank (else returns null and the baseline stays the
// active set): a run at once, then one at every tick of `interval` (30 s when zero or less)
// until `ctx` is stopped or the handle is stopped or destroyed. A failed run is logged as
// "waf_remote_sync_failed" and retried at the next tick. Returns at once.
std::unique_ptr<RuleSync> StartCoordinatorRuleSync(std::stop_token ctx, platform::LoggerPtr logger,
                                                   std::string_view coordinatorURL, std::string_view token,
                                                   std::chrono::milliseconds interval, RuleSyncOptions options = {});

}  // namespace brivel::waf
