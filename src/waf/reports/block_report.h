#pragma once
// What a block report and a pressure event say, and their exact JSON bodies; plus the two rule
// tests that decide whether a block asks the coordinator for a firewall ban, and why.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "waf/detectors/pressure_event.h"
#include "waf/engine/rule.h"

namespace brivel::waf {

// Reputation data of a blocked client: from the ingress gateway's headers first, then from the
// GeoIP resolver when one is installed.
struct blockReputation {
    std::optional<int64_t> ASN;
    std::optional<std::string> ISP;
    std::optional<std::string> Country;
};

struct BlockRecord {
    std::string ClientIP;
    waf::Rule Rule;
    std::string RequestURI;  // the path, without query
    std::string RequestMethod;
    std::string UserAgent;
    std::optional<int64_t> ASN;
    std::optional<std::string> ISP;
    std::optional<std::string> Country;
};

// The block report as sent; empty texts, zero numbers and false are left out of the JSON
// (firewall_ban_seconds is never filled in by this service).
struct blockIngestRequest {
    std::string RuleID;
    std::string ClientIP;
    int64_t ASN = 0;
    std::string ISP;
    std::string Country;
    std::string RequestURI;
    std::string RequestMethod;
    std::string UserAgent;
    std::string MatchedPattern;
    bool EscalateToFirewall = false;
    int64_t FirewallBanSeconds = 0;
    std::string FirewallBanReason;
};

// X-Brivel-ASN (a decimal integer of at least 1), X-Brivel-ISP, X-Brivel-Country or else
// CF-IPCountry (upper-cased), each trimmed; what is still missing is taken from the GeoIP
// resolver's answer for the request's client address.
blockReputation extractReputationMetadata(const platform::http::Request& r, std::string_view clientIP);

// The record of one block; the request may be absent (then only the address and the rule).
BlockRecord newBlockRecord(std::string_view clientIP, const Rule& rule, const platform::http::Request* r);

blockIngestRequest newBlockIngestRequest(const BlockRecord& record);

// The JSON bodies, with the member order of the coordinator's API and no trailing line feed.
std::string marshalBlockIngestRequest(const blockIngestRequest& body);
std::string marshalPressureEvent(const PressureEvent& event);

// True for the login-abuse rule (by ID, trimmed, any case) and for the "abuse" and "scanner"
// categories (trimmed, any case).
bool ShouldEscalateRuleToFirewall(const Rule& rule);

// "waf_abuse_pressure", "waf_scanner" or "waf_block", by the rule's category.
std::string defaultFirewallBanReason(const Rule& rule);

}  // namespace brivel::waf
