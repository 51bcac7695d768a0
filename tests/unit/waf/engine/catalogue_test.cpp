#include "waf/engine/catalogue.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "waf/engine/catalogue_hosts.h"
#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

using testing::BaselineEngine;
using testing::Inspect;
using testing::TestRequest;

TEST(Catalogue, HoldsTheHundredAndOneRulesInOrder) {
    const std::vector<Rule> rules = initDefaultRules();
    ASSERT_EQ(rules.size(), 101u);
    EXPECT_EQ(rules.front().ID, "brivel.sqli.union_select");
    EXPECT_EQ(rules[68].ID, "brivel.protocol.webdav");
    EXPECT_EQ(rules.back().ID, "brivel.auth.mass_assignment.server_timestamps");

    std::set<std::string> ids;
    std::vector<size_t> logRows;
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule& r = rules[i];
        EXPECT_TRUE(ids.insert(r.ID).second) << r.ID;
        EXPECT_TRUE(r.ID.starts_with("brivel.")) << r.ID;
        EXPECT_EQ(r.Priority, 0) << r.ID;
        EXPECT_EQ(r.Definition, nullptr) << r.ID;
        EXPECT_FALSE(r.Description.empty()) << r.ID;
        EXPECT_GE(r.Severity, 1);
        EXPECT_LE(r.Severity, 10);
        if (r.Action == "log") logRows.push_back(i + 1);
        else EXPECT_EQ(r.Action, "") << r.ID;
        if (i + 1 == 96) EXPECT_EQ(r.Pattern, nullptr);
        else ASSERT_NE(r.Pattern, nullptr) << r.ID;
    }
    EXPECT_EQ(logRows, (std::vector<size_t>{72, 76, 96, 97, 98, 99, 100, 101}));
    EXPECT_EQ(rules[91].Fields, (std::vector<std::string>{"body", "query", "url", "headers"}));
    EXPECT_EQ(rules[58].Fields, (std::vector<std::string>{"headers", "body"}));
}

TEST(Catalogue, HostNamePatternsAreBuiltFromTheHostTable) {
    const std::vector<Rule> rules = initDefaultRules();
    const std::string internal = rules[13].Pattern->pattern();
    EXPECT_NE(internal.find(catalogue_hosts::kCloudMetadataHostPrefix), std::string::npos);
    for (std::string_view domain : catalogue_hosts::kWildcardDNSDomains)
        EXPECT_NE(internal.find(domain), std::string::npos) << domain;
    EXPECT_TRUE(internal.ends_with(R"re(|localtest\.me)\b))re")) << internal;
    EXPECT_EQ(rules[73].Pattern->pattern(),
              R"re((?i)(?:https?://|[^\w.-])(?:[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|169\.254|localhost|nip\.io))re");
    const std::string oast = rules[86].Pattern->pattern();
    for (std::string_view domain : catalogue_hosts::kOASTCallbackDomains)
        EXPECT_NE(oast.find(domain), std::string::npos) << domain;

    EXPECT_TRUE(re2::RE2::PartialMatch("http://metadata.google.internal/computeMetadata", *rules[13].Pattern));
    EXPECT_TRUE(re2::RE2::PartialMatch("http://10.0.0.1.nip.io/", *rules[13].Pattern));
    EXPECT_TRUE(re2::RE2::PartialMatch("x.abc123.oastify.com", *rules[86].Pattern));
    EXPECT_FALSE(re2::RE2::PartialMatch("oastify.community", *rules[86].Pattern));
}

TEST(Catalogue, SyntheticRules) {
    const Rule& bola = bolaSyntheticRule();
    const Rule row96 = initDefaultRules()[95];
    EXPECT_EQ(bola.ID, row96.ID);
    EXPECT_EQ(bola.Name, "BOLA-CrossTenant");
    EXPECT_EQ(bola.Category, "auth");
    EXPECT_EQ(bola.Severity, 8);
    EXPECT_EQ(bola.Action, "log");
    EXPECT_EQ(bola.Fields, row96.Fields);
    EXPECT_EQ(bola.Pattern, nullptr);

    const Rule& mgmt = mgmtVHostAllowlistRule();
    EXPECT_EQ(mgmt.ID, "brivel.auth.mgmt_vhost_allowlist");
    EXPECT_EQ(mgmt.Name, "MgmtVHostAllowlist");
    EXPECT_EQ(mgmt.Severity, 7);
    EXPECT_EQ(mgmt.Action, "block");
    EXPECT_EQ(mgmt.Fields, std::vector<std::string>{"headers"});
    EXPECT_EQ(mgmt.Pattern, nullptr);
    EXPECT_EQ(mgmt.Priority, 0);
}

struct CatalogueCase {
    const char* name;
    TestRequest request;
    const char* ruleID;  // empty: no match expected
    const char* action;
};

class CatalogueVerdicts : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(CatalogueVerdicts, MatchTheExpectedRule) {
    auto engine = BaselineEngine();
    const CatalogueCase& c = GetParam();
    const MatchResult result = Inspect(*engine, c.request);
    if (std::string_view(c.ruleID).empty()) {
        EXPECT_FALSE(result.Matched) << result.rule.ID;
        return;
    }
    ASSERT_TRUE(result.Matched);
    EXPECT_EQ(result.rule.ID, c.ruleID);
    EXPECT_EQ(result.rule.Action, c.action);
}

TestRequest Get(std::string target) { return TestRequest{.target = std::move(target)}; }
TestRequest Method(std::string method) { return TestRequest{.method = std::move(method), .target = "/x"}; }
TestRequest Post(std::string contentType, std::string body) {
    TestRequest t{.method = "POST", .target = "/api"};
    t.Header("Content-Type", std::move(contentType));
    t.body = std::move(body);
    return t;
}
TestRequest WithHeader(std::string name, std::string value) {
    TestRequest t = Get("/x");
    t.Header(std::move(name), std::move(value));
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CatalogueVerdicts,
    ::testing::Values(
        CatalogueCase{"wp_login_url", Get("/wp-login.php"), "brivel.scanner.paths", "block"},
        CatalogueCase{"wp_login_in_body_not_scanner", Post("application/json", R"({"page":"/wp-login.php"})"), "", ""},
        CatalogueCase{"propfind", Method("PROPFIND"), "brivel.protocol.webdav", "block"},
        CatalogueCase{"trace", Method("TRACE"), "brivel.protocol.method_abuse", "block"},
        CatalogueCase{"get_is_clean", Method("GET"), "", ""},
        CatalogueCase{"csrf_token_key_logged", Post("application/json", R"({"csrf_token":"abc"})"),
                      "brivel.auth.mass_assignment.csrf_token", "log"},
        CatalogueCase{"backticks", Post("text/plain", "run `id` now"), "brivel.rce.backtick_exec", "block"},
        CatalogueCase{"unlisted_header_ignored", WithHeader("X-Note", "' OR 1=1 --"), "", ""},
        CatalogueCase{"php_cgi_option", Get("/index.php?-d+allow_url_include%3d1"), "brivel.rce.php_cgi_arg_injection",
                      "block"},
        CatalogueCase{"php_cgi_soft_hyphen", Get("/index.php?%ADd+allow_url_include%3d1"),
                      "brivel.rce.php_cgi_arg_injection", "block"},
        CatalogueCase{"union_select_query", Get("/q?id=1%20UNION/**/SELECT%20pw"), "brivel.sqli.union_select", "block"},
        CatalogueCase{"double_encoded_script", Get("/q?x=%253Cscript%253Ealert(1)%253C/script%253E"),
                      "brivel.xss.script_tag", "block"},
        CatalogueCase{"json_unicode_script", Post("text/plain", R"(\u003cscript\u003ealert(1)\u003c/script\u003e)"),
                      "brivel.xss.script_tag", "block"},
        CatalogueCase{"scanner_user_agent", WithHeader("User-Agent", "sqlmap/1.7"), "brivel.scanner.user_agent",
                      "block"},
        CatalogueCase{"curl_is_a_bot", WithHeader("User-Agent", "curl/8.0"), "brivel.bot.user_agent", "block"},
        CatalogueCase{"ssrf_in_url_param", Get("/fetch?url=http://169.254.169.254/latest/meta-data"),
                      "brivel.ssrf.internal_services", "block"},
        CatalogueCase{"ssrf_in_other_param_ignored", Get("/fetch?q=127.0.0.1"), "", ""},
        CatalogueCase{"host_poisoning", WithHeader("X-Forwarded-Host", "203.0.113.9"),
                      "brivel.auth.host_poisoning", "block"},
        CatalogueCase{"h2c_upgrade", WithHeader("Upgrade", "h2c"), "brivel.smuggling.h2c_upgrade", "block"},
        CatalogueCase{"websocket_key_short", WithHeader("Sec-WebSocket-Key", "abc"),
                      "brivel.smuggling.websocket_upgrade", "block"},
        CatalogueCase{"graphql_introspection_logged", Post("application/json", R"({"query":"{__schema{types{name}}}"})"),
                      "brivel.graphql.probe", "log"},
        CatalogueCase{"null_byte_query", Get("/q?x=a%00b"), "brivel.protocol.null_byte", "block"},
        CatalogueCase{"log4shell_header", WithHeader("User-Agent", "${jndi:ldap://x/a}"), "brivel.rce.log4shell",
                      "block"}),
    [](const ::testing::TestParamInfo<CatalogueCase>& info) { return std::string(info.param.name); });

TEST(Catalogue, BolaRowNeverMatchesThroughTheList) {
    auto engine = BaselineEngine();
    TestRequest t = Get("/v1/projects/p1");
    t.Header("Authorization", "Bearer a.eyJ0ZW5hbnRfaWQiOiJ0MSJ9.c");
    const MatchResult result = Inspect(*engine, t);
    EXPECT_FALSE(result.Matched) << result.rule.ID;
}

}  // namespace
}  // namespace brivel::waf
