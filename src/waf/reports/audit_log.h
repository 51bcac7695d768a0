#pragma once
// Audit records: one AuditEvent per notable WAF decision, handed to the optional audit sink
// of the middleware. The builders below fill the record each decision point writes; the sink
// decides what to do with it (the service wires none).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "waf/detectors/abuse_pressure.h"
#include "waf/detectors/auth_path_detector.h"
#include "waf/engine/rule.h"

namespace brivel::waf {

// The decision an audit record stands for ("pressure_block", "waf_log", ...).
using AuditAction = std::string;

// A sink that serialises the record uses the JSON key after each field; "omitted" keys are
// left out when the value is empty, zero or false.
struct AuditEvent {
    std::optional<std::chrono::system_clock::time_point> Timestamp;  // timestamp; unset: the zero time
    AuditAction Action;                                              // action
    std::string Host;       // host: the request's Host value
    std::string VHost;      // vhost, omitted: the matched host configuration's Host
    std::string ClientIP;   // client_ip
    std::string Method;     // method, omitted
    std::string Path;       // path, omitted: the request path as received
    std::string UserAgent;  // user_agent, omitted
    std::string RuleID;     // rule_id, omitted
    std::string RuleName;   // rule_name, omitted
    std::string Reason;     // reason, omitted
    int Status = 0;         // status, omitted: the HTTP status the decision implies
    std::string Country;    // country, omitted
    bool HostBan = false;   // host_ban, omitted

    friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

class AuditLogger {
public:
    virtual ~AuditLogger() = default;
    virtual void Record(AuditEvent event) = 0;
};

// The fields every record carries: Host, ClientIP, Method, Path, User-Agent and the country
// that the request's own headers attribute it to, with the action, status and reason.
AuditEvent newAuditEvent(const platform::http::Request& r, std::string_view clientIP, std::string_view action,
                         int status, std::string reason);

// Client inside the global allowlist: the whole WAF skipped.
AuditEvent auditIPAllowlistBypass(const platform::http::Request& r, std::string_view clientIP);

// Pressure verdicts; the reason is "score=<score> <pressure reason>".
AuditEvent auditPressureThrottle(const platform::http::Request& r, std::string_view clientIP,
                                 const pressureResult& result);
AuditEvent auditPressureChallenge(const platform::http::Request& r, std::string_view clientIP,
                                  const pressureResult& result);
// A pressure challenge the client cannot solve in a browser: refused with 429 instead.
AuditEvent auditPressureChallengeIneligible(const platform::http::Request& r, std::string_view clientIP);
AuditEvent auditPressureBlock(const platform::http::Request& r, std::string_view clientIP,
                              const pressureResult& result);

// Per-host refusals; vhost is the matched configuration's Host.
// country: the resolved, upper-cased country, which replaces the header-attributed one.
AuditEvent auditVHostCountryBlock(const platform::http::Request& r, std::string_view clientIP, std::string_view vhost,
                                  std::string_view country);
AuditEvent auditVHostIPAllowlistBlock(const platform::http::Request& r, std::string_view clientIP,
                                      std::string_view vhost);
AuditEvent auditVHostRateLimit(const platform::http::Request& r, std::string_view clientIP, std::string_view vhost,
                               std::string_view reasonLabel);
AuditEvent auditVHostMethodBlock(const platform::http::Request& r, std::string_view clientIP, std::string_view vhost);
AuditEvent auditVHostContentTypeBlock(const platform::http::Request& r, std::string_view clientIP,
                                      std::string_view vhost);
AuditEvent auditVHostAnomalyThrottle(const platform::http::Request& r, std::string_view clientIP,
                                     std::string_view vhost, double score);

// Rule verdicts; vhost is empty when no host configuration applies.
AuditEvent auditVHostRuleSuppressed(const platform::http::Request& r, std::string_view clientIP,
                                    std::string_view vhost, const Rule& rule);
AuditEvent auditRuleLog(const platform::http::Request& r, std::string_view clientIP, std::string_view vhost,
                        const Rule& rule);
AuditEvent auditRuleBlock(const platform::http::Request& r, std::string_view clientIP, std::string_view vhost,
                          const Rule& rule, bool hostBan);
AuditEvent auditRuleChallenge(const platform::http::Request& r, std::string_view clientIP, std::string_view vhost,
                              const Rule& rule, bool eligible);

// Failed-login detections (status 401 answers); rule is the identity of the detection's path.
AuditEvent auditAuthPathThreshold(const platform::http::Request& r, std::string_view clientIP,
                                  const authPathRule& rule);
AuditEvent auditAuthBruteForceBan(const platform::http::Request& r, std::string_view clientIP,
                                  const authPathRule& rule, bool hostBan);

}  // namespace brivel::waf
