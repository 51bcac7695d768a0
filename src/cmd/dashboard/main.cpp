// brivel-dashboard: the operators' console service. Wiring only; every piece lives in its
// own package.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dashboard/handler.h"
#include "metrics/metrics_native.h"
#include "observability/observability.h"
#include "platform/http/chain.h"
#include "platform/http/http.h"
#include "server/metrics_guard.h"
#include "server/middleware.h"
#include "server/server.h"
#include "utils/list.h"
#include "waf/reports/block_logger.h"
#include "waf/middleware.h"
#include "waf/reports/remote_sync.h"
#include "waf/settings.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "dashboard";
constexpr const char* kDefaultListen = "127.0.0.1:8090";

// Turns the first SIGINT or SIGTERM into a stop request on the root context; later ones are
// swallowed so that a second signal cannot cut the drain short. Released when destroyed.
class SignalWatcher {
public:
    explicit SignalWatcher(std::stop_source root) : root_(std::move(root)) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);  // used only to end the watcher
        thread_ = std::thread([this] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set_, &sig) != 0) continue;
                if (sig == SIGUSR1 && stopping_) return;
                if (sig == SIGINT || sig == SIGTERM) root_.request_stop();
            }
        });
    }
    ~SignalWatcher() {
        stopping_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

    // Must run before any other thread starts so that every thread inherits the mask.
    static void BlockSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }

private:
    std::stop_source root_;
    sigset_t set_{};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // Every request allocates and frees a few coroutine frames of some tens of KiB. With the
    // allocator's default of giving the top of the heap back to the system at 128 KiB, busy
    // loops kept returning and re-faulting those pages (page faults and TLB flushes across
    // cores); keep up to 64 MiB of freed memory for reuse instead. Setting the trim threshold
    // also freezes the size above which blocks are mapped on their own (128 KiB by default);
    // raise that so inspected request bodies (up to 1 MiB) come from the heap too.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    SignalWatcher::BlockSignals();
    using brivel::server::Logger;
    auto logger = Logger::NewLogger(kService);

    std::vector<std::string> args(argv + 1, argv + argc);
    auto cfg = brivel::config::Load(kService, kDefaultListen, args);
    if (!cfg) logger->Fatal("config_error", {{"error", cfg.error()}});
    if (auto ok = brivel::config::Validate(*cfg, kService); !ok) logger->Fatal("config_error", {{"error", ok.error()}});
    if (auto ok = brivel::server::ValidateCoordinatorURL(cfg->CoordinatorURL, cfg->AllowInsecureHTTP); !ok) {
        logger->Fatal("config_error", {{"error", ok.error()}});
    }

    // The firewall's own variables, read with the rest of the configuration.
    brivel::waf::ConfigureFromVariables(brivel::config::ProcessEnvironment());

    std::stop_source root;
    auto signals = std::make_unique<SignalWatcher>(root);

    auto obsConfig = brivel::observability::DefaultConfig(kService);
    obsConfig.PostgresDSN = cfg->DBURL;
    auto obs = brivel::observability::New(obsConfig, logger);
    if (!obs) logger->Fatal("observability_error", {{"error", obs.error()}});
    auto observability = std::move(*obs);

    auto metrics = brivel::metrics::NewWithRegistry(kService, observability->Registry());
    auto dash = brivel::dashboard::Handler::NewHandler(logger, cfg->CoordinatorURL);
    if (!dash) logger->Fatal("asset_error", {{"error", dash.error()}});

    auto allowedMetricsIPs = brivel::utils::ParseList(cfg->MetricsAllowedIPs);
    auto metricsHandler = brivel::server::ProtectMetricsWithIPAllowlist(metrics->Handler(), cfg->APIToken,
                                                                        cfg->MetricsPublic, allowedMetricsIPs);

    // Blocks and pressure verdicts are reported to the coordinator, at most once per client
    // address every 5 seconds for blocks.
    auto blockLogger = brivel::waf::NewHTTPBlockLogger(cfg->CoordinatorURL, cfg->APIToken, 5s, logger);
    brivel::waf::MiddlewareOptions wafOptions;
    wafOptions.BypassCoordinatorInternalAPI = true;

    // The request path, outermost layer first.
    using platform::http::Handler;
    platform::http::Handler handler = platform::http::Chain(
        {
#ifndef BRIVEL_WITHOUT_WAF
            [&](Handler next) { return brivel::waf::MiddlewareWithOptions(std::move(next), logger, blockLogger, wafOptions); },
#endif
            [&](Handler next) { return brivel::server::WrapHandlerWithRecovery(logger, std::move(next)); },
            [&](Handler next) { return brivel::server::WrapHandlerWithSecurityHeaders(std::move(next)); },
            [&](Handler next) { return brivel::server::WrapHandlerWithLogging(logger, std::move(next)); },
            [&](Handler next) { return metrics->WrapHandler(std::move(next)); },
        },
        (*dash)->Mux(metricsHandler));

    auto ruleSync = brivel::waf::StartCoordinatorRuleSync(root.get_token(), logger, cfg->CoordinatorURL, cfg->APIToken, 30s);
    logger->Info("waf_enabled", {{"status", "active"},
                                 {"surface", "dashboard_loopback"},
                                 {"logging", "coordinator_ingest"},
                                 {"rule_sync", "coordinator_poll"},
                                 {"sync_interval", "30s"}});

    platform::Status served;
    if (!cfg->TLSCert.empty() && !cfg->TLSKey.empty()) {
        served = brivel::server::RunTLS(root.get_token(), kService, cfg->ListenAddr, handler, logger, cfg->TLSCert,
                                        cfg->TLSKey, "");
    } else if (cfg->AllowInsecureHTTP) {
        served = brivel::server::Run(root.get_token(), kService, cfg->ListenAddr, handler, logger);
    } else {
        logger->Fatal("tls_required", {{"error", "tls is required"}});
    }
    if (!served) logger->Fatal("server_error", {{"error", served.error()}});

    // The synchronisation task ends with the root context; its thread is joined here, and the
    // reports still queued are dropped with the block logger's.
    ruleSync.reset();
    if (blockLogger) blockLogger->Stop();

    // Exit hooks, last registered first.
    if (auto ok = observability->Shutdown(); !ok) {
        logger->Error("observability_shutdown_error", {{"error", ok.error()}});
    }
    signals.reset();
    return 0;
}
