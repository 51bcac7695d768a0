/*
 * Exercises rule conditions from both ends: building or decoding a definition, then evaluating it
 * against a request context. Def and Cond assemble definitions without validating them, so the
 * same helpers feed ValidateRuleDefinition with bad input and Matches with input that validation
 * would refuse. Ctx supplies one fixed request that the evaluation tests read or copy and alter.
 * The last tests cover JSON decoding, whose errors are compared word for word, and the pattern
 * cache, which outlives a single call and is therefore checked by object identity.
 */
#include "waf/engine/rule_conditions.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

RuleDefinition Def(std::string logic, std::vector<RuleCondition> conditions) {
    return RuleDefinition{std::move(logic), std::move(conditions)};
}

RuleCondition Cond(std::string field, std::string op, std::string value, bool negated = false,
                   std::string header = {}) {
    RuleCondition c;
    c.Field = std::move(field);
    c.Operator = std::move(op);
    c.Value = std::move(value);
    c.Negated = negated;
    c.HeaderName = std::move(header);
    return c;
}

// Validation stops at the first problem, logic before conditions, and numbers conditions from
// zero. Logic, field and operator are compared after trimming and ignoring case: "OR " passes, so
// that case gets as far as the blank value in condition 2, and " Header " still demands a header
// name, for which two spaces count as none.
TEST(Validation, FirstFailureWins) {
    const std::pair<RuleDefinition, const char*> cases[] = {
        {Def("xor", {Cond("path", "eq", "/")}), "definition logic must be 'and' or 'or'"},
        {Def("", {}), "definition must contain at least one condition"},
        {Def("and", {Cond("path", "eq", "/"), Cond("cookie", "eq", "x")}), "condition 1 has unknown field"},
        {Def("or", {Cond("path", "like", "/")}), "condition 0 has unknown operator"},
        {Def("OR ", {Cond("path", "eq", "/"), Cond("query", "eq", "/"), Cond("body", "in", "   ")}),
         "condition 2 must include a value"},
        {Def("", {Cond("header", "eq", "x")}), "condition 0 must include header_name for header field"},
        {Def("", {Cond(" Header ", "EQ", "x", false, "  ")}), "condition 0 must include header_name for header field"},
    };
    for (const auto& [def, message] : cases) {
        auto st = ValidateRuleDefinition(def);
        ASSERT_FALSE(st.has_value()) << message;
        EXPECT_EQ(st.error().message(), message);
    }
    // Validation does not compile patterns: "(" is accepted here and simply never matches when
    // evaluated.
    EXPECT_TRUE(ValidateRuleDefinition(Def(" And", {Cond("source_ip", "matches", "(")})).has_value());
}

requestContext Ctx() {
    // The context holds only a pointer to its headers, so they are static to outlive this call.
    // Contexts returned here, and copies of them, share the one object.
    static platform::http::Headers headers = [] {
        platform::http::Headers h;
        h.Add("X-Tenant", " acme ");
        return h;
    }();
    requestContext ctx;
    ctx.Path = "/x/admin/y";
    ctx.URI = "/x/admin/y?a=1";
    ctx.Query = "a=1";
    ctx.Method = "POST";
    ctx.Headers = &headers;
    ctx.UserAgent = "Mozilla/5.0";
    ctx.SourceIP = "203.0.113.7";
    ctx.Country = "RU";
    ctx.ASN = "64500";
    ctx.Body = "{\"k\":\"v\"}";
    return ctx;
}

// Text operators ignore case and surrounding blanks in the rule's value, so " /X/" matches the
// start of "/x/admin/y". A pattern is searched for anywhere in the text unless it anchors itself.
// One that does not compile gives false before negation, so the negated "(" is true. A missing
// header reads as empty text and equals "".
TEST(Evaluation, Operators) {
    const requestContext ctx = Ctx();
    struct Case {
        RuleCondition c;
        bool want;
    };
    const Case cases[] = {
        {Cond("country", "in", "RU, CN"), true},
        {Cond("country", "in", "US,,DE"), false},
        {Cond("path", "contains", "ADMIN"), true},
        {Cond("path", "starts_with", " /X/"), true},
        {Cond("path", "ends_with", "/Y"), true},
        {Cond("method", "eq", "post"), true},
        {Cond("uri", "matches", R"(\?a=\d$)"), true},
        {Cond("uri", "matches", "("), false},
        {Cond("uri", "matches", "(", true), true},
        {Cond("header", "eq", "ACME", false, " x-tenant "), true},
        {Cond("header", "eq", "", false, "X-Missing"), true},
        {Cond("asn", "eq", "64500"), true},
        {Cond("source_ip", "starts_with", "203.0.113."), true},
        {Cond("user_agent", "contains", "mozilla"), true},
        {Cond("body", "contains", "\"K\""), true},
        {Cond("query", "eq", "a=1", true), false},
        {Cond("cookie", "eq", ""), true},  // an unknown field reads as empty text
        {Cond("path", "like", "/"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.c.matches(ctx), c.want) << c.c.Field << " " << c.c.Operator << " " << c.c.Value;

    requestContext other = ctx;
    for (const char* country : {"ru", "RU", "CN"}) {
        other.Country = country;
        EXPECT_TRUE(Def("", {Cond("country", "in", "RU, CN")}).Matches(other)) << country;
    }
    // A request with no country must not match a list, so the empty string is tried beside a
    // country that is not listed.
    for (const char* country : {"US", ""}) {
        other.Country = country;
        EXPECT_FALSE(Def("", {Cond("country", "in", "RU, CN")}).Matches(other)) << country;
    }
}

TEST(Evaluation, UnicodeCaseRules) {
    requestContext ctx = Ctx();
    ctx.Path = "/STRASSE/\u212Aelvin";  // KELVIN SIGN folds to k
    EXPECT_TRUE(Cond("path", "eq", "/strasse/kelvin").matches(ctx));
    EXPECT_TRUE(Cond("path", "contains", "\u212Aelvin").matches(ctx));
    ctx.Path = "\u0130stanbul";  // capital dotted I: lower-cases to i, but does not fold to it
    EXPECT_TRUE(Cond("path", "starts_with", "i").matches(ctx));
    // Equality folds case while the prefix test lower-cases, which is why the same path passes the
    // line above and fails here.
    EXPECT_FALSE(Cond("path", "eq", "istanbul").matches(ctx));
    ctx.Path = "\xff";  // invalid bytes read as U+FFFD
    // Two different invalid bytes compare equal because both have become the same replacement
    // character, which the pattern below then sees as one character.
    EXPECT_TRUE(Cond("path", "eq", "\xfe").matches(ctx));
    EXPECT_TRUE(Cond("path", "matches", "^.$").matches(ctx));
}

TEST(Evaluation, Logic) {
    const requestContext ctx = Ctx();
    const RuleCondition yes = Cond("method", "eq", "POST");
    const RuleCondition no = Cond("method", "eq", "GET");
    EXPECT_TRUE(Def("", {yes, yes}).Matches(ctx));
    EXPECT_FALSE(Def("and", {yes, no}).Matches(ctx));
    EXPECT_TRUE(Def("OR ", {no, yes}).Matches(ctx));
    EXPECT_FALSE(Def("or", {no, no}).Matches(ctx));
    // Unknown logic gives false even though its only condition is true, and so does an empty
    // condition list. A definition that skipped validation therefore matches nothing in these two
    // cases.
    EXPECT_FALSE(Def("xor", {yes}).Matches(ctx));
    EXPECT_FALSE(Def("", {}).Matches(ctx));
}

TEST(ParseDefinition, DecodesValidatesAndReportsDecoderErrors) {
    auto empty = ParseRuleDefinitionJSON("");
    ASSERT_TRUE(empty.has_value());
    // Empty input is a success that carries a null pointer, so callers have to test the pointer as
    // well as the result.
    EXPECT_EQ(*empty, nullptr);

    // Keys are matched without regard to case, as "Logic" and "FIELD" show, and the unknown key
    // "extra" is ignored.
    auto def = ParseRuleDefinitionJSON(
        R"({"Logic":"or","conditions":[{"id":"c1","FIELD":"header","operator":"eq","value":"x","header_name":"X-A","negated":true,"extra":1}]})");
    ASSERT_TRUE(def.has_value()) << def.error().message();
    ASSERT_EQ((*def)->Conditions.size(), 1u);
    EXPECT_EQ((*def)->Logic, "or");
    EXPECT_EQ((*def)->Conditions[0].ID, "c1");
    EXPECT_EQ((*def)->Conditions[0].Field, "header");
    EXPECT_EQ((*def)->Conditions[0].HeaderName, "X-A");
    EXPECT_TRUE((*def)->Conditions[0].Negated);

    // Decoding errors use the wording of Go's encoding/json. Validation runs only on what decoded,
    // so "null" decodes and then fails for having no conditions. With two wrongly typed members,
    // the one that comes first in the input, "negated", is reported.
    const std::pair<const char*, const char*> errors[] = {
        {"null", "definition must contain at least one condition"},
        {"{", "unexpected end of JSON input"},
        {"{\"logic\":}", "invalid character '}' looking for beginning of value"},
        {"[]", "json: cannot unmarshal array into Go value of type waf.RuleDefinition"},
        {R"({"logic":1})", "json: cannot unmarshal number into Go struct field RuleDefinition.logic of type string"},
        {R"({"conditions":{}})",
         "json: cannot unmarshal object into Go struct field RuleDefinition.conditions of type []waf.RuleCondition"},
        {R"({"conditions":["x"]})",
         "json: cannot unmarshal string into Go struct field RuleDefinition.conditions of type waf.RuleCondition"},
        {R"({"conditions":[{"negated":"yes","field":1}]})",
         "json: cannot unmarshal string into Go struct field RuleCondition.conditions.negated of type bool"},
        {R"({"logic":"xor","conditions":[{"field":"path","operator":"eq","value":"/"}]})",
         "definition logic must be 'and' or 'or'"},
    };
    for (const auto& [input, message] : errors) {
        auto r = ParseRuleDefinitionJSON(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().message(), message) << input;
    }
}

TEST(RegexCache, KeepsTheThousandMostRecentlyUsed) {
    // Holding this pointer keeps the pattern alive after eviction, so a recompiled one cannot land
    // at the same address and make the later comparison misleading. The variable second does the
    // same for "cache-test-0".
    auto first = regexCacheGet("cache-test-first-[0-9]+");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(regexCacheGet("cache-test-first-[0-9]+")->get(), first->get());  // a hit shares the pattern
    std::shared_ptr<const re2::RE2> second;
    // The first pattern is older than all of these, so adding the thousandth, "cache-test-999",
    // pushes it out.
    for (int i = 0; i < 1000; ++i) {
        auto p = regexCacheGet("cache-test-" + std::to_string(i));
        ASSERT_TRUE(p.has_value());
        if (i == 0) second = *p;
    }
    // 1001 distinct patterns: the least recently used one is compiled again.
    auto again = regexCacheGet("cache-test-first-[0-9]+");
    EXPECT_NE(again->get(), first->get());
    // That insertion evicted the next least recently used, "cache-test-0".
    EXPECT_NE(regexCacheGet("cache-test-0")->get(), second.get());
    EXPECT_EQ(regexCacheGet("cache-test-999")->get(), regexCacheGet("cache-test-999")->get());

    auto bad = regexCacheGet("(");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "error parsing regexp: missing closing ): `(`");
}

}  // namespace
}  // namespace brivel::waf
