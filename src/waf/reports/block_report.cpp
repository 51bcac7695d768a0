/*
 * Builds a block report in three steps: newBlockRecord gathers the address, the rule and what the
 * request tells, newBlockIngestRequest turns that record into the fields to send, and
 * marshalBlockIngestRequest writes them as JSON. Pressure events go straight to their own writer.
 * Nothing is kept between calls; the one source besides the arguments is the GeoIP resolver.
 */
#include "waf/reports/block_report.h"


#include "platform/json/encode.h"
#include "platform/strconv.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "waf/engine/classify.h"
#include "waf/engine/geoip.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;

// Both rule tests below compare this form, so " Scanner " and "scanner" count as the same
// category.
std::string CategoryKey(const Rule& rule) { return ToLower(TrimSpace(rule.Category)); }

// A blank header gives nullopt rather than an empty text, so that the caller goes on to its next
// source.
std::optional<std::string> HeaderText(const platform::http::Request& r, std::string_view name) {
    const std::string value = r.header.Get(name);
    const std::string_view v = TrimSpace(value);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

}  // namespace

blockReputation extractReputationMetadata(const platform::http::Request& r, std::string_view clientIP) {
    blockReputation rep;
    if (auto asn = HeaderText(r, "X-Brivel-ASN")) {
        // Text that is not a number, or a number below 1, leaves ASN unset, so the resolver may
        // still fill it in.
        if (auto n = platform::strconv::Atoi(*asn); n && *n >= 1) rep.ASN = *n;
    }
    rep.ISP = HeaderText(r, "X-Brivel-ISP");
    if (auto c = HeaderText(r, "X-Brivel-Country")) {
        rep.Country = ToUpper(*c);
    } else if (auto cf = HeaderText(r, "CF-IPCountry")) {
        rep.Country = ToUpper(*cf);
    }
    // The lookup is made only when a field is missing, and each field is checked again below so
    // that a header's value is not replaced.
    if (!rep.ASN || !rep.ISP || !rep.Country) {
        const auto resolver = GetResolver();
        if (resolver) {
            ReputationMetadata found = resolver->Lookup(clientIP);
            if (!rep.ASN && found.ASN) rep.ASN = static_cast<int64_t>(*found.ASN);
            if (!rep.ISP && found.ISP) rep.ISP = std::move(found.ISP);
            if (!rep.Country && found.Country) rep.Country = std::move(found.Country);
        }
    }
    return rep;
}

BlockRecord newBlockRecord(std::string_view clientIP, const Rule& rule, const platform::http::Request* r) {
    BlockRecord rec;
    rec.ClientIP = std::string(clientIP);
    rec.Rule = rule;
    if (r != nullptr) {
        rec.RequestURI = r->path;
        rec.RequestMethod = r->method;
        rec.UserAgent = r->header.Get("User-Agent");
        blockReputation rep = extractReputationMetadata(*r, clientIP);
        rec.ASN = rep.ASN;
        rec.ISP = std::move(rep.ISP);
        rec.Country = std::move(rep.Country);
    }
    return rec;
}

blockIngestRequest newBlockIngestRequest(const BlockRecord& record) {
    blockIngestRequest body;
    body.RuleID = record.Rule.ID;
    body.ClientIP = record.ClientIP;
    // Absent values become 0 or empty text here, which makes the writer leave these members out.
    body.ASN = record.ASN.value_or(0);
    body.ISP = record.ISP.value_or("");
    body.Country = record.Country.value_or("");
    body.RequestURI = record.RequestURI;
    body.RequestMethod = record.RequestMethod;
    body.UserAgent = record.UserAgent;
    body.MatchedPattern = record.Rule.Name;
    body.EscalateToFirewall = ShouldEscalateRuleToFirewall(record.Rule);
    // Filled in even when the block does not escalate: a rule of category "sqli" with an ordinary
    // ID sends "waf_block" without escalate_to_firewall.
    body.FirewallBanReason = defaultFirewallBanReason(record.Rule);
    return body;
}

std::string marshalBlockIngestRequest(const blockIngestRequest& body) {
    std::string out;
    out.reserve(256 + body.RequestURI.size() + body.UserAgent.size());
    platform::json::ObjectWriter o(out);
    o.TextOmitEmpty("rule_id", body.RuleID);
    // Text writes the member even when it is empty: a block without a request still carries
    // request_uri and request_method as empty texts.
    o.Text("client_ip", body.ClientIP);
    o.IntOmitZero("asn", body.ASN);
    o.TextOmitEmpty("isp", body.ISP);
    o.TextOmitEmpty("country", body.Country);
    o.Text("request_uri", body.RequestURI);
    o.Text("request_method", body.RequestMethod);
    o.TextOmitEmpty("user_agent", body.UserAgent);
    o.Text("matched_pattern", body.MatchedPattern);
    o.TrueOmitFalse("escalate_to_firewall", body.EscalateToFirewall);
    o.IntOmitZero("firewall_ban_seconds", body.FirewallBanSeconds);
    o.TextOmitEmpty("firewall_ban_reason", body.FirewallBanReason);
    o.Close();
    return out;
}

std::string marshalPressureEvent(const PressureEvent& event) {
    std::string out;
    out.reserve(256 + event.Path.size() + event.UserAgent.size() + event.Reason.size());
    platform::json::ObjectWriter o(out);
    o.Text("timestamp", platform::FormatRFC3339Nano(event.Timestamp));
    o.Text("action", event.Action);
    o.Int("status", event.Status);
    o.Text("client_ip", event.ClientIP);
    o.Text("subnet", event.Subnet);
    o.Text("path", event.Path);
    o.Text("method", event.Method);
    o.TextOmitEmpty("user_agent", event.UserAgent);
    o.Int("score", event.Score);
    o.Text("reason", event.Reason);
    // No signals give null, not an empty object; otherwise the inner object is finished in its own
    // text before it goes in whole, as in {"burst":3}.
    if (event.Signals.empty()) {
        o.Raw("signals", "null");
    } else {
        std::string signals;
        platform::json::ObjectWriter s(signals);
        for (const auto& [name, count] : event.Signals) s.Int(name, count);  // held in ascending name order
        s.Close();
        o.Raw("signals", signals);
    }
    o.Close();
    return out;
}

bool ShouldEscalateRuleToFirewall(const Rule& rule) {
    // The ID alone is enough here, whatever the category. defaultFirewallBanReason does not look
    // at the ID, so such a rule in another category escalates with "waf_block".
    if (EqualFold(TrimSpace(rule.ID), "brivel-auth-abuse-pressure")) return true;
    const std::string category = CategoryKey(rule);
    return category == "abuse" || category == "scanner";
}

std::string defaultFirewallBanReason(const Rule& rule) {
    const std::string category = CategoryKey(rule);
    if (category == "abuse") return "waf_abuse_pressure";
    if (category == "scanner") return "waf_scanner";
    return "waf_block";
}

}  // namespace brivel::waf
