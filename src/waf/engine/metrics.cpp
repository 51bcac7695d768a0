/*
 * Builds the WAF's metric objects once and hands out a single shared set. Metrics() keeps the set
 * in a function-local static filled by Build(), and a namespace-level reference calls it during
 * static initialisation. Callers receive a mutable reference to that same set, so what one of them
 * counts is visible to the others.
 */
#include "waf/engine/metrics.h"

namespace brivel::waf {
namespace {

using namespace observability;

MetricSet Build() {
    // The initialisers are positional and must follow the member order of MetricSet. Many
    // neighbours share a type: swapping the SQL injection and XSS entries would still compile, and
    // each would count under the other's name. An entry dropped from the end also compiles and
    // leaves that member a null pointer.
    return MetricSet{
        NewCounter("brivel_waf_requests_inspected_total", "Total HTTP requests inspected by WAF"),
        NewCounterVec("brivel_waf_requests_blocked_total", "Requests blocked by WAF rules", {"attack_type", "rule_id"}),
        NewCounter("brivel_waf_requests_allowed_total", "Requests allowed through WAF"),
        NewCounter("brivel_waf_sql_injection_attempts", "SQL injection attack attempts detected"),
        NewCounter("brivel_waf_xss_attempts", "Cross-Site Scripting attempts detected"),
        NewCounter("brivel_waf_path_traversal_attempts", "Path traversal attack attempts detected"),
        NewCounter("brivel_waf_command_injection_attempts", "Command injection attempts detected"),
        NewCounter("brivel_waf_rules_evaluated_total", "Total WAF rules evaluated"),
        NewCounterVec("brivel_waf_rules_triggered_total", "WAF rules triggered", {"rule_id", "severity"}),
        NewCounter("brivel_waf_request_body_inspected_total", "Requests with body inspected"),
        NewCounter("brivel_waf_request_headers_inspected_total", "Requests with headers inspected"),
        NewCounter("brivel_waf_body_truncated_total", "Requests whose body exceeded BodyInspectionLimit (0.9.229.0 WAF-01)"),
        NewCounterVec("brivel_waf_per_vhost_rate_limited_total", "Per-vhost rate limit denials", {"vhost", "reason"}),
        NewGaugeVec("brivel_waf_vhost_anomaly_score", "Per-vhost anomaly score (gauge)", {"vhost"}),
        NewCounterVec("brivel_waf_vhost_anomaly_throttled_total", "Per-vhost anomaly throttle events", {"vhost"}),
        NewCounterVec("brivel_waf_rate_limited_requests", "Requests rate-limited", {"limit_type", "client_ip_range"}),
        NewCounter("brivel_waf_rate_limit_violations_total", "Total rate limit violations"),
        NewHistogram("brivel_waf_inspection_latency_seconds", "Total WAF inspection latency per request",
                     {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1}),
        NewCounter("brivel_waf_ddos_indicators", "DDoS pattern indicators detected"),
        NewCounter("brivel_waf_client_state_evictions_total",
                   "Keys the WAF detectors dropped to stay within their bound of tracked clients"),
    };
}

// Forces creation during static initialisation, so the set exists before start-up code runs.
[[maybe_unused]] const MetricSet& kCreatedAtStart = Metrics();

}  // namespace

MetricSet& Metrics() {
    // A local static is initialised once even when threads race to the first call. It also serves
    // a static initialiser elsewhere that runs before kCreatedAtStart.
    static MetricSet set = Build();
    return set;
}

}  // namespace brivel::waf
