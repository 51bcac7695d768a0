/*
 * Builds the audit record for each outcome of the WAF. newAuditEvent copies what the request
 * itself tells, small helpers add the virtual host or the rule, and the public builders fix the
 * action, status and reason of their outcome. The functions keep no state and only return the
 * record; delivering it is up to the caller. The status is the builder's own constant, not one
 * read back from a response.
 */
#include "waf/reports/audit_log.h"

#include <charconv>

#include "platform/gofmt.h"
#include "waf/engine/catalogue.h"
#include "waf/engine/request_context.h"

namespace brivel::waf {
namespace {

using platform::http::Request;

// A score of 85 with reason "burst" gives "score=85 burst"; an empty reason leaves the trailing
// space.
std::string PressureReason(const pressureResult& result) {
    // A 64-bit integer takes at most 20 characters with its sign, so 24 suffice. to_chars writes
    // no terminator, hence the append up to res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, result.Score);
    std::string reason = "score=";
    reason.append(buf, res.ptr);
    reason += ' ';
    reason += result.Reason;
    return reason;
}

// An empty value leaves the bare prefix, such as "method=".
std::string Prefixed(std::string_view prefix, std::string_view value) {
    std::string out(prefix);
    out += value;
    return out;
}

// Host keeps the host of the request, while VHost holds the name the caller passes; the two are
// stored side by side.
AuditEvent VHostEvent(const Request& r, std::string_view clientIP, std::string_view vhost, std::string_view action,
                      int status, std::string reason) {
    AuditEvent event = newAuditEvent(r, clientIP, action, status, std::move(reason));
    event.VHost = std::string(vhost);
    return event;
}

AuditEvent RuleEvent(const Request& r, std::string_view clientIP, std::string_view vhost, const Rule& rule,
                     std::string_view action, int status, std::string reason) {
    AuditEvent event = VHostEvent(r, clientIP, vhost, action, status, std::move(reason));
    event.RuleID = rule.ID;
    event.RuleName = rule.Name;
    return event;
}

// Counterpart of RuleEvent for authPathRule, a separate type. It takes no virtual host, so VHost
// stays at its default.
AuditEvent AuthEvent(const Request& r, std::string_view clientIP, const authPathRule& rule, std::string_view action,
                     int status, std::string reason) {
    AuditEvent event = newAuditEvent(r, clientIP, action, status, std::move(reason));
    event.RuleID = std::string(rule.ID);
    event.RuleName = std::string(rule.Name);
    return event;
}

}  // namespace

// Base of every record here. VHost, RuleID, RuleName and HostBan keep their defaults unless a
// builder sets them afterwards.
AuditEvent newAuditEvent(const Request& r, std::string_view clientIP, std::string_view action, int status,
                         std::string reason) {
    AuditEvent event;
    event.Action = std::string(action);
    event.Host = r.host;
    event.ClientIP = std::string(clientIP);
    event.Method = r.method;
    // The path as the request holds it, whereas PressureEvent keeps the normalised one, so the two
    // may differ for the same request.
    event.Path = r.path;
    event.UserAgent = r.header.Get("User-Agent");
    event.Reason = std::move(reason);
    event.Status = status;
    event.Country = extractCountry(r);
    return event;
}

// The request goes on to the inner handler, so 200 marks it as let through and does not tell what
// was finally answered.
AuditEvent auditIPAllowlistBypass(const Request& r, std::string_view clientIP) {
    return newAuditEvent(r, clientIP, "ip_allowlist_bypass", 200, {});
}

AuditEvent auditPressureThrottle(const Request& r, std::string_view clientIP, const pressureResult& result) {
    return newAuditEvent(r, clientIP, "pressure_throttle", 429, PressureReason(result));
}

// Recorded as 403, while PressureEvent gives 401 for a challenge; the two records cannot be paired
// by status.
AuditEvent auditPressureChallenge(const Request& r, std::string_view clientIP, const pressureResult& result) {
    return newAuditEvent(r, clientIP, "pressure_challenge", 403, PressureReason(result));
}

// Shares its action with auditPressureChallenge. Only the status 429 and the fixed reason set it
// apart, and it carries no score.
AuditEvent auditPressureChallengeIneligible(const Request& r, std::string_view clientIP) {
    return newAuditEvent(r, clientIP, "pressure_challenge", 429, "ineligible_after_challenge");
}

// HostBan is set unconditionally here; auditRuleBlock leaves that to its caller.
AuditEvent auditPressureBlock(const Request& r, std::string_view clientIP, const pressureResult& result) {
    AuditEvent event = newAuditEvent(r, clientIP, "pressure_block", 403, PressureReason(result));
    event.HostBan = true;
    return event;
}

AuditEvent auditVHostCountryBlock(const Request& r, std::string_view clientIP, std::string_view vhost,
                                  std::string_view country) {
    AuditEvent event = VHostEvent(r, clientIP, vhost, "vhost_country_block", 403, Prefixed("country=", country));
    // Replaces the value from extractCountry with the country passed in, so that Country and the
    // reason agree.
    event.Country = std::string(country);
    return event;
}

// No rule is passed in: the ID and name come from the catalogue entry that mgmtVHostAllowlistRule
// returns.
AuditEvent auditVHostIPAllowlistBlock(const Request& r, std::string_view clientIP, std::string_view vhost) {
    AuditEvent event = RuleEvent(r, clientIP, vhost, mgmtVHostAllowlistRule(), "vhost_ip_allowlist_block", 403,
                                 "ip_not_in_allowlist");
    // Drops the country that newAuditEvent filled in, so records of this kind carry none.
    event.Country.clear();
    return event;
}

// The label becomes the whole reason, without a key in front as in the neighbouring builders.
AuditEvent auditVHostRateLimit(const Request& r, std::string_view clientIP, std::string_view vhost,
                               std::string_view reasonLabel) {
    return VHostEvent(r, clientIP, vhost, "vhost_rate_limit", 429, std::string(reasonLabel));
}

AuditEvent auditVHostMethodBlock(const Request& r, std::string_view clientIP, std::string_view vhost) {
    return VHostEvent(r, clientIP, vhost, "vhost_method_block", 405, Prefixed("method=", r.method));
}

AuditEvent auditVHostContentTypeBlock(const Request& r, std::string_view clientIP, std::string_view vhost) {
    return VHostEvent(r, clientIP, vhost, "vhost_content_type_block", 415,
                      Prefixed("content_type=", r.header.Get("Content-Type")));
}

// The score is a fraction here, written with two decimals: 2.5 gives "score=2.50".
AuditEvent auditVHostAnomalyThrottle(const Request& r, std::string_view clientIP, std::string_view vhost,
                                     double score) {
    return VHostEvent(r, clientIP, vhost, "vhost_anomaly_throttle", 429,
                      Prefixed("score=", platform::FormatFixed(score, 2)));
}

// Has the same shape as auditRuleLog, status 200 included; the action alone tells a suppressed
// match from a logged one.
AuditEvent auditVHostRuleSuppressed(const Request& r, std::string_view clientIP, std::string_view vhost,
                                    const Rule& rule) {
    return RuleEvent(r, clientIP, vhost, rule, "vhost_rule_suppressed", 200, Prefixed("category=", rule.Category));
}

AuditEvent auditRuleLog(const Request& r, std::string_view clientIP, std::string_view vhost, const Rule& rule) {
    return RuleEvent(r, clientIP, vhost, rule, "waf_log", 200, Prefixed("category=", rule.Category));
}

// hostBan is only recorded; no ban is applied here.
AuditEvent auditRuleBlock(const Request& r, std::string_view clientIP, std::string_view vhost, const Rule& rule,
                          bool hostBan) {
    AuditEvent event = RuleEvent(r, clientIP, vhost, rule, "waf_block", 403, Prefixed("category=", rule.Category));
    event.HostBan = hostBan;
    return event;
}

// The status is 403 either way, so the suffix is the only trace of eligibility: category "sqli"
// gives "category=sqli (ineligible)".
AuditEvent auditRuleChallenge(const Request& r, std::string_view clientIP, std::string_view vhost, const Rule& rule,
                              bool eligible) {
    std::string reason = Prefixed("category=", rule.Category);
    if (!eligible) reason += " (ineligible)";
    return RuleEvent(r, clientIP, vhost, rule, "waf_challenge", 403, std::move(reason));
}

// Uses the action of auditRuleLog but status 401; the fixed reason identifies it.
AuditEvent auditAuthPathThreshold(const Request& r, std::string_view clientIP, const authPathRule& rule) {
    return AuthEvent(r, clientIP, rule, "waf_log", 401, "auth_path_401_threshold");
}

// Shares "waf_block" and 403 with auditRuleBlock, so readers have to tell them apart by the
// reason, which holds no category.
AuditEvent auditAuthBruteForceBan(const Request& r, std::string_view clientIP, const authPathRule& rule,
                                  bool hostBan) {
    AuditEvent event = AuthEvent(r, clientIP, rule, "waf_block", 403, "auth_brute_force_ban_escalation");
    event.HostBan = hostBan;
    return event;
}

}  // namespace brivel::waf
