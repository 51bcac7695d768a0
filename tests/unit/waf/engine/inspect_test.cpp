/*
 * Checks which pieces of a request a rule gets to see, and the verdict that follows. The helpers
 * build an offline request, pass its body through inspectedBody, make a requestContext from it,
 * and then either collect the texts a visitor hands out or try one hand-made rule on them. The
 * inspection tests run the baseline engine instead, so redaction, decoding and matching are
 * checked together.
 */
#include "waf/engine/inspect.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "waf/engine/rule_match.h"
#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

using testing::Inspect;
using testing::TestRequest;

// False from the callback lets the visit go on, which is how the full list is gathered in its
// order. Each view is copied, so the result does not depend on how long the visited text lives.
std::vector<std::string> HeaderTexts(const platform::http::Headers& h, HeaderGroup group) {
    std::vector<std::string> out;
    visitHeaderTexts(h, group, [&](std::string_view t) {
        out.emplace_back(t);
        return false;
    });
    return out;
}

// Accept and accept are one field: its values come out singly, then once more joined with a comma
// and a space, so a pattern can also match across both. The order is that of the group's list and
// not of insertion, as User-Agent was added third and comes first. X-Other is not listed and gives
// nothing.
TEST(HeaderTexts, RepeatedFieldGivesEachValueThenAllJoined) {
    platform::http::Headers h;
    h.Add("Accept", "text/html");
    h.Add("accept", "application/json");
    h.Add("User-Agent", "ua");
    h.Add("X-Other", "ignored");
    EXPECT_EQ(HeaderTexts(h, HeaderGroup::Default),
              (std::vector<std::string>{"User-Agent: ua", "Accept: text/html", "Accept: application/json",
                                        "Accept: text/html, application/json"}));
}

// The category picks the list, so Authorization is missing from the smuggling texts and alone in
// the auth ones. Names are written in the list's spelling, which is why the stored Te comes out as
// TE and patterns can rely on one form.
TEST(HeaderTexts, ListDependsOnTheCategoryAndSpellsNamesAsListed) {
    platform::http::Headers h;
    h.Add("Te", "trailers");
    h.Add("Http2-Settings", "AAMAAABkAARAAAAAAAIAAAAA");
    h.Add("Authorization", "Bearer x");
    h.Add("Sec-Websocket-Key", "");  // empty values are not tried on their own
    EXPECT_EQ(HeaderTexts(h, HeaderGroup::Smuggling),
              (std::vector<std::string>{"TE: trailers", "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA"}));
    EXPECT_EQ(HeaderTexts(h, HeaderGroup::Auth), std::vector<std::string>{"Authorization: Bearer x"});
    // Spaces around the category and its case do not matter, and a category without a list of its
    // own falls back to the default one.
    EXPECT_EQ(headerGroupFor(" SMUGGLING "), HeaderGroup::Smuggling);
    EXPECT_EQ(headerGroupFor("Auth"), HeaderGroup::Auth);
    EXPECT_EQ(headerGroupFor("sqli"), HeaderGroup::Default);

    // Both empty values are left out singly, but joined they give ", ", which is not empty and is
    // therefore tried.
    platform::http::Headers empties;
    empties.Add("Accept", "");
    empties.Add("Accept", "");
    EXPECT_EQ(HeaderTexts(empties, HeaderGroup::Default), std::vector<std::string>{"Accept: , "});
}

// The request stays in a named local because the context points at its headers; it has to live
// until the visit is over.
std::vector<std::string> SSRFTexts(const TestRequest& t) {
    const OfflineRequest req = t.Build();
    const requestContext ctx = buildRequestContext(req.request, RequestFacts::Of(req.request), inspectedBody(req.request, req.body));
    std::vector<std::string> out;
    visitSSRFVectors(ctx, queryParams(req.request), [&](std::string_view s) {
        out.emplace_back(s);
        return false;
    });
    return out;
}

// URL is selected despite its case and arrives decoded, both redirect_uri values count, and
// bad=%zz is dropped with its pair. In the body, webhook is found two objects down, while true and
// 7 are handed over as their JSON text. The unselected q and n give nothing.
TEST(SSRFVectors, SelectedParametersHeadersAndJSONMembers) {
    TestRequest t{.method = "POST", .target = "/p?q=a&URL=http%3A%2F%2Fx&redirect_uri=r1&redirect_uri=r2&bad=%zz"};
    t.Header("Referer", "https://ref").Header("X-Forwarded-Host", "fh").Header("Content-Type", "application/json");
    t.body = R"({"a":{"b":{"webhook":"w","n":5}},"Callback":true,"dst":7})";
    const std::vector<std::string> texts = SSRFTexts(t);
    const std::vector<std::string> want = {"http://x", "r1", "r2", "https://ref", "fh", "w", "true", "7"};
    // Compared as multisets: the order of the texts is free, but a missing, extra or doubled one
    // fails.
    EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()), std::multiset<std::string>(want.begin(), want.end()));
    for (const char* name : {" Redirect_URI ", "\tURL\r\n", "dst", "LIN\u212A" /* Kelvin sign folds to k */,
                             "\u00a0url\u00a0" /* no-break spaces are trimmed */}) {
        EXPECT_TRUE(isSSRFParamName(name)) << name;
    }
    for (const char* name : {"q", "", "redirect_urix", "u rl", "url\u00e9", "\u0131url"}) EXPECT_FALSE(isSSRFParamName(name)) << name;
}

// Wrappers alternate from the inside out, object first. Five levels give
// {"o":[{"o":[{"o":{"url":...}}]}]}, where the address is still found; the sixth, an array, puts
// it out of reach.
TEST(SSRFVectors, JSONMembersCountFiveLevelsArraysIncluded) {
    const auto nested = [](int levels) {
        std::string body = R"({"url":"http://127.0.0.1/"})";
        for (int i = 0; i < levels; ++i) body = (i % 2 == 0 ? R"({"o":)" + body + "}" : "[" + body + "]");
        return body;
    };
    auto engine = testing::BaselineEngine();
    for (int levels : {4, 5, 6}) {
        TestRequest t{.method = "POST", .target = "/hook", .body = nested(levels)};
        t.Header("Content-Type", "application/json");
        EXPECT_EQ(Inspect(*engine, t).rule.ID, levels <= 5 ? "brivel.ssrf.internal_services" : "") << levels;
    }
}

// Two pairs go: b for its bad escape and d;e=1 for its semicolon. The others survive, leaving the
// keys a and c, with the values of a in request order and the plus read as a space.
TEST(QueryParams, MalformedPairsAreDropped) {
    platform::http::Request r;
    r.raw_query = "a=1&b=%zz&c=x+y&a=2&d;e=1";
    const QueryParams p = queryParams(r);
    EXPECT_EQ(p.map().size(), 2u);
    EXPECT_EQ(*p.Find("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(p.Get("c"), "x y");
}

// The category is more than a label here: it selects the header list, and SSRF makes the rule
// ignore its fields.
Rule ScopedRule(std::string pattern, std::vector<std::string> fields, std::string category = "test") {
    Rule r;
    r.ID = "t";
    r.Category = std::move(category);
    r.Pattern = std::make_shared<const re2::RE2>(pattern);
    r.Fields = std::move(fields);
    return r;
}

// Tries the single rule directly, without an engine, so no other rule can affect the answer.
bool RuleMatches(const Rule& rule, const TestRequest& t) {
    const OfflineRequest req = t.Build();
    const requestContext ctx = buildRequestContext(req.request, RequestFacts::Of(req.request), inspectedBody(req.request, req.body));
    return ruleMatchesRequest(rule, ctx, queryParams(req.request));
}

// An empty field list does not mean everything: path and headers are tried, but the method has to
// be named. A list of only cookies and params finds nothing in the headers, so it does not fall
// back to that default. The anchored query cases show the whole string, the name and the value
// tried one by one.
TEST(RuleTexts, FieldsSelectWhatAPatternSees) {
    TestRequest t{.method = "PUT", .target = "/path/seg?name=val", .body = "bodytext"};
    t.Header("User-Agent", "agent");
    struct Case {
        std::string pattern;
        std::vector<std::string> fields;
        bool want;
    };
    const Case cases[] = {
        {"^/path/seg$", {"url"}, true},          {"seg", {"query"}, false},
        {"^name=val$", {"query"}, true},         {"^name$", {"query"}, true},
        {"^val$", {"query"}, true},              {"^PUT$", {"method"}, true},
        {"^PUT$", {}, false},                    {"^bodytext$", {"body"}, true},
        {"^bodytext$", {"url", "query"}, false}, {"^User-Agent: agent$", {"headers"}, true},
        {"^User-Agent: agent$", {}, true},       {"agent", {"cookies", "params"}, false},
        {"^/path/seg$", {}, true},               {"^$", {"body"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(RuleMatches(ScopedRule(c.pattern, c.fields), t), c.want) << c.pattern;

    // The path is tried even when empty; an absent body is not.
    EXPECT_TRUE(RuleMatches(ScopedRule("^$", {"url"}), TestRequest{.target = "http://example.com"}));
    EXPECT_FALSE(RuleMatches(ScopedRule("^$", {"body"}), TestRequest{}));
}

// The rule names url, yet /evil is not matched, while the goto parameter is. The category is
// recognised despite its spaces and capitals.
TEST(RuleTexts, SSRFCategoryIgnoresFields) {
    const Rule r = ScopedRule("evil", {"url"}, " SSRF ");
    EXPECT_FALSE(RuleMatches(r, TestRequest{.target = "/evil"}));
    EXPECT_TRUE(RuleMatches(r, TestRequest{.target = "/x?goto=evil"}));
}

// The same payload is missed under password and caught under user, so it is the key that decides.
TEST(Inspection, ARedactedSecretIsNotMatched) {
    auto engine = testing::BaselineEngine();
    TestRequest t{.method = "POST", .target = "/login", .body = R"({"user":"bob","password":"' OR 1=1 --"})"};
    t.Header("Content-Type", "application/json");
    EXPECT_FALSE(Inspect(*engine, t).Matched);
    t.body = R"({"user":"' OR 1=1 --"})";
    EXPECT_EQ(Inspect(*engine, t).rule.ID, "brivel.sqli.boolean_logic");
    // Two top-level values: inspected raw, nothing redacted.
    t.body = R"({"password":"' OR 1=1 --"} {})";
    EXPECT_EQ(Inspect(*engine, t).rule.ID, "brivel.sqli.boolean_logic");
}

// In "100% off" the percent sign is followed by a space, not by two hex digits. That one bad
// escape leaves the whole text undecoded, so %3Cscript stays as written; without the sign the same
// text decodes and matches.
TEST(Inspection, StrayPercentSignStopsPercentDecoding) {
    auto engine = testing::BaselineEngine();
    EXPECT_FALSE(Inspect(*engine, TestRequest{.method = "POST", .target = "/x", .body = "100% off %3Cscript%3Ex%3C/script%3E"}).Matched);
    EXPECT_EQ(Inspect(*engine, TestRequest{.method = "POST", .target = "/x", .body = "100 off %3Cscript%3Ex%3C/script%3E"}).rule.ID,
              "brivel.xss.script_tag");
}

// The entire string has to be a positive decimal number. Null, zero, a negative number, a leading
// space or a suffix gives the default of 1 << 20, which is 1048576.
TEST(BodyInspectionLimit, ReadsTheEnvironmentValue) {
    EXPECT_EQ(bodyInspectionLimitFrom(nullptr), 1 << 20);
    EXPECT_EQ(bodyInspectionLimitFrom("2048"), 2048);
    EXPECT_EQ(bodyInspectionLimitFrom("0"), 1 << 20);
    EXPECT_EQ(bodyInspectionLimitFrom("-5"), 1 << 20);
    EXPECT_EQ(bodyInspectionLimitFrom(" 2048"), 1 << 20);
    EXPECT_EQ(bodyInspectionLimitFrom("1k"), 1 << 20);
}

}  // namespace
}  // namespace brivel::waf
