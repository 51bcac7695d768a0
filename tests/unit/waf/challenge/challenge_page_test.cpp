#include "waf/challenge/challenge_page.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brivel::waf {
namespace {

using namespace std::string_literals;

challengePageData Benign() {
    return {"Additional client verification is required.", "/peers?tab=acl", "eyJleHAiOjF9.c2ln",
            "/__brivel/challenge/verify", "00112233445566778899aabbccddeeff", 4};
}

size_t Count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Whatever the values, the page keeps its own markup: no element, attribute or script
// boundary can come from a value.
void ExpectSameMarkup(const std::string& page) {
    const std::string benign = renderChallengePage(Benign());
    EXPECT_EQ(Count(page, "<"), Count(benign, "<"));
    EXPECT_EQ(Count(page, "\""), Count(benign, "\""));
    EXPECT_EQ(Count(page, "</script"), 1u);
}

std::string Between(const std::string& page, std::string_view before, std::string_view after) {
    const size_t b = page.find(before);
    if (b == std::string::npos) return "<missing>";
    const size_t start = b + before.size();
    return page.substr(start, page.find(after, start) - start);
}

TEST(ChallengePage, ShowsItsFixedTextAndValues) {
    const std::string page = renderChallengePage(Benign());
    for (std::string_view want : {
             "<!DOCTYPE html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">", "<title>Client verification</title>",
             "Confirming this request comes from a browser",
             "<p>Additional client verification is required.</p>",
             "<form id=\"challenge-form\" method=\"post\" action=\"/__brivel/challenge/verify\">",
             "<input type=\"hidden\" name=\"token\" value=\"eyJleHAiOjF9.c2ln\">",
             "<button type=\"submit\">Continue</button>",
             "After verification, the browser receives temporary clearance and returns to <code>/peers?tab=acl</code>.",
             "var salt = \"00112233445566778899aabbccddeeff\";", "parseInt(\"4\", 10)", "max-width: 460px",
         }) {
        EXPECT_NE(page.find(want), std::string::npos) << want;
    }
}

TEST(ChallengePage, TextContextEscapesMarkup) {
    challengePageData d = Benign();
    d.Reason = "</p><script>alert('x')</script>&amp;+\0"s;
    d.ReturnTo = "/a?b=\"><img src=x onerror=alert(1)>";
    const std::string page = renderChallengePage(d);
    EXPECT_EQ(Between(page, "<h1>Confirming this request comes from a browser</h1>\n<p>", "</p>"),
              "&lt;/p&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;amp;&#43;\xEF\xBF\xBD");
    EXPECT_EQ(Between(page, "returns to <code>", "</code>"), "/a?b=&#34;&gt;&lt;img src=x onerror=alert(1)&gt;");
    ExpectSameMarkup(page);
}

TEST(ChallengePage, AttributeContextCannotLeaveTheValue) {
    challengePageData d = Benign();
    d.Token = "x\" autofocus onfocus=\"alert(1)'<>";
    const std::string page = renderChallengePage(d);
    EXPECT_EQ(Between(page, "name=\"token\" value=\"", "\">"), "x&#34; autofocus onfocus=&#34;alert(1)&#39;&lt;&gt;");
    ExpectSameMarkup(page);
}

TEST(ChallengePage, URLContextFiltersSchemesAndEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"javascript:alert(1)", "#ZgotmplZ"},
        {" JavaScript:alert(1)", "#ZgotmplZ"},  // a blank before the colon is still a scheme here
        {"data:text/html,x", "#ZgotmplZ"},
        {"HTTPS://ok.example/a?b=1&c=2", "HTTPS://ok.example/a?b=1&amp;c=2"},
        {"/verify\" onmouseover=\"x", "/verify%22%20onmouseover=%22x"},
        {"/a b<c>%41'+", "/a%20b%3cc%3e%41%27&#43;"},
        {"/x/y:z", "/x/y:z"},
    };
    for (const auto& [in, want] : cases) {
        challengePageData d = Benign();
        d.VerifyPath = in;
        const std::string page = renderChallengePage(d);
        EXPECT_EQ(Between(page, "method=\"post\" action=\"", "\">"), want) << in;
        ExpectSameMarkup(page);
    }
}

TEST(ChallengePage, ScriptStringContextCannotLeaveTheLiteralOrTheScript) {
    challengePageData d = Benign();
    d.Salt = "\"</script><script>alert(1)//\\'\n\r\t`+&\x01\xE2\x80\xA8\xE2\x80\xA9<!--";
    d.Difficulty = -7;
    const std::string page = renderChallengePage(d);
    EXPECT_EQ(Between(page, "var salt = \"", "\";"),
              "\\u0022\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\/\\/\\\\\\u0027\\n\\r\\t\\u0060\\u002b"
              "\\u0026\\u0001\\u2028\\u2029\\u003c!--");
    EXPECT_NE(page.find("parseInt(\"-7\", 10)"), std::string::npos);
    ExpectSameMarkup(page);
}

}  // namespace
}  // namespace brivel::waf
