#include "waf/reports/block_logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/http/client.h"
#include "platform/text.h"
#include "platform/url.h"
#include "waf/reports/background_loop.h"
#include "waf/detectors/tracked_clients.h"

namespace brivel::waf {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::text::TrimSpace;

constexpr auto kDropLogSpacing = std::chrono::minutes(1);
// The coordinator's answer is not used; reading a short one to its end keeps the connection
// for the next report instead of opening one per report.
constexpr size_t kMaxAnswerDrain = 64 << 10;
// How long Stop waits for the workers to notice before abandoning them.
constexpr auto kStopGrace = 1s;

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Report {
    std::variant<BlockRecord, PressureEvent> content;
    size_t bytes = 0;  // accounted size while queued
};

size_t AccountedSize(const BlockRecord& r) {
    return r.ClientIP.size() + r.Rule.ID.size() + r.Rule.Name.size() + r.Rule.Category.size() +
           r.RequestURI.size() + r.RequestMethod.size() + r.UserAgent.size() + (r.ISP ? r.ISP->size() : 0) +
           (r.Country ? r.Country->size() : 0);
}

size_t AccountedSize(const PressureEvent& e) {
    size_t n = e.Action.size() + e.ClientIP.size() + e.Subnet.size() + e.Path.size() + e.Method.size() +
               e.UserAgent.size() + e.Reason.size();
    for (const auto& [name, count] : e.Signals) n += name.size() + 40;  // one entry of the list
    return n;
}

// The parts of the rule that a block report names; the rest (its compiled pattern, definition,
// description) need not wait in the queue.
Rule ReportedRule(const Rule& rule) {
    Rule r;
    r.ID = rule.ID;
    r.Name = rule.Name;
    r.Category = rule.Category;
    return r;
}

std::optional<platform::url::URL> Endpoint(const std::string& base, std::string_view path) {
    auto u = platform::url::Parse(base + std::string(path));
    if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) return std::nullopt;
    return *u;
}

// Reads and discards a short answer so that its connection can be reused; a longer one is
// left unread and its connection closed.
asio::awaitable<void> DrainAnswer(platform::http::Reader& body) {
    char buf[4096];
    size_t total = 0;
    while (total <= kMaxAnswerDrain) {
        auto rr = co_await body.Read(std::span<char>(buf, sizeof buf));
        total += rr.n;
        if (rr.ec) co_return;
    }
}

}  // namespace

struct httpBlockLogger::Impl {
    // Everything below the loop is bound to it, so the loop is made first and ended last.
    std::optional<platform::url::URL> blocksURL;    // none: the base URL cannot be posted to
    std::optional<platform::url::URL> pressureURL;
    std::string authorization;  // "Bearer <token>", or empty for no header
    Clock::duration interval;
    BlockLoggerOptions opts;
    platform::LoggerPtr logger;

    // Per-address spacing of block reports.
    mutable std::mutex mu;
    std::unordered_map<std::string, Clock::time_point, StringHash, std::equal_to<>> lastLog;
    Clock::time_point lastFullSweep{};  // the last early pass of a full map

    // Reports waiting for a worker. `idle` counts the workers waiting for the wake timer and
    // `wakesPending` the wake-ups posted to the loop but not yet run.
    mutable std::mutex qmu;
    std::deque<Report> queue;
    size_t queuedBytes = 0;
    size_t idle = 0;
    size_t wakesPending = 0;
    bool closed = false;

    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<size_t> inFlight{0};

    // The drop log: at most one line a minute with the drops since the previous line.
    std::mutex dropLogMu;
    std::atomic<int64_t> nextDropLogAt{INT64_MIN};  // steady ticks; checked before locking
    uint64_t droppedLogged = 0;

    std::atomic<bool> stopped{false};
    // The reports' client lives as long as the loop, so that the coordinator connection is reused.
    std::unique_ptr<CoordinatorLoop> loop;
    asio::steady_timer* wake = nullptr;
    asio::steady_timer* evictTimer = nullptr;

    ~Impl() {
        Stop();
        loop.reset();
    }

    Clock::time_point Now() const { return opts.now(); }

    void Start() {
        loop = std::make_unique<CoordinatorLoop>("waf-reports",
                                                 platform::http::ClientOptions{.timeout = opts.request_timeout});
        wake = &loop->AddTimer();
        wake->expires_at(Clock::time_point::max());
        evictTimer = &loop->AddTimer();
        for (size_t slot = 0; slot < opts.workers; ++slot) asio::co_spawn(loop->context(), Worker(), asio::detached);
        asio::co_spawn(loop->context(), EvictionTask(), asio::detached);
    }

    void Stop() {
        if (stopped.exchange(true) || !loop) return;
        {
            std::lock_guard lock(qmu);
            closed = true;
            queue.clear();
            queuedBytes = 0;
        }
        loop->Stop(kStopGrace);
    }

    bool shouldLogBlock(std::string_view clientIP, Clock::time_point now) {
        std::lock_guard lock(mu);
        auto it = lastLog.find(clientIP);
        if (it != lastLog.end()) {
            if (now - it->second < interval) return false;
            it->second = now;
            return true;
        }
        // A full map forgets early every entry that no longer holds a report back (at most once
        // a second: the pass costs the whole map); if it is still full, the new address is
        // reported without being remembered: its repeats are reported too, and the bounded queue
        // absorbs them.
        if (lastLog.size() >= opts.max_tracked_addresses && now - lastFullSweep >= std::chrono::seconds(1)) {
            lastFullSweep = now;
            std::erase_if(lastLog, [&](const auto& entry) { return now - entry.second >= interval; });
        }
        if (lastLog.size() < opts.max_tracked_addresses) lastLog.emplace(std::string(clientIP), now);
        return true;
    }

    size_t EvictStale(Clock::time_point now) {
        std::lock_guard lock(mu);
        return std::erase_if(lastLog, [&](const auto& entry) { return now - entry.second > 2 * interval; });
    }

    void Enqueue(Report report) {
        {
            std::lock_guard lock(qmu);
            if (closed) return;
            if (queue.size() < opts.queue_capacity && queuedBytes + report.bytes <= opts.queue_bytes) {
                queuedBytes += report.bytes;
                queue.push_back(std::move(report));
                if (idle > wakesPending) {
                    ++wakesPending;
                    // Posted under the lock: Stop closes the queue under it too, so nothing is
                    // posted to a loop that has been told to end.
                    asio::post(loop->context(), [this] { WakeOne(); });
                }
                return;
            }
        }
        dropped.fetch_add(1, std::memory_order_relaxed);
        MaybeLogDropped(Now());
    }

    // Loop thread.
    void WakeOne() {
        {
            std::lock_guard lock(qmu);
            --wakesPending;
            if (idle == 0) return;
            --idle;
        }
        wake->cancel_one();
    }

    void MaybeLogDropped(Clock::time_point now) {
        const int64_t ticks = now.time_since_epoch().count();
        if (ticks < nextDropLogAt.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(dropLogMu);
        if (ticks < nextDropLogAt.load(std::memory_order_relaxed)) return;
        const uint64_t total = dropped.load(std::memory_order_relaxed);
        if (total == droppedLogged) return;
        if (logger) {
            logger->Warn("waf_reports_dropped", {{"dropped", total - droppedLogged},
                                                 {"dropped_total", total},
                                                 {"queue_capacity", opts.queue_capacity}});
        }
        droppedLogged = total;
        nextDropLogAt.store((now + kDropLogSpacing).time_since_epoch().count(), std::memory_order_relaxed);
    }

    // The next report, or none once the logger stops.
    asio::awaitable<std::optional<Report>> Next() {
        for (;;) {
            {
                std::lock_guard lock(qmu);
                if (closed) co_return std::nullopt;
                if (!queue.empty()) {
                    Report r = std::move(queue.front());
                    queue.pop_front();
                    queuedBytes -= r.bytes;
                    co_return r;
                }
                ++idle;  // no suspension between here and the wait: WakeOne runs after it
            }
            co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::awaitable<void> Worker() {
        for (;;) {
            std::optional<Report> report = co_await Next();
            if (!report) co_return;
            try {
                co_await Send(*report);
            } catch (...) {
                // A report that cannot be built or sent is dropped like a failed exchange.
                failed.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    asio::awaitable<void> Send(Report& report) {
        const platform::url::URL* target = nullptr;
        std::string body;
        if (auto* block = std::get_if<BlockRecord>(&report.content)) {
            if (blocksURL) target = &*blocksURL;
            body = marshalBlockIngestRequest(newBlockIngestRequest(*block));
        } else {
            if (pressureURL) target = &*pressureURL;
            body = marshalPressureEvent(std::get<PressureEvent>(report.content));
        }
        if (target == nullptr || loop->stopping()) co_return;

        platform::http::ClientRequest req;
        req.method = "POST";
        req.url = *target;
        req.header.Set("Content-Type", "application/json");
        if (!authorization.empty()) req.header.Set("Authorization", authorization);
        req.content_length = static_cast<int64_t>(body.size());
        req.body = std::make_shared<platform::http::PrefixedReader>(std::move(body), nullptr);
        // Stop fires the exchange's cancellation; the in-flight count is left as it was found
        // whichever way the exchange ends.
        CoordinatorLoop::Exchange exchange(*loop);
        req.cancel = exchange.gone();
        struct InFlight {
            std::atomic<size_t>& n;
            explicit InFlight(std::atomic<size_t>& count) : n(count) { n.fetch_add(1, std::memory_order_relaxed); }
            ~InFlight() { n.fetch_sub(1, std::memory_order_relaxed); }
        } inFlightMark(inFlight);

        auto resp = co_await loop->client().Do(std::move(req));
        if (!resp) {
            failed.fetch_add(1, std::memory_order_relaxed);
            co_return;
        }
        sent.fetch_add(1, std::memory_order_relaxed);
        co_await DrainAnswer(*resp->body);
    }

    asio::awaitable<void> EvictionTask() {
        for (;;) {
            evictTimer->expires_after(opts.eviction_period);
            auto [ec] = co_await evictTimer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || loop->stopping()) co_return;
            const Clock::time_point now = Now();
            EvictStale(now);
            MaybeLogDropped(now);
        }
    }
};

httpBlockLogger::httpBlockLogger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
httpBlockLogger::~httpBlockLogger() = default;

void httpBlockLogger::LogBlock(std::string_view clientIP, const Rule& rule, const platform::http::Request* request) {
    try {
        if (impl_->stopped.load(std::memory_order_relaxed)) return;
        if (!impl_->shouldLogBlock(clientIP, impl_->Now())) return;
        BlockRecord record = newBlockRecord(clientIP, ReportedRule(rule), request);
        const size_t bytes = sizeof(Report) + AccountedSize(record);
        impl_->Enqueue(Report{std::move(record), bytes});
    } catch (...) {
        // Reporting never changes the request's answer, not even when memory runs out.
    }
}

void httpBlockLogger::ReportPressure(const PressureEvent& event) {
    try {
        if (impl_->stopped.load(std::memory_order_relaxed)) return;
        const size_t bytes = sizeof(Report) + AccountedSize(event);
        impl_->Enqueue(Report{event, bytes});
    } catch (...) {
    }
}

void httpBlockLogger::Stop() { impl_->Stop(); }

httpBlockLogger::Stats httpBlockLogger::stats() const {
    Stats s;
    {
        std::lock_guard lock(impl_->qmu);
        s.queued = impl_->queue.size();
        s.queued_bytes = impl_->queuedBytes;
    }
    {
        std::lock_guard lock(impl_->mu);
        s.tracked_addresses = impl_->lastLog.size();
    }
    s.in_flight = impl_->inFlight.load(std::memory_order_relaxed);
    s.sent = impl_->sent.load(std::memory_order_relaxed);
    s.failed = impl_->failed.load(std::memory_order_relaxed);
    s.dropped = impl_->dropped.load(std::memory_order_relaxed);
    return s;
}

size_t httpBlockLogger::evictStale() { return impl_->EvictStale(impl_->Now()); }

std::shared_ptr<httpBlockLogger> NewHTTPBlockLogger(std::string_view baseURL, std::string_view token,
                                                    std::chrono::milliseconds rateInterval, platform::LoggerPtr logger,
                                                    BlockLoggerOptions options) {
    std::string base(TrimSpace(baseURL));
    while (base.ends_with('/')) base.pop_back();
    if (base.empty()) return nullptr;

    auto impl = std::make_unique<httpBlockLogger::Impl>();
    impl->blocksURL = Endpoint(base, "/v1/waf/blocks/ingest");
    impl->pressureURL = Endpoint(base, "/v1/waf/pressure/events/ingest");
    const std::string_view tok = TrimSpace(token);
    if (!tok.empty()) impl->authorization = "Bearer " + std::string(tok);
    impl->interval = rateInterval;
    impl->logger = std::move(logger);
    BlockLoggerOptions defaults;
    if (options.request_timeout <= 0ms) options.request_timeout = defaults.request_timeout;
    if (options.workers == 0) options.workers = 1;
    if (options.queue_capacity == 0) options.queue_capacity = 1;
    if (options.queue_bytes == 0) options.queue_bytes = defaults.queue_bytes;
    if (options.eviction_period <= 0ms) options.eviction_period = defaults.eviction_period;
    if (options.max_tracked_addresses == 0) options.max_tracked_addresses = MaxTrackedClients();
    if (!options.now) options.now = [] { return Clock::now(); };
    impl->opts = std::move(options);
    impl->Start();
    return std::make_shared<httpBlockLogger>(std::move(impl));
}

}  // namespace brivel::waf
