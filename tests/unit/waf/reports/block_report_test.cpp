// The report bodies byte for byte, the reputation data taken from a request, and the rule tests
// that ask for a firewall ban.
#include <gtest/gtest.h>

#include "waf/reports/block_report.h"
#include "waf/engine/classify.h"
#include "waf/engine/geoip.h"

namespace brivel::waf {
namespace {

// Entries are set in the order given, so a case can list its keys unsorted and check that the body
// orders them.
SignalMap Signals(std::initializer_list<std::pair<std::string, int64_t>> entries) {
    SignalMap m;
    for (const auto& [name, count] : entries) m.Set(name, count);
    return m;
}

using platform::http::Request;

Rule MakeRule(std::string id, std::string name, std::string category) {
    Rule r;
    r.ID = std::move(id);
    r.Name = std::move(name);
    r.Category = std::move(category);
    // Description and Severity have values that no expected body contains, so the byte comparison
    // fails if either one leaks into a report.
    r.Description = "not reported";
    r.Severity = 8;
    return r;
}

Request MakeRequest(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // The path has to be set first, because its parameter has already been moved from and r.path
    // is the usable copy. The query is added so that the tests can show the reported request_uri
    // is the path alone.
    r.request_uri = r.path + "?q=not-reported";
    r.raw_query = "q=not-reported";
    r.remote_addr = "203.0.113.5:40000";
    for (auto& [k, v] : headers) r.header.Add(k, v);
    return r;
}

TEST(BlockReportBody, ByteForByte) {
    const Rule sqli = MakeRule("brivel.sqli.union_select", "SQLi-UNION", "sqli");
    const Rule pressure = MakeRule("", "Abuse-Pressure-Block", "abuse");
    const std::string hostile = std::string("a\"b\\c</script>&\u2028\u2029\n\r\t\x01\x7f\xff") + "\xc3\xa9";
    struct Case {
        const char* name;
        std::string clientIP;
        Rule rule;
        std::optional<Request> request;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"rule with id, no reputation", "203.0.113.5", sqli,
         MakeRequest("GET", "/search", {{"User-Agent", "curl/8.0"}}),
         R"({"rule_id":"brivel.sqli.union_select","client_ip":"203.0.113.5","request_uri":"/search",)"
         R"("request_method":"GET","user_agent":"curl/8.0","matched_pattern":"SQLi-UNION","firewall_ban_reason":"waf_block"})"},
        {"pressure block: no rule_id, no user agent, escalates", "198.51.100.7", pressure, MakeRequest("POST", "/v1/auth/login", {}),
         R"({"client_ip":"198.51.100.7","request_uri":"/v1/auth/login","request_method":"POST",)"
         R"("matched_pattern":"Abuse-Pressure-Block","escalate_to_firewall":true,"firewall_ban_reason":"waf_abuse_pressure"})"},
        {"reputation headers", "203.0.113.5", MakeRule("r1", "Scan", " Scanner"),
         MakeRequest("GET", "/wp-admin",
                     {{"X-Brivel-ASN", " 64500 "}, {"X-Brivel-ISP", " Example Net "}, {"X-Brivel-Country", "de"}}),
         R"({"rule_id":"r1","client_ip":"203.0.113.5","asn":64500,"isp":"Example Net","country":"DE",)"
         R"("request_uri":"/wp-admin","request_method":"GET","matched_pattern":"Scan","escalate_to_firewall":true,)"
         R"("firewall_ban_reason":"waf_scanner"})"},
        {"no request", "2001:db8::1", sqli, std::nullopt,
         R"({"rule_id":"brivel.sqli.union_select","client_ip":"2001:db8::1","request_uri":"","request_method":"",)"
         R"("matched_pattern":"SQLi-UNION","firewall_ban_reason":"waf_block"})"},
        {"hostile texts are escaped", "203.0.113.5", MakeRule(hostile, hostile, "xss"),
         MakeRequest("GET", "/p" + hostile, {{"User-Agent", hostile}}),
         std::string(R"({"rule_id":)") + R"("a\"b\\c\u003c/script\u003e\u0026\u2028\u2029\n\r\t\u0001)" + "\x7f" +
             R"(\ufffd)" + "\xc3\xa9" + R"(","client_ip":"203.0.113.5","request_uri":"/pa\"b\\c\u003c/script\u003e\u0026\u2028\u2029\n\r\t\u0001)" +
             "\x7f" + R"(\ufffd)" + "\xc3\xa9" + R"(","request_method":"GET","user_agent":"a\"b\\c\u003c/script\u003e\u0026\u2028\u2029\n\r\t\u0001)" +
             "\x7f" + R"(\ufffd)" + "\xc3\xa9" + R"(","matched_pattern":"a\"b\\c\u003c/script\u003e\u0026\u2028\u2029\n\r\t\u0001)" +
             "\x7f" + R"(\ufffd)" + "\xc3\xa9" + R"(","firewall_ban_reason":"waf_block"})"},
    };
    for (const Case& c : cases) {
        // A case without a request passes a null pointer, not an empty request. The body must then
        // still hold request_uri and request_method as empty strings, while the user agent is left
        // out.
        const Request* req = c.request ? &*c.request : nullptr;
        const BlockRecord record = newBlockRecord(c.clientIP, c.rule, req);
        // The comparison covers the whole chain from record to ingest request to JSON, so field
        // order and omitted fields count as much as the values.
        EXPECT_EQ(marshalBlockIngestRequest(newBlockIngestRequest(record)), c.want) << c.name;
    }
}

TEST(PressureEventBody, ByteForByte) {
    // Seconds and nanoseconds are added before the cast to the clock's own duration. The
    // one-nanosecond case needs a system clock with that resolution, as in libstdc++; a coarser
    // one would cut it to a whole second.
    const auto at = [](int64_t secs, int64_t nanos) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
    };
    constexpr int64_t kMay1 = 1714566896;  // 2024-05-01T12:34:56Z
    struct Case {
        const char* name;
        PressureEvent event;
        std::string want;
    };
    // 123400000 ns must print as .1234, without trailing zeros. The signals are listed out of
    // order and must come out sorted by key, and a count of zero is still written.
    PressureEvent block{at(kMay1, 123400000), "block", 403, "203.0.113.5", "203.0.113.0/24", "/v1/auth/login", "POST",
                        "Mozilla/5.0", 7, "ip burst 161/10s",
                        Signals({{"ua_path_10s", 3}, {"ip_10s", 161}, {"ip_60s", 161}, {"auth_failure_300s", 0}})};
    // The user agent and the reason are both empty but treated differently: user_agent is omitted
    // and reason is written as "". Having no signals gives null, not an empty object.
    PressureEvent bare{at(kMay1, 0), "challenge", 401, "2001:db8::1", "2001:db8::/64", "/", "GET", "", 3, "", {}};
    PressureEvent empty = bare;
    empty.Action = "throttle";
    empty.Status = 429;
    // One nanosecond must print with all nine fraction digits, where the whole second in the
    // previous event prints none.
    empty.Timestamp = at(kMay1, 1);
    PressureEvent hostile = bare;
    hostile.Path = "/<x>&\"";
    hostile.UserAgent = "ua\n\u2028";
    hostile.Reason = "same ua/path 121/10s, \x80";
    // Signal names are escaped like any other text, and a negative count is written as it is.
    hostile.Signals = Signals({{"k\"<", -1}});
    const std::vector<Case> cases = {
        {"block with signals in key order", block,
         R"({"timestamp":"2024-05-01T12:34:56.1234Z","action":"block","status":403,"client_ip":"203.0.113.5",)"
         R"("subnet":"203.0.113.0/24","path":"/v1/auth/login","method":"POST","user_agent":"Mozilla/5.0","score":7,)"
         R"("reason":"ip burst 161/10s","signals":{"auth_failure_300s":0,"ip_10s":161,"ip_60s":161,"ua_path_10s":3}})"},
        {"no map, no user agent, whole second", bare,
         R"({"timestamp":"2024-05-01T12:34:56Z","action":"challenge","status":401,"client_ip":"2001:db8::1",)"
         R"("subnet":"2001:db8::/64","path":"/","method":"GET","score":3,"reason":"","signals":null})"},
        {"no map, one nanosecond", empty,
         R"({"timestamp":"2024-05-01T12:34:56.000000001Z","action":"throttle","status":429,"client_ip":"2001:db8::1",)"
         R"("subnet":"2001:db8::/64","path":"/","method":"GET","score":3,"reason":"","signals":null})"},
        {"hostile texts", hostile,
         R"({"timestamp":"2024-05-01T12:34:56Z","action":"challenge","status":401,"client_ip":"2001:db8::1",)"
         R"("subnet":"2001:db8::/64","path":"/\u003cx\u003e\u0026\"","method":"GET","user_agent":"ua\n\u2028","score":3,)"
         R"("reason":"same ua/path 121/10s, \ufffd","signals":{"k\"\u003c":-1}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(marshalPressureEvent(c.event), c.want) << c.name;
}

TEST(FirewallEscalation, ByRuleIDAndCategory) {
    struct Case {
        std::string id;
        std::string category;
        bool escalate;
        std::string reason;
    };
    // Either the rule id or the category can ask for escalation, and both are compared without
    // regard to case or surrounding blanks. The ban reason depends on the category alone: the
    // first row escalates through its id but keeps waf_block because its category is sqli. Whole
    // words must match, so "scanners" and the shortened id do not escalate.
    const std::vector<Case> cases = {
        {"BRIVEL-AUTH-ABUSE-PRESSURE ", "sqli", true, "waf_block"},
        {"brivel-auth-abuse-pressure", "abuse", true, "waf_abuse_pressure"},
        {"r", " Scanner", true, "waf_scanner"},
        {"r", "ABUSE\t", true, "waf_abuse_pressure"},
        {"", "abuse", true, "waf_abuse_pressure"},
        {"r", "bot", false, "waf_block"},
        {"r", "scanners", false, "waf_block"},
        {"brivel-auth-abuse", "", false, "waf_block"},
        {"", "", false, "waf_block"},
    };
    for (const Case& c : cases) {
        const Rule rule = MakeRule(c.id, "n", c.category);
        EXPECT_EQ(ShouldEscalateRuleToFirewall(rule), c.escalate) << c.id << "/" << c.category;
        EXPECT_EQ(defaultFirewallBanReason(rule), c.reason) << c.id << "/" << c.category;
    }
}

TEST(ReputationMetadata, FromHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<int64_t> asn;
        std::optional<std::string> isp;
        std::optional<std::string> country;
    };
    // An ASN must be a positive integer that fits in 64 bits. Zero, -5, 12ab and the twenty-digit
    // value all give none, while +7 is read as 7. A blank country header counts as missing and
    // lets CF-IPCountry supply the value; otherwise X-Brivel-Country wins.
    const std::vector<Case> cases = {
        {{{"X-Brivel-ASN", "0"}, {"X-Brivel-Country", "de"}}, std::nullopt, std::nullopt, "DE"},
        {{{"X-Brivel-ASN", " 64500 "}}, 64500, std::nullopt, std::nullopt},
        {{{"X-Brivel-ASN", "+7"}}, 7, std::nullopt, std::nullopt},
        {{{"X-Brivel-ASN", "-5"}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"X-Brivel-ASN", "12ab"}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"X-Brivel-ASN", "99999999999999999999"}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"X-Brivel-ISP", "   "}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"X-Brivel-ISP", " Example "}}, std::nullopt, "Example", std::nullopt},
        {{{"X-Brivel-Country", " "}, {"CF-IPCountry", " fr "}}, std::nullopt, std::nullopt, "FR"},
        {{{"X-Brivel-Country", "nl"}, {"CF-IPCountry", "fr"}}, std::nullopt, std::nullopt, "NL"},
        {{{"CF-IPCountry", "\xc3\xa5x"}}, std::nullopt, std::nullopt, "\xc3\x85X"},  // Unicode upper-casing
    };
    for (const Case& c : cases) {
        const Request r = MakeRequest("GET", "/", c.headers);
        // The absent values expected here depend on no resolver being installed, since a resolver
        // could fill them in. The next test removes its own for that reason.
        const blockReputation rep = extractReputationMetadata(r, getClientIP(r));
        // The message reads the first header, so each case in the table needs at least one.
        EXPECT_EQ(rep.ASN, c.asn) << c.headers.front().first << "=" << c.headers.front().second;
        EXPECT_EQ(rep.ISP, c.isp) << c.headers.front().first << "=" << c.headers.front().second;
        EXPECT_EQ(rep.Country, c.country) << c.headers.front().first << "=" << c.headers.front().second;
    }
}

class FixedASN final : public ASNDatabase {
public:
    // The answer is the same for any address, so the result does not depend on which client
    // address is looked up.
    std::optional<ASNRecord> Lookup(const platform::net::Addr&) const override { return ASNRecord{64501, "Resolver ISP"}; }
};
class FixedCountry final : public CountryDatabase {
public:
    // This country differs from the de in the test's header, so the result shows which source was
    // used.
    std::optional<CountryRecord> Lookup(const platform::net::Addr&) const override { return CountryRecord{"se", ""}; }
};

TEST(ReputationMetadata, ResolverFillsOnlyWhatIsMissing) {
    // The resolver is shared by the whole process, so it has to be installed before the extraction
    // that should use it.
    SetResolver(std::make_shared<const Resolver>(std::make_shared<FixedASN>(), std::make_shared<FixedCountry>()));
    const Request r = MakeRequest("GET", "/", {{"X-Brivel-ASN", "0"}, {"X-Brivel-Country", "de"}});
    const blockReputation rep = extractReputationMetadata(r, getClientIP(r));
    // It is removed before the checks, so tests that run later in this process do not get the
    // fixed answers.
    SetResolver(nullptr);
    EXPECT_EQ(rep.ASN, 64501);  // the header's 0 is no ASN; the resolver supplies one
    EXPECT_EQ(rep.ISP, "Resolver ISP");
    EXPECT_EQ(rep.Country, "DE");  // the header wins
}

}  // namespace
}  // namespace brivel::waf
