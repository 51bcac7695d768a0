/*
 * Fetches the coordinator's rule list, compiles it and installs the result in the engine, either
 * once for a caller or repeatedly on a background loop. Both ways go through syncRules, whose
 * failure returns all come before UpdateRules, so a bad answer leaves the active set as it was.
 * RuleSync::Impl owns the loop; Task runs there and passes each exchange's cancellation handle to
 * syncRules. Start must create the loop before the timer, the task and the stop callback that use
 * it, and Stop drops the callback before it stops the loop.
 */
#include "waf/reports/remote_sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <optional>

#include "platform/http/client.h"
#include "platform/strconv.h"
#include "platform/text.h"
#include "platform/url.h"
#include "waf/reports/background_loop.h"
#include "waf/engine/engine.h"
#include "waf/engine/remote_rules.h"

namespace brivel::waf {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Error;
using platform::Fail;
using platform::text::TrimSpace;

// The coordinator's rule list is read whole before decoding; a larger answer is refused
// rather than held in memory.
constexpr size_t kMaxRuleListBytes = 32 << 20;
constexpr auto kDefaultInterval = 30s;
// How long Stop waits for a run to notice before abandoning it.
constexpr auto kStopGrace = 1s;

// A URL text as errors show it: the password of its user info, if any, becomes "***". Works on
// text that does not parse, so that a parse error can quote it too.
std::string RedactedURLText(std::string_view raw) {
    const size_t scheme = raw.find("://");
    if (scheme == std::string_view::npos) return std::string(raw);
    const size_t start = scheme + 3;
    // The user info can only stand before the first "/", "?" or "#". The last "@" there ends it,
    // so a password with an "@" in it is hidden whole.
    const size_t end = std::min(raw.find_first_of("/?#", start), raw.size());
    const size_t at = raw.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(raw);
    const std::string_view userinfo = raw.substr(start, at);
    const size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(raw);
    // With user info "bob:pw" starting at 7, colon is 3 and at is 6: the first 11 characters stay,
    // "pw" becomes "***", and the text goes on from the "@" at 13.
    return std::string(raw.substr(0, start + colon + 1)) + "***" + std::string(raw.substr(start + at));
}

std::string ShownURL(const platform::url::URL& u) {
    std::string shown = u.String();
    if (!u.User || !u.User->passwordSet) return shown;
    const std::string userinfo = u.User->String() + "@";
    if (const size_t at = shown.find(userinfo); at != std::string::npos) {
        shown.replace(at, userinfo.size(), u.User->username + ":***@");
    }
    return shown;
}

std::string StatusLine(const platform::http::ClientResponse& resp) {
    std::string s = std::to_string(resp.status);
    if (!resp.reason.empty()) s += " " + resp.reason;
    return s;
}

// One run over the given client.
asio::awaitable<platform::Status> syncRules(platform::http::Client& client, std::shared_ptr<platform::http::ClientGone> ctx,
                                            const platform::LoggerPtr& logger, std::string_view coordinatorURL,
                                            std::string_view token, const RuleSyncOptions& options) {
    std::string base(TrimSpace(coordinatorURL));
    while (base.ends_with('/')) base.pop_back();
    if (base.empty()) co_return Fail("coordinator URL is empty");

    const std::string target = base + "/v1/waf/rules";
    auto url = platform::url::Parse(target);
    if (!url) {
        const Error& why = url.error().cause() ? *url.error().cause() : url.error();
        co_return Fail(Error::Wrap("parse " + platform::strconv::Quote(RedactedURLText(target)), why));
    }
    const std::string shown = "Get " + platform::strconv::Quote(ShownURL(*url)) + ": ";
    if (url->Scheme != "http" && url->Scheme != "https") {
        co_return Fail(shown + "unsupported protocol scheme " + platform::strconv::Quote(url->Scheme));
    }
    if (url->Host.empty()) co_return Fail(shown + "http: no Host in request URL");

    if (!ctx) ctx = std::make_shared<platform::http::ClientGone>();
    if (ctx->fired()) co_return Fail(shown + ctx->reason());
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.run_deadline);
    // The handler holds its own reference to ctx. When the run ends first, the timer's destruction
    // cancels the wait, ec is set and nothing is fired.
    deadline.async_wait([ctx](const boost::system::error_code& ec) {
        if (!ec) ctx->Fire("context deadline exceeded");
    });

    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = *url;
    if (const std::string_view tok = TrimSpace(token); !tok.empty()) req.header.Set("Authorization", "Bearer " + std::string(tok));
    req.cancel = ctx;
    auto resp = co_await client.Do(std::move(req));
    // Once ctx has fired, its reason is shown instead of the client's error, so that a deadline or
    // a stop can be recognised.
    if (!resp) co_return Fail(shown + (ctx->fired() ? std::string(ctx->reason()) : resp.error().message()));
    if (resp->status != 200) co_return Fail("unexpected status: " + StatusLine(*resp));

    std::string body;
    // One byte over the limit is asked for, so that a list of exactly 33554432 bytes passes and a
    // longer one can be told apart from it.
    const auto ec = co_await platform::http::ReadAll(*resp->body, body, kMaxRuleListBytes + 1);
    if (ec) {
        if (ctx->fired()) co_return Fail(ctx->reason());
        if (ec == asio::error::timed_out) {
            co_return Fail("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
        }
        co_return Fail("unexpected EOF");
    }
    if (body.size() > kMaxRuleListBytes) {
        co_return Fail("coordinator rule list is larger than " + std::to_string(kMaxRuleListBytes) + " bytes");
    }

    auto remote = decodeRemoteRules(body);
    if (!remote) co_return Fail(remote.error());
    std::vector<SkippedRule> skipped;
    std::vector<Rule> rules = buildRemoteRules(*remote, &skipped);
    if (logger) {
        for (const SkippedRule& s : skipped) {
            // Entries skipped for another reason give a null event and are not logged.
            const char* event = s.reason == SkippedRule::Reason::DefinitionInvalid ? "waf_remote_rule_definition_invalid"
                                : s.reason == SkippedRule::Reason::CompileFailed   ? "waf_remote_rule_compile_failed"
                                                                                   : nullptr;
            if (event) logger->Warn(event, {{"rule_id", s.id}, {"name", s.name}, {"error", s.error}});
        }
    }
    // An empty list is a valid answer and leaves only the baseline active; a list in which nothing
    // is usable is an error, so it does not wipe the rules installed earlier.
    if (!remote->empty() && rules.empty()) {
        co_return Fail("coordinator returned " + std::to_string(remote->size()) + " rules but none compiled successfully");
    }

    const std::vector<Rule> set = BuildManagedRuleSet(rules);
    Engine& engine = options.engine ? *options.engine : GetEngine();
    engine.UpdateRules(set);
    if (logger) {
        logger->Info("waf_remote_rules_synced", {{"managed_rule_count", rules.size()},
                                                 {"active_rule_count", set.size()},
                                                 {"baseline_rule_count", set.size() - rules.size()}});
    }
    co_return platform::Status{};
}

}  // namespace

// The URL and token are views, so the caller must keep their text alive until the awaitable has
// finished.
asio::awaitable<platform::Status> SyncRulesFromCoordinator(std::shared_ptr<platform::http::ClientGone> ctx,
                                                           platform::LoggerPtr logger, std::string_view coordinatorURL,
                                                           std::string_view token, RuleSyncOptions options) {
    // A client for this run alone, keeping no idle connection behind it.
    platform::http::Client client(platform::http::ClientOptions{
        .timeout = options.request_timeout, .follow_redirects = true, .max_idle_per_host = 0});
    co_return co_await syncRules(client, std::move(ctx), logger, coordinatorURL, token, options);
}

struct RuleSync::Impl {
    std::string coordinatorURL;
    std::string token;
    platform::LoggerPtr logger;
    Clock::duration interval;
    RuleSyncOptions options;

    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> runs{0};
    // One client for the task's life, so that the coordinator connection is reused between runs.
    std::unique_ptr<CoordinatorLoop> loop;
    asio::steady_timer* tick = nullptr;
    std::optional<std::stop_callback<std::function<void()>>> onRootStop;

    ~Impl() {
        // The loop is stopped and destroyed while the members that Task reads still exist.
        Stop();
        loop.reset();
    }

    void Start(std::stop_token root) {
        loop = std::make_unique<CoordinatorLoop>(
            "waf-rule-sync", platform::http::ClientOptions{.timeout = options.request_timeout, .follow_redirects = true});
        tick = &loop->AddTimer();
        asio::co_spawn(loop->context(), Task(), asio::detached);
        // If root is already stopped, the callback runs right here, which is why loop must exist
        // by now. It does not set `stopped`, so a later Stop() still reaches loop->Stop.
        onRootStop.emplace(std::move(root), std::function<void()>([this] { loop->RequestStop(); }));
    }

    void Stop() {
        // The exchange lets one caller through; a later call returns at once. The test of loop
        // covers an Impl that was never started.
        if (stopped.exchange(true) || !loop) return;
        onRootStop.reset();  // waits for a callback running on another thread
        loop->Stop(kStopGrace);
    }

    asio::awaitable<void> Task() {
        Clock::time_point next = Clock::now();
        for (;;) {
            platform::Status st;
            {
                CoordinatorLoop::Exchange exchange(*loop);
                // Because the task is detached, an exception that got out would end the syncing
                // with no log line; it becomes a failed run instead.
                try {
                    st = co_await syncRules(loop->client(), exchange.gone(), logger, coordinatorURL, token, options);
                } catch (const std::exception& e) {
                    st = Fail(e.what());
                }
            }
            runs.fetch_add(1, std::memory_order_relaxed);
            if (!st && logger) logger->Warn("waf_remote_sync_failed", {{"error", st.error()}});
            if (loop->stopping()) co_return;

            // Ticks keep their rhythm; ticks missed during a long run collapse into one.
            next += interval;
            // With a 30 s interval and a first run of 70 s, next goes from 30 to 60 and stops
            // there, as 90 is still ahead. That time is past, so one run starts at once, and the
            // following tick is at 90.
            const Clock::time_point now = Clock::now();
            while (next + interval <= now) next += interval;
            tick->expires_at(next);
            (void)co_await tick->async_wait(asio::as_tuple(asio::use_awaitable));
            // The wait's result is ignored, so this check is what tells a stop from a tick.
            if (loop->stopping()) co_return;
        }
    }
};

RuleSync::RuleSync(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RuleSync::~RuleSync() = default;
void RuleSync::Stop() { impl_->Stop(); }
uint64_t RuleSync::runs() const { return impl_->runs.load(std::memory_order_relaxed); }

std::unique_ptr<RuleSync> StartCoordinatorRuleSync(std::stop_token ctx, platform::LoggerPtr logger,
                                                   std::string_view coordinatorURL, std::string_view token,
                                                   std::chrono::milliseconds interval, RuleSyncOptions options) {
    if (TrimSpace(coordinatorURL).empty()) return nullptr;
    auto impl = std::make_unique<RuleSync::Impl>();
    // Copied because the task outlives this call and the caller's views.
    impl->coordinatorURL = std::string(coordinatorURL);
    impl->token = std::string(token);
    impl->logger = std::move(logger);
    // Zero or less must not get through: Task's catch-up loop would then never move next past the
    // present and never end.
    impl->interval = interval > 0ms ? Clock::duration(interval) : Clock::duration(kDefaultInterval);
    // An engine given here is held by plain pointer and must outlive the task.
    impl->options = options;
    impl->Start(std::move(ctx));
    return std::make_unique<RuleSync>(std::move(impl));
}

}  // namespace brivel::waf
