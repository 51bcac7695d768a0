#pragma once
// The WAF's own metric set: one process-wide record of metric objects that the request
// inspection and the WAF middleware update. It is deliberately not registered in the service's
// registry, so its values live in memory only (neither exposed on /metrics nor stored).
#include <memory>

#include "observability/types.h"
#include "observability/vector.h"

namespace brivel::waf {

struct MetricSet {
    std::shared_ptr<observability::Counter> RequestsInspectedTotal;
    std::shared_ptr<observability::CounterVec> RequestsBlockedTotal;  // attack_type, rule_id
    std::shared_ptr<observability::Counter> RequestsAllowedTotal;
    std::shared_ptr<observability::Counter> SQLInjectionAttempts;
    std::shared_ptr<observability::Counter> XSSAttempts;
    std::shared_ptr<observability::Counter> PathTraversalAttempts;
    std::shared_ptr<observability::Counter> CommandInjectionAttempts;
    std::shared_ptr<observability::Counter> RulesEvaluatedTotal;
    std::shared_ptr<observability::CounterVec> RulesTriggeredTotal;  // rule_id, severity
    std::shared_ptr<observability::Counter> RequestBodyInspectedTotal;
    std::shared_ptr<observability::Counter> RequestHeadersInspectedTotal;
    std::shared_ptr<observability::Counter> BodyTruncatedTotal;
    std::shared_ptr<observability::CounterVec> PerVHostRateLimitedRequests;  // vhost, reason
    std::shared_ptr<observability::GaugeVec> VHostAnomalyScore;              // vhost
    std::shared_ptr<observability::CounterVec> VHostAnomalyThrottled;        // vhost
    std::shared_ptr<observability::CounterVec> RateLimitedRequests;          // limit_type, client_ip_range
    std::shared_ptr<observability::Counter> RateLimitViolationsTotal;
    std::shared_ptr<observability::Histogram> InspectionLatencySeconds;
    std::shared_ptr<observability::Counter> DDoSIndicators;
    std::shared_ptr<observability::Counter> ClientStateEvictionsTotal;
};

// The process-wide set, created before main runs (and on first use, whichever comes first).
MetricSet& Metrics();

}  // namespace brivel::waf
