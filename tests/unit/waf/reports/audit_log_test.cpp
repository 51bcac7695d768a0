/*
 * Checks the audit records built for the WAF's decisions by comparing whole AuditEvent values. Req
 * supplies one request, Base gives the fields expected for it, and With changes a copy of Base
 * where a case differs. The main test sets each builder's result beside its expectation in a table
 * and compares the pairs in a loop, so the pressure, rule and login inputs must be filled in
 * before the table is initialised. The second test feeds a request that has no headers at all.
 */
#include "waf/reports/audit_log.h"

#include <gtest/gtest.h>

#include <functional>

namespace brivel::waf {
namespace {

// Some values are deliberately unlike the expected record: the country is padded and lower-case
// where the record must say DE, and remote_addr differs from the address the tests pass in, so
// ClientIP can only match if it comes from the argument.
platform::http::Request Req() {
    platform::http::Request r;
    r.method = "POST";
    r.path = "/V1/Auth/Login";
    r.host = "mesh.example.com";
    r.remote_addr = "203.0.113.7:4000";
    r.header.Add("User-Agent", "curl/8.5");
    r.header.Add("X-Brivel-Country", " de ");
    r.header.Add("Content-Type", "text/xml; charset=latin1");
    return r;
}

// The fields every record carries, for the request above.
AuditEvent Base(const char* action, int status, const char* reason) {
    // The virtual host, rule fields, HostBan and Timestamp are left at their defaults here; a case
    // that expects one of them sets it through With.
    AuditEvent e;
    e.Action = action;
    e.Host = "mesh.example.com";
    e.ClientIP = "198.51.100.4";
    e.Method = "POST";
    e.Path = "/V1/Auth/Login";
    e.UserAgent = "curl/8.5";
    e.Reason = reason;
    e.Status = status;
    e.Country = "DE";
    return e;
}

// The event is taken by value, so the change edits a private copy and a temporary from Base can be
// adjusted inside the table initialiser.
AuditEvent With(AuditEvent e, const std::function<void(AuditEvent&)>& change) {
    change(e);
    return e;
}

TEST(AuditRecords, EachDecisionPoint) {
    const platform::http::Request r = Req();
    const std::string_view ip = "198.51.100.4";
    pressureResult pressure;
    pressure.Action = pressureBlock;
    // Score and Reason are joined in the expected text: 7 and the burst text become "score=7 ip
    // burst 121/10s, ...".
    pressure.Score = 7;
    pressure.Reason = "ip burst 121/10s, same ip/path 121/10s";
    Rule rule;
    rule.ID = "brivel.sqli.union";
    rule.Name = "SQLi-Union";
    rule.Category = "sqli";
    // The lookup uses the lower-case path while the request has mixed case; the records for this
    // rule must still show the path as the request spelled it.
    const authPathRule login = authPathRuleFor("/v1/auth/login");

    struct Case {
        AuditEvent got;
        AuditEvent want;
    };
    // The status does not follow from the action alone: pressure_challenge is 403 from one builder
    // and 429 from the ineligible one. Numbers in reasons are formatted too, so an anomaly score
    // of 2.0 / 3 must read score=0.67.
    const Case cases[] = {
        {auditIPAllowlistBypass(r, ip), Base("ip_allowlist_bypass", 200, "")},
        {auditPressureThrottle(r, ip, pressure),
         Base("pressure_throttle", 429, "score=7 ip burst 121/10s, same ip/path 121/10s")},
        {auditPressureChallenge(r, ip, pressure),
         Base("pressure_challenge", 403, "score=7 ip burst 121/10s, same ip/path 121/10s")},
        {auditPressureChallengeIneligible(r, ip), Base("pressure_challenge", 429, "ineligible_after_challenge")},
        {auditPressureBlock(r, ip, pressure),
         With(Base("pressure_block", 403, "score=7 ip burst 121/10s, same ip/path 121/10s"),
              [](AuditEvent& e) { e.HostBan = true; })},
        {auditVHostCountryBlock(r, ip, "admin.example.com", "RU"),
         With(Base("vhost_country_block", 403, "country=RU"), [](AuditEvent& e) {
             e.VHost = "admin.example.com";
             // The country argument replaces the DE from the request header, and the reason
             // repeats it.
             e.Country = "RU";
         })},
        {auditVHostIPAllowlistBlock(r, ip, "admin.example.com"),
         With(Base("vhost_ip_allowlist_block", 403, "ip_not_in_allowlist"), [](AuditEvent& e) {
             e.VHost = "admin.example.com";
             e.RuleID = "brivel.auth.mgmt_vhost_allowlist";
             e.RuleName = "MgmtVHostAllowlist";
             // This record leaves the country empty even though the request carries a country
             // header.
             e.Country = "";
         })},
        {auditVHostRateLimit(r, ip, "admin.example.com", "rate"),
         With(Base("vhost_rate_limit", 429, "rate"), [](AuditEvent& e) { e.VHost = "admin.example.com"; })},
        {auditVHostMethodBlock(r, ip, "admin.example.com"),
         With(Base("vhost_method_block", 405, "method=POST"), [](AuditEvent& e) { e.VHost = "admin.example.com"; })},
        {auditVHostContentTypeBlock(r, ip, "admin.example.com"),
         With(Base("vhost_content_type_block", 415, "content_type=text/xml; charset=latin1"),
              [](AuditEvent& e) { e.VHost = "admin.example.com"; })},
        {auditVHostAnomalyThrottle(r, ip, "admin.example.com", 2.0 / 3),
         With(Base("vhost_anomaly_throttle", 429, "score=0.67"), [](AuditEvent& e) { e.VHost = "admin.example.com"; })},
        {auditVHostRuleSuppressed(r, ip, "admin.example.com", rule),
         With(Base("vhost_rule_suppressed", 200, "category=sqli"), [](AuditEvent& e) {
             e.VHost = "admin.example.com";
             e.RuleID = "brivel.sqli.union";
             e.RuleName = "SQLi-Union";
         })},
        {auditRuleLog(r, ip, "", rule), With(Base("waf_log", 200, "category=sqli"), [](AuditEvent& e) {
             // The virtual host argument is empty in this case, so only the rule fields differ
             // from Base.
             e.RuleID = "brivel.sqli.union";
             e.RuleName = "SQLi-Union";
         })},
        {auditRuleBlock(r, ip, "admin.example.com", rule, true),
         With(Base("waf_block", 403, "category=sqli"), [](AuditEvent& e) {
             e.VHost = "admin.example.com";
             e.RuleID = "brivel.sqli.union";
             e.RuleName = "SQLi-Union";
             // The builder's last argument, true here, is what must show up as HostBan.
             e.HostBan = true;
         })},
        {auditRuleChallenge(r, ip, "", rule, true), With(Base("waf_challenge", 403, "category=sqli"), [](AuditEvent& e) {
             e.RuleID = "brivel.sqli.union";
             e.RuleName = "SQLi-Union";
         })},
        {auditRuleChallenge(r, ip, "", rule, false),
         With(Base("waf_challenge", 403, "category=sqli (ineligible)"), [](AuditEvent& e) {
             // With false as the last argument the status stays 403 and only the reason changes,
             // gaining " (ineligible)".
             e.RuleID = "brivel.sqli.union";
             e.RuleName = "SQLi-Union";
         })},
        {auditAuthPathThreshold(r, ip, login), With(Base("waf_log", 401, "auth_path_401_threshold"), [](AuditEvent& e) {
             e.RuleID = "brivel.auth.brute_force";
             e.RuleName = "WAF-Log-Brute-Force";
         })},
        {auditAuthBruteForceBan(r, ip, login, false),
         With(Base("waf_block", 403, "auth_brute_force_ban_escalation"), [](AuditEvent& e) {
             // The last argument is false, so HostBan keeps its default although the action is a
             // block.
             e.RuleID = "brivel.auth.brute_force";
             e.RuleName = "WAF-Log-Brute-Force";
         })},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.want.Action << " " << c.want.Reason;
        EXPECT_FALSE(c.got.Timestamp.has_value()) << "left at the zero time for the sink";
    }
}

TEST(AuditRecords, RequestWithoutOptionalHeaders) {
    platform::http::Request r;
    r.method = "GET";
    r.path = "/";
    // Missing headers must give empty strings, and the client address still comes from the
    // argument because remote_addr is unset.
    const AuditEvent e = auditIPAllowlistBypass(r, "10.0.0.1");
    EXPECT_EQ(e.Host, "");
    EXPECT_EQ(e.UserAgent, "");
    EXPECT_EQ(e.Country, "");
    EXPECT_EQ(e.ClientIP, "10.0.0.1");
}

}  // namespace
}  // namespace brivel::waf
