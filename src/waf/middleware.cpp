/*
 * Wraps a handler and decides for each request whether it passes, is challenged or is refused.
 * Serve runs the stages in order: source allowlist, challenge verification, passes by path shape,
 * pressure detector, per-host controls, rule engine; the first stage that settles the request ends
 * the run. The stages share an Exchange with the request's facts, its Host settings and a blocked
 * flag. AfterResponse reads that state and the response status on the way out to feed the
 * failed-login and anomaly detectors, so it must be destroyed before the Exchange.
 */
#include "waf/middleware.h"

#include <chrono>
#include <exception>

#include "firewall/security_event.h"
#include "platform/text.h"
#include "waf/detectors/abuse_pressure.h"
#include "waf/reports/audit_log.h"
#include "waf/detectors/auth_path_detector.h"
#include "waf/reports/block_logger.h"
#include "waf/challenge/challenge.h"
#include "waf/engine/classify.h"
#include "waf/engine/engine.h"
#include "waf/hosts/ip_allowlist.h"
#include "waf/engine/metrics.h"
#include "waf/engine/text.h"
#include "waf/detectors/tracked_clients.h"
#include "waf/hosts/vhost.h"
#include "waf/hosts/vhost_anomaly.h"
#include "waf/hosts/vhost_ratelimit.h"

namespace brivel::waf {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
namespace asio = boost::asio;

// The plain option bypasses for all requests; otherwise the callback decides per request, and an
// unset callback means no bypass.
bool shouldBypassCoordinatorInternalAPI(const Request& r, const MiddlewareOptions& opts) {
    if (opts.BypassCoordinatorInternalAPI) return true;
    return opts.CoordinatorInternalAPIBypass && opts.CoordinatorInternalAPIBypass(r);
}

bool shouldBypassPressureControl(std::string_view path, bool bypassInternal) {
    // A match skips the pressure detector only: Serve still applies the per-host controls and the
    // rule engine to these paths.
    if (path.starts_with("/v1/waf/") || path == "/v1/auth/session") return true;
    // The prefixes have no trailing slash, so the bare path, such as "/v1/settings", matches as
    // well as the paths below it.
    for (std::string_view prefix : {"/v1/monitoring", "/v1/database", "/v1/settings"}) {
        if (path.starts_with(prefix)) return true;
    }
    return bypassInternal && isCoordinatorInternalAPIPath(path);
}

// Labels a client by its subnet key instead of its address. Keys that ranges does not admit share
// the kOtherRange label, which keeps a flood of sources from creating a metric series for each
// one.
std::string subnetRateLabel(std::string_view clientIP, observability::LabelLimit& ranges) {
    std::string key = ipSubnetKey(clientIP);
    return ranges.Admit(key) ? key : std::string(kOtherRange);
}

namespace {

constexpr std::string_view kComponent = "waf";
constexpr auto kDefaultBanDuration = std::chrono::hours(24);
// Used for escalated login failures in place of the configured ban duration.
constexpr auto kAuthBruteForceBan = std::chrono::minutes(30);

constexpr std::string_view kPressureChallengeReason =
    "Request behavior looks automated or anomalous. Additional browser verification is required.";
constexpr std::string_view kRuleChallengeReason = "A WAF rule requires additional client verification before continuing.";

// The rule the pressure detector's blocks are reported under.
Rule PressureBlockRule(std::string reason) {
    // Pressure blocks match no engine rule, but the block logger expects one, so this builds a
    // rule that carries the detector's reason as its description.
    Rule rule;
    rule.Name = "Abuse-Pressure-Block";
    rule.Category = "abuse";
    rule.Description = std::move(reason);
    rule.Severity = 8;
    rule.Action = "block";
    return rule;
}

// Falls back to the name so that a rule without an ID still has a usable label. The view points
// into rule, which must outlive its use.
std::string_view ruleMetricID(const Rule& rule) { return rule.ID.empty() ? rule.Name : rule.ID; }

// Everything the handler shares across requests.
struct Shared {
    Handler next;
    platform::LoggerPtr logger;
    std::shared_ptr<BlockLogger> blockLogger;
    // Points into the object blockLogger owns and is valid only while that pointer is held.
    PressureReporter* pressureReporter = nullptr;  // the block logger, when it also reports pressure
    MiddlewareOptions opts;

    std::chrono::nanoseconds BanDuration() const {
        // A duration of zero or less counts as not configured and takes the default.
        return opts.FirewallBanDuration.count() > 0 ? opts.FirewallBanDuration
                                                   : std::chrono::nanoseconds(kDefaultBanDuration);
    }
};

// The per-request state from set-up on.
struct Exchange {
    // The references are not owned: the exchange lives in Serve's coroutine frame and must not be
    // kept beyond the request.
    const Shared& m;
    Request& r;
    ResponseWriter& w;
    // Computed once, so that all stages judge the same values. It reads r, which must stay
    // declared above it because members are initialized in declaration order.
    const RequestFacts facts = RequestFacts::Of(r);
    // Set by block and per-host refusals. Challenge answers leave it false, so they enter the
    // anomaly record only through their status.
    bool outcomeBlocked = false;
    // Stays null until Serve looks up the Host after the pressure stage, and null afterwards when
    // the Host has no settings; readers must test it.
    std::shared_ptr<const VHostConfig> vhostCfg{};

    void Security(std::string_view event, const platform::LogFields& fields) const {
        firewall::LogSecurityEvent(m.logger.get(), event, facts.clientIP, kComponent, fields);
    }
    // Callers build the event even when no audit logger is set; it is then dropped here.
    void Audit(AuditEvent event) const {
        if (m.opts.AuditLogger) m.opts.AuditLogger->Record(std::move(event));
    }
    // The view stays valid while vhostCfg holds the settings; without settings the name is empty.
    std::string_view VHostName() const { return vhostCfg ? std::string_view(vhostCfg->Host) : std::string_view(); }

    // A direct host ban, when a ban enforcer is set; its failure is only logged.
    void Ban(std::string_view reason) const {
        if (!m.opts.BanEnforcer) return;
        // The result is only reported, so a failed ban does not keep the caller from refusing the
        // request.
        auto banned = m.opts.BanEnforcer->AddBan(facts.clientIP, m.BanDuration(), reason);
        if (!banned && m.logger) {
            m.logger->Warn("waf_direct_ban_failed",
                           {{"client_ip", facts.clientIP}, {"reason", reason}, {"error", banned.error().message()}});
        }
    }

    // The middleware's own plain-text answer.
    asio::awaitable<void> Refuse(int status, std::string_view text, std::string_view retryAfter = {}) {
        // The header has to be in place before Error writes the response.
        if (!retryAfter.empty()) w.Header().Set("Retry-After", retryAfter);
        co_await platform::http::Error(w, text, status);
    }

    // A refusal by the per-host controls: its info record, its block count (reason, then the
    // "vhost_allowlist" category), its audit event and its answer.
    asio::awaitable<void> RefuseForHost(std::string_view event, const platform::LogFields& fields,
                                        std::string_view reason, AuditEvent audit, int status, std::string_view text) {
        if (m.logger) m.logger->Info(event, fields);
        Metrics().RequestsBlockedTotal->WithLabelValues({reason, "vhost_allowlist"}).Inc();
        Audit(std::move(audit));
        // Set before the answer is awaited, so the anomaly record counts the block even if writing
        // the answer throws.
        outcomeBlocked = true;
        co_await Refuse(status, text);
    }

    // The wrapped handler writes into the same w, which is how AfterResponse later sees the status
    // it chose.
    asio::awaitable<void> Pass() { co_await m.next(w, r); }
};

// The hooks that run once the middleware's work for a request ends, whatever the path: the
// failed-login detector, then the per-host anomaly record.
struct AfterResponse {
    Exchange& x;
    // Destructors are noexcept by default, so an exception leaving this one would terminate the
    // process. If AuthPathHook throws, AnomalyHook is skipped for that request.
    ~AfterResponse() {
        // A hook failure must not turn into the request's failure, nor pass unseen.
        try {
            AuthPathHook();
            AnomalyHook();
        } catch (const std::exception& e) {
            Report(e.what());
        } catch (...) {
            Report("unknown failure");
        }
    }

    void Report(std::string_view failure) const noexcept {
        try {
            if (x.m.logger) x.m.logger->Error("waf_response_hook_failed", {{"error", failure}, {"path", x.r.path}});
        } catch (...) {
            // Nothing is left to tell it with (out of memory).
        }
    }

    void AuthPathHook() const {
        // Works on the answer, not on the credentials: a 401 on one of the two login paths below
        // counts as a failed login, whichever stage or handler produced it.
        if (x.w.record().first_status != 401 || x.facts.trusted) return;
        const std::string& path = x.facts.path;
        if (path != "/v1/auth/login" && path != "/v1/auth/session") return;
        const std::string& ip = x.facts.clientIP;
        // Called before the audit logger is tested, so failures are counted whether or not one is
        // set.
        const auto detection = GetAuthPathDetector().RecordWithEscalation(ip, path, std::chrono::system_clock::now());
        if (!detection.fired || !x.m.opts.AuditLogger) return;
        const authPathRule rule = authPathRuleFor(path);
        x.Audit(auditAuthPathThreshold(x.r, ip, rule));
        if (!detection.escalate) return;
        bool banned = true;
        std::string failure;
        if (x.m.opts.BanEnforcer) {
            auto ok = x.m.opts.BanEnforcer->AddBan(ip, kAuthBruteForceBan, "waf_auth_brute_force");
            if (!ok) {
                banned = false;
                // The message is copied because the result goes out of scope before the log line
                // below uses it.
                failure = ok.error().message();
            }
        }
        x.Audit(auditAuthBruteForceBan(x.r, ip, rule, banned));
        if (!banned && x.m.logger) {
            firewall::LogSecurityEvent(x.m.logger.get(), "waf_auth_brute_force_ban_failed", ip, kComponent,
                                       {{"error", failure}, {"path", path}});
        }
    }

    void AnomalyHook() const {
        const auto& detector = x.m.opts.VHostAnomalyDetector;
        // Requests that end before the Host lookup, such as passes by shape or pressure refusals,
        // have no vhostCfg and leave no sample.
        if (!detector || !x.vhostCfg || !x.vhostCfg->AnomalyEnabled || x.facts.trusted) return;
        // A recorded status of 0 is taken as 200, so a handler that set no status does not count
        // as an error.
        const int status = x.w.record().first_status == 0 ? 200 : x.w.record().first_status;
        // A 403 from the per-host controls is both blocked and errored and adds 2 to the Host's
        // hits; a 404 from the application adds 1. The Host is named by r.host, the same key that
        // Check uses.
        detector->Record(x.r.host, x.facts.clientIP, x.outcomeBlocked, status >= 400);
    }
};

// Requests that pass on their path, method and headers alone (the cheap stages, before any
// counter is touched or rule evaluated). The suffix and git-transport passes are for what the
// service serves from its own tree: a call forwarded to the coordinator never passes on how its
// path ends, or anyone could skip every rule by appending ".js" to an identifier they control.
bool PassesOnShape(const Request& r, const RequestFacts& facts, const MiddlewareOptions& opts, bool bypassInternal) {
    const std::string& path = r.path;
    const bool forwarded = isCoordinatorAPIPath(facts.path);
    // A certificate authority fetches these paths to validate a domain and cannot solve a browser
    // challenge, so a refusal here would stop certificate issuance.
    if (path.starts_with("/.well-known/acme-challenge/")) return true;
    // Exact matches: a longer path such as "/health/x" goes on to the later stages.
    if (path == "/health" || path == "/ready" || path == "/live" || path == "/metrics") return true;
    // These coordinator calls pass only while the internal bypass applies; without it they are
    // checked like other requests.
    if (bypassInternal &&
        (isCoordinatorEnrollmentRequest(r) || isCoordinatorHeartbeatRequest(r) || path.starts_with("/v1/stream"))) {
        return true;
    }
    // Git clients run no browser page, so a challenge in answer to their transport requests would
    // break a clone or push.
    if (!forwarded && isGitSmartHTTPTransport(r, facts.path)) return true;
    if (opts.BypassDashboardAPI && path.starts_with("/api/")) return true;
    if (!forwarded && isStaticAsset(path)) return true;
    if (bypassInternal && (path.starts_with("/v1/quic") || isCoordinatorInternalAPIPath(facts.path))) return true;
    // Exact paths, apart from "/v1/install/", which covers everything below it.
    if (path == "/install.sh" || path == "/relay-setup.sh" || path == "/install/relay-setup.sh" ||
        path == "/v1/relay/enroll-exchange" || path.starts_with("/v1/install/") || path == "/v1/auth/device" ||
        path == "/v1/auth/device/poll") {
        return true;
    }
    return false;
}

std::string RetryAfterSeconds(std::chrono::nanoseconds retryAfter) {
    // The cast cuts off fractions and the added second makes up for it, so a client is not told to
    // return too early: 1.4 s gives "2", and exactly 30 s gives "31".
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retryAfter).count() + 1);
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Shared by the signal, challenge and block records so that they can be compared field by field.
platform::LogFields PressureFields(const pressureResult& pr, const Request& r) {
    return {{"score", pr.Score},
            {"reason", pr.Reason},
            {"path", r.path},
            {"method", r.method},
            {"signals", signalsLogValue(pr.Signals)}};
}

// Continue means that nothing has been written and the next stage may run. After Done the response
// has been sent and Serve must return without calling the wrapped handler.
enum class Verdict { Continue, Done };

// The client_ip_range label of the pressure refusals.
std::string RateLabel(std::string_view clientIP) {
    // One limit serves the throttle, challenge and block labels together. The static is
    // initialized once even under concurrent first calls, and leaving it allocated avoids its
    // destruction at exit while another thread still uses it.
    static observability::LabelLimit* ranges = new observability::LabelLimit(kMaxRateLimitedRanges);  // never freed
    return subnetRateLabel(clientIP, *ranges);
}

// The summary of the detectors' evictions, at most once a minute, when there were some.
void LogEvictions(const platform::LoggerPtr& logger) {
    // Runs with each pressure evaluation, not on a timer, so a summary that has fallen due waits
    // for the next evaluated request.
    evictionTally& tally = ClientStateEvictions();
    const uint64_t evicted = tally.TakeDue(std::chrono::steady_clock::now());
    if (evicted == 0 || !logger) return;
    logger->Warn("waf_client_state_evicted", {{"evicted", evicted},
                                              {"evicted_total", tally.total()},
                                              {"max_clients", MaxTrackedClients()}});
}

// Acts on the pressure detector's verdict. Done: the request has been answered.
asio::awaitable<Verdict> ApplyPressure(Exchange& x) {
    const Request& r = x.r;
    const pressureResult pr = GetPressureDetector().Evaluate(r, x.facts);
    LogEvictions(x.m.logger);
    MetricSet& metrics = Metrics();
    // Any positive score is counted and logged, even when the action turns out to be to allow the
    // request.
    if (pr.Score > 0) {
        metrics.DDoSIndicators->Inc();
        x.Security("waf_pressure_signal", PressureFields(pr, r));
    }
    // Reports throttles and challenges as well as blocks, and does so before a challenge clearance
    // is looked at.
    if (pr.Action != pressureAllow && x.m.pressureReporter) {
        x.m.pressureReporter->ReportPressure(
            newPressureEvent(pr, r, x.facts.clientIP, x.facts.userAgent, std::chrono::system_clock::now()));
    }
    if (pr.Action == pressureThrottle) {
        metrics.RateLimitedRequests->WithLabelValues({"abuse_pressure", RateLabel(x.facts.clientIP)}).Inc();
        metrics.RateLimitViolationsTotal->Inc();
        x.Audit(auditPressureThrottle(r, x.facts.clientIP, pr));
        co_await x.Refuse(429, "429 Too Many Requests - Request throttled by WAF pressure controls", "15");
        co_return Verdict::Done;
    }
    if (pr.Action == pressureChallenge) {
        challengeManager& challenges = GetChallengeManager();
        // An earlier solved challenge counts only below a score of 5: a cleared client at 4 goes
        // on to the next stage, while at 5 it is challenged again or refused.
        if (pr.Score < 5 && challenges.HasClearance(r, x.facts)) co_return Verdict::Continue;
        if (challengeEligibleRequest(r, x.facts)) {
            x.Security("waf_pressure_challenge", PressureFields(pr, r));
            x.Audit(auditPressureChallenge(r, x.facts.clientIP, pr));
            // The difficulty grows with the score: a score of 5 is served with difficulty 2.
            co_await challenges.ServeChallengeWithDifficulty(x.w, r, x.facts, kPressureChallengeReason,
                                                             static_cast<int>(pr.Score - 3));
            co_return Verdict::Done;
        }
        // A request that cannot complete the browser challenge gets a 429 with a wait, since the
        // challenge page would be of no use to it.
        metrics.RateLimitedRequests->WithLabelValues({"abuse_pressure_challenge", RateLabel(x.facts.clientIP)}).Inc();
        metrics.RateLimitViolationsTotal->Inc();
        x.Audit(auditPressureChallengeIneligible(r, x.facts.clientIP));
        co_await x.Refuse(429, "429 Too Many Requests - Suspicious traffic requires browser verification or backoff",
                          "15");
        co_return Verdict::Done;
    }
    if (pr.Action == pressureBlock) {
        metrics.RateLimitedRequests->WithLabelValues({"abuse_pressure_block", RateLabel(x.facts.clientIP)}).Inc();
        metrics.RateLimitViolationsTotal->Inc();
        metrics.RequestsBlockedTotal->WithLabelValues({"abuse_pressure", "brivel.abuse-pressure"}).Inc();
        x.outcomeBlocked = true;
        // The ban, the log records and the audit event all come before the answer, so they are
        // kept even if the client has gone and the write fails.
        x.Ban("waf_abuse_pressure");
        platform::LogFields fields = PressureFields(pr, r);
        fields.emplace_back("host_ban", true);
        x.Security("waf_pressure_block", fields);
        if (x.m.blockLogger) x.m.blockLogger->LogBlock(x.facts.clientIP, PressureBlockRule(pr.Reason), &r);
        x.Audit(auditPressureBlock(r, x.facts.clientIP, pr));
        co_await x.Refuse(403, "403 Forbidden - Request blocked by WAF pressure controls");
        co_return Verdict::Done;
    }
    co_return Verdict::Continue;
}

// The per-host controls of the matched host configuration, in order; each refusal answers.
asio::awaitable<Verdict> ApplyVHost(Exchange& x) {
    const Request& r = x.r;
    // The reference is good across the co_awaits below because x.vhostCfg shares ownership of the
    // settings, even if the store replaces them meanwhile.
    const VHostConfig& cfg = *x.vhostCfg;
    const MiddlewareOptions& opts = x.m.opts;
    MetricSet& metrics = Metrics();
    const auto& log = x.m.logger;
    const bool trusted = x.facts.trusted;

    // This check applies to trusted clients too, as do those for method and content type; the
    // source list, rate limit and anomaly throttle exempt them.
    if (opts.CountryResolver && !cfg.countryAllowed(x.facts.clientIP, opts.CountryResolver.get())) {
        // Resolved again because countryAllowed returns only yes or no and the audit event names
        // the country.
        const std::string country = ToUpper(opts.CountryResolver->Resolve(x.facts.clientIP));
        const platform::LogFields fields = {{"host", cfg.Host},
                                            {"client_ip", x.facts.clientIP},
                                            {"path", r.path},
                                            {"method", r.method}};
        co_await x.RefuseForHost("waf_vhost_country_blocked", fields,
                                 "vhost_country", auditVHostCountryBlock(r, x.facts.clientIP, cfg.Host, country), 403,
                                 "403 Forbidden - country not allowed");
        co_return Verdict::Done;
    }
    if (!cfg.IPAllowlist.empty() && !trusted && !cfg.ipAllowed(x.facts.clientIP)) {
        const platform::LogFields fields = {{"host", cfg.Host},
                                            {"client_ip", x.facts.clientIP},
                                            {"path", r.path},
                                            {"method", r.method},
                                            {"allowlist", platform::LogList(cfg.IPAllowlist.begin(), cfg.IPAllowlist.end())}};
        co_await x.RefuseForHost("waf_vhost_ip_allowlist_blocked", fields,
                                 "vhost_ip_allowlist", auditVHostIPAllowlistBlock(r, x.facts.clientIP, cfg.Host), 403,
                                 "403 Forbidden - source IP not in vhost allowlist");
        co_return Verdict::Done;
    }
    if (opts.PerVHostRateLimiter && !trusted) {
        // Takes r.host, not cfg.Host, because the limiter looks the settings up itself. Two Host
        // values that share one configuration therefore have separate buckets.
        const RateLimitDecision d = opts.PerVHostRateLimiter->Allow(r.host, x.facts.clientIP);
        if (d.hasLimit && !d.allowed) {
            const std::string_view reason = d.reasonLabel();
            if (log) {
                log->Info("waf_vhost_rate_limited", {{"host", cfg.Host},
                                                     {"client_ip", x.facts.clientIP},
                                                     {"path", r.path},
                                                     {"method", r.method},
                                                     {"retry_after", Seconds(d.retryAfter)}});
            }
            // Labelled with the configured Host, so the label values come from the settings and
            // not from what clients send.
            metrics.PerVHostRateLimitedRequests->WithLabelValues({cfg.Host, reason}).Inc();
            x.Audit(auditVHostRateLimit(r, x.facts.clientIP, cfg.Host, reason));
            x.outcomeBlocked = true;
            co_await x.Refuse(429, "429 Too Many Requests - per-vhost rate limit", RetryAfterSeconds(d.retryAfter));
            co_return Verdict::Done;
        }
    }
    // Comes after the rate limit, so requests with a refused method or content type have already
    // spent a token.
    if (!cfg.methodAllowed(r.method)) {
        const platform::LogFields fields = {{"host", cfg.Host},
                                            {"method", r.method},
                                            {"path", r.path},
                                            {"allowed", platform::LogList(cfg.AllowedMethods.begin(), cfg.AllowedMethods.end())}};
        co_await x.RefuseForHost("waf_vhost_method_blocked", fields,
                                 "vhost_method", auditVHostMethodBlock(r, x.facts.clientIP, cfg.Host), 405,
                                 "405 Method Not Allowed - vhost allowlist");
        co_return Verdict::Done;
    }
    if (!cfg.contentTypeAllowed(r)) {
        const platform::LogFields fields = {{"host", cfg.Host},
                                            {"ctype", r.header.Get("Content-Type")},
                                            {"path", r.path},
                                            {"allowed", platform::LogList(cfg.AllowedContentTypes.begin(), cfg.AllowedContentTypes.end())}};
        co_await x.RefuseForHost("waf_vhost_content_type_blocked", fields,
            "vhost_content_type", auditVHostContentTypeBlock(r, x.facts.clientIP, cfg.Host), 415,
            "415 Unsupported Media Type - vhost allowlist");
        co_return Verdict::Done;
    }
    if (opts.VHostAnomalyDetector && !trusted) {
        // Only requests that passed the other controls reach this, so one of those uses up the
        // 30-second throttle turn. The current request is not part of the score yet: its own
        // outcome is recorded when AfterResponse runs.
        const AnomalyVerdict v = opts.VHostAnomalyDetector->Check(r.host);
        // Check returns 0 for a Host whose detector is off or which has fewer than 20 samples, and
        // the gauge is set to that as well.
        metrics.VHostAnomalyScore->WithLabelValues({cfg.Host}).Set(v.score);
        if (v.throttle) {
            if (log) {
                log->Info("waf_vhost_anomaly_throttled", {{"host", cfg.Host},
                                                          {"client_ip", x.facts.clientIP},
                                                          {"path", r.path},
                                                          {"method", r.method},
                                                          {"score", v.score},
                                                          {"retry_after", Seconds(v.retryAfter)}});
            }
            metrics.VHostAnomalyThrottled->WithLabelValues({cfg.Host}).Inc();
            x.Audit(auditVHostAnomalyThrottle(r, x.facts.clientIP, cfg.Host, v.score));
            x.outcomeBlocked = true;
            co_await x.Refuse(429, "429 Too Many Requests - per-vhost anomaly detected", RetryAfterSeconds(v.retryAfter));
            co_return Verdict::Done;
        }
    }
    co_return Verdict::Continue;
}

// What a matched rule makes of the request.
asio::awaitable<void> ApplyRule(Exchange& x, const Rule& rule) {
    const Request& r = x.r;
    MetricSet& metrics = Metrics();
    const std::string severity = std::to_string(rule.Severity);

    // Tested before the rule's action is read, so a suppressed rule leads to no ban, block record
    // or challenge. The match is still logged, counted and audited.
    if (x.vhostCfg && x.vhostCfg->ruleSuppressed(rule.ID)) {
        x.Security("waf_vhost_suppressed", {{"rule", rule.Name},
                                            {"rule_id", rule.ID},
                                            {"category", rule.Category},
                                            {"severity", rule.Severity},
                                            {"vhost", x.vhostCfg->Host},
                                            {"path", r.path},
                                            {"method", r.method}});
        // The suffix keeps suppressed matches in a series of their own: a rule with ID "r1" is
        // counted here as "r1:suppressed".
        metrics.RulesTriggeredTotal->WithLabelValues({std::string(ruleMetricID(rule)) + ":suppressed", severity}).Inc();
        x.Audit(auditVHostRuleSuppressed(r, x.facts.clientIP, x.VHostName(), rule));
        co_await x.Pass();
        co_return;
    }
    // Bot rules do not act on trusted clients or monitoring paths; the request passes without a
    // security record from this function.
    if (rule.Category == "bot" && (x.facts.trusted || isMonitoringPath(x.facts.path))) {
        co_await x.Pass();
        co_return;
    }
    // Both conditions are needed: other rules still act on loopback clients, and these rules still
    // act on other addresses.
    if (isLoopbackIP(x.facts.clientIP) && isLoopbackBypassRule(rule.ID)) {
        if (x.m.logger) {
            x.m.logger->Info("waf_host_pattern_loopback_bypass", {{"rule_id", rule.ID},
                                                                  {"rule_name", rule.Name},
                                                                  {"client_ip", x.facts.clientIP},
                                                                  {"path", r.path},
                                                                  {"host", r.host}});
        }
        co_await x.Pass();
        co_return;
    }
    // " Block " becomes "block", and a rule without an action blocks. Any text other than "block"
    // or "challenge" ends in the pass at the bottom.
    std::string action = ToLower(platform::text::TrimSpace(rule.Action));
    if (action.empty()) action = "block";
    // This is eligibility only, logged and audited even without a ban enforcer; the ban itself
    // also needs the enforcer.
    const bool hostBanEligible = action == "block" && ShouldEscalateRuleToFirewall(rule);
    if (hostBanEligible && x.m.opts.BanEnforcer) {
        // The action is "block" here, so the reason is "waf_block" unless the category picks a
        // more specific one.
        std::string reason = "waf_" + action;
        if (rule.Category == "scanner") reason = "waf_scanner";
        else if (rule.Category == "abuse") reason = "waf_abuse_pressure";
        x.Ban(reason);
    }
    // The event name follows the action, giving "waf_block", "waf_challenge" or "waf_log".
    x.Security("waf_" + action, {{"rule", rule.Name},
                                 {"category", rule.Category},
                                 {"severity", rule.Severity},
                                 {"action", action},
                                 {"path", r.path},
                                 {"method", r.method},
                                 {"host_ban", hostBanEligible}});
    if (action == "block" && x.m.blockLogger) x.m.blockLogger->LogBlock(x.facts.clientIP, rule, &r);
    if (action == "log") x.Audit(auditRuleLog(r, x.facts.clientIP, x.VHostName(), rule));

    if (action == "block") {
        metrics.RequestsBlockedTotal->WithLabelValues({rule.Category, ruleMetricID(rule)}).Inc();
        // These categories also have counters of their own; a block in another category shows only
        // in the labelled totals.
        if (rule.Category == "lfi") metrics.PathTraversalAttempts->Inc();
        else if (rule.Category == "rce") metrics.CommandInjectionAttempts->Inc();
        else if (rule.Category == "xss") metrics.XSSAttempts->Inc();
        else if (rule.Category == "sqli") metrics.SQLInjectionAttempts->Inc();
        metrics.RulesTriggeredTotal->WithLabelValues({ruleMetricID(rule), severity}).Inc();
        x.Audit(auditRuleBlock(r, x.facts.clientIP, x.VHostName(), rule, hostBanEligible));
        x.outcomeBlocked = true;
        co_await x.Refuse(403, "403 Forbidden - Request blocked by WAF");
        co_return;
    }
    if (action == "challenge") {
        challengeManager& challenges = GetChallengeManager();
        // Unlike the pressure stage, a rule challenge accepts a clearance whatever the pressure
        // score was.
        if (challenges.HasClearance(r, x.facts)) {
            co_await x.Pass();
            co_return;
        }
        const bool eligible = challengeEligibleRequest(r, x.facts);
        // Written before the answer; the eligible flag records whether the client got a challenge
        // or the 403 below.
        x.Audit(auditRuleChallenge(r, x.facts.clientIP, x.VHostName(), rule, eligible));
        if (eligible) {
            co_await challenges.ServeChallenge(x.w, r, x.facts, kRuleChallengeReason);
        } else {
            co_await x.Refuse(403, "403 Forbidden - Challenge required but this request cannot complete browser verification");
        }
        co_return;
    }
    // Rules that only log end here, after their security record and audit event, and the request
    // goes on to the wrapped handler.
    co_await x.Pass();
}

asio::awaitable<void> Inspect(Exchange& x) {
    Request& r = x.r;
    MetricSet& metrics = Metrics();
    // The measured time covers the whole awaited inspection, including any suspension. A steady
    // clock keeps wall-clock changes out of it.
    const auto start = std::chrono::steady_clock::now();
    const MatchResult match = co_await GetEngine().Inspect(r, x.facts);
    metrics.InspectionLatencySeconds->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    metrics.RequestsInspectedTotal->Inc();
    // A body of undeclared length has content_length -1 and is not counted here.
    if (r.content_length > 0) metrics.RequestBodyInspectedTotal->Inc();
    if (!r.header.empty()) metrics.RequestHeadersInspectedTotal->Inc();
    if (!match.Matched) {
        // Counts only requests that no rule matched; those that ApplyRule lets through are not
        // added.
        metrics.RequestsAllowedTotal->Inc();
        co_await x.Pass();
        co_return;
    }
    co_await ApplyRule(x, match.rule);
}

asio::awaitable<void> Serve(const Shared& m, ResponseWriter& w, Request& r) {
    Exchange x{m, r, w};
    // A listed source skips all later stages. Returning before the hooks object exists also keeps
    // its responses out of the failed-login and anomaly records. An empty list matches nobody.
    if (m.opts.IPAllowlist && m.opts.IPAllowlist->Size() > 0 && m.opts.IPAllowlist->Allow(x.facts.clientIP)) {
        if (m.opts.AuditLogger) m.opts.AuditLogger->Record(auditIPAllowlistBypass(r, x.facts.clientIP));
        co_await m.next(w, r);
        co_return;
    }

    // Declared after x, so it is destroyed first and can still read it. From here on it runs on
    // each way out, exceptions included, and since a destructor cannot co_await, the hooks have to
    // be plain calls.
    AfterResponse hooks{x};

    // When HandleVerify returns false, the request goes on through the stages like any other.
    if (isChallengeRequest(r) && co_await GetChallengeManager().HandleVerify(w, r, x.facts)) co_return;

    // Worked out once, so the shape passes and the pressure bypass act on the same answer.
    const bool bypassInternal = shouldBypassCoordinatorInternalAPI(r, m.opts);
    if (PassesOnShape(r, x.facts, m.opts, bypassInternal)) {
        co_await x.Pass();
        co_return;
    }

    // The order of the operands matters: for an exempt path ApplyPressure is not called, so the
    // detector does not evaluate that request.
    if (!shouldBypassPressureControl(x.facts.path, bypassInternal) && co_await ApplyPressure(x) == Verdict::Done) {
        co_return;
    }

    if (m.opts.VHostStore) {
        // Stored in the exchange because the rule stage, the audit events and the anomaly hook
        // need it after ApplyVHost has returned.
        x.vhostCfg = m.opts.VHostStore->Lookup(r.host);
        if (x.vhostCfg && co_await ApplyVHost(x) == Verdict::Done) co_return;
    }

    co_await Inspect(x);
}

}  // namespace

Handler MiddlewareWithOptions(Handler next, platform::LoggerPtr logger, std::shared_ptr<BlockLogger> blockLogger,
                              MiddlewareOptions opts) {
    // Filled here and then handed to the handler as a pointer to const, so concurrent requests
    // share it without changing its members.
    auto shared = std::make_shared<Shared>();
    shared->next = std::move(next);
    shared->logger = std::move(logger);
    // Must come before the move below, which leaves blockLogger empty. The cast gives null when
    // the logger does not implement PressureReporter, and ApplyPressure then skips the report.
    shared->pressureReporter = dynamic_cast<PressureReporter*>(blockLogger.get());
    shared->blockLogger = std::move(blockLogger);
    shared->opts = std::move(opts);
    // The handler lives as long as the server that calls it, so Serve may refer to the shared
    // state it holds without a frame of its own keeping a reference.
    return [shared = std::shared_ptr<const Shared>(std::move(shared))](ResponseWriter& w, Request& r) {
        return Serve(*shared, w, r);
    };
}

}  // namespace brivel::waf
