#include "platform/url.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

URL Must(std::string_view raw) {
    auto u = Parse(raw);
    EXPECT_TRUE(u) << raw << ": " << (u ? "" : u.error().message());
    return u.value_or(URL{});
}

TEST(Parse, SplitsEveryPart) {
    URL u = Must("HTTP://user:pa%20ss@Host.example:8080/a%2Fb/c%20d?q=1&r=%zz#fr%61g");
    EXPECT_EQ(u.Scheme, "http");
    ASSERT_TRUE(u.User);
    EXPECT_EQ(u.User->username, "user");
    EXPECT_EQ(u.User->password, "pa ss");
    EXPECT_TRUE(u.User->passwordSet);
    EXPECT_EQ(u.Host, "Host.example:8080");
    EXPECT_EQ(u.Hostname(), "Host.example");
    EXPECT_EQ(u.Port(), "8080");
    EXPECT_EQ(u.Path, "/a/b/c d");
    EXPECT_EQ(u.RawPath, "/a%2Fb/c%20d");
    EXPECT_EQ(u.EscapedPath(), "/a%2Fb/c%20d");
    EXPECT_EQ(u.RawQuery, "q=1&r=%zz");
    EXPECT_EQ(u.Fragment, "frag");
    EXPECT_EQ(u.RawFragment, "fr%61g");
    EXPECT_EQ(u.String(), "http://user:pa%20ss@Host.example:8080/a%2Fb/c%20d?q=1&r=%zz#fr%61g");
    EXPECT_EQ(u.Redacted(), "http://user:xxxxx@Host.example:8080/a%2Fb/c%20d?q=1&r=%zz#fr%61g");
    EXPECT_EQ(u.RequestURI(), "/a%2Fb/c%20d?q=1&r=%zz");
}

TEST(Parse, Forms) {
    struct Case {
        std::string_view raw;
        std::string_view scheme, opaque, host, path, query, string;
    };
    const Case cases[] = {
        {"mailto:x@y.z", "mailto", "x@y.z", "", "", "", "mailto:x@y.z"},
        {"http://[::1]:80/", "http", "", "[::1]:80", "/", "", "http://[::1]:80/"},
        {"http://[fe80::1%25en0]:8080/", "http", "", "[fe80::1%en0]:8080", "/", "", "http://[fe80::1%25en0]:8080/"},
        {"postgres://h1:5432,h2:5433/db", "postgres", "", "h1:5432,h2:5433", "/db", "", "postgres://h1:5432,h2:5433/db"},
        {"//host/path", "", "", "host", "/path", "", "//host/path"},
        {"///path", "", "", "", "///path", "", "///path"},
        {"http:/path", "http", "", "", "/path", "", "http:/path"},
        {"http://host?", "http", "", "host", "", "", "http://host?"},
        {"http://host/a b", "http", "", "host", "/a b", "", "http://host/a%20b"},
        {"?q=1", "", "", "", "", "q=1", "?q=1"},
        {"*", "", "", "", "*", "", "*"},
        {"", "", "", "", "", "", ""},
        {"a/b:c", "", "", "", "a/b:c", "", "a/b:c"},
        {"http://h/%7Euser", "http", "", "h", "/~user", "", "http://h/%7Euser"},  // the raw escaping is kept
        {"http://h/p?a?b", "http", "", "h", "/p", "a?b", "http://h/p?a?b"},
    };
    for (const auto& c : cases) {
        URL u = Must(c.raw);
        EXPECT_EQ(u.Scheme, c.scheme) << c.raw;
        EXPECT_EQ(u.Opaque, c.opaque) << c.raw;
        EXPECT_EQ(u.Host, c.host) << c.raw;
        EXPECT_EQ(u.Path, c.path) << c.raw;
        EXPECT_EQ(u.RawQuery, c.query) << c.raw;
        EXPECT_EQ(u.String(), c.string) << c.raw;
    }
    EXPECT_TRUE(Must("http://host?").ForceQuery);
    EXPECT_TRUE(Must("http:/path").OmitHost);
    EXPECT_EQ(Must("http://[fe80::1%25en0]:8080/").Hostname(), "fe80::1%en0");
    EXPECT_EQ(Must("http://host:/").Port(), "");
    EXPECT_EQ(Must("http://host:/").Hostname(), "host");
    URL invalidRaw = Must("http://h/x");
    invalidRaw.RawPath = "/y";  // a raw path that no longer matches Path is ignored
    EXPECT_EQ(invalidRaw.EscapedPath(), "/x");
}

TEST(Parse, UserInfo) {
    URL at = Must("http://us@er:pw@host/");
    ASSERT_TRUE(at.User);
    EXPECT_EQ(at.User->username, "us@er");
    EXPECT_EQ(at.User->password, "pw");
    EXPECT_EQ(at.String(), "http://us%40er:pw@host/");
    URL nameOnly = Must("http://token@host/");
    ASSERT_TRUE(nameOnly.User);
    EXPECT_FALSE(nameOnly.User->passwordSet);
    EXPECT_EQ(nameOnly.Redacted(), "http://token@host/");
    URL emptyPassword = Must("http://u:@host/");
    EXPECT_TRUE(emptyPassword.User->passwordSet);
    EXPECT_EQ(emptyPassword.Redacted(), "http://u:xxxxx@host/");
}

TEST(Parse, ErrorsReadLikeGo) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://a:x", R"(parse "http://a:x": invalid port ":x" after host)"},
        {"http://a:b:80/", R"(parse "http://a:b:80/": invalid port ":b:80" after host)"},
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
        {"http://[1.2.3.4]/", R"(parse "http://[1.2.3.4]/": invalid IP-literal)"},
        {"http://a[b]/", R"(parse "http://a[b]/": invalid IP-literal)"},
        {"http://[zz]/", R"(parse "http://[zz]/": invalid host: ParseAddr("zz"): unable to parse IP)"},
        {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
        {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        {"http://host/\x01", R"(parse "http://host/\x01": net/url: invalid control character in URL)"},
        {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
        {"/p%zz", R"(parse "/p%zz": invalid URL escape "%zz")"},
        {"/p%4", R"(parse "/p%4": invalid URL escape "%4")"},
        {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
        {"http://u<ser@host/", R"(parse "http://u<ser@host/": net/url: invalid userinfo)"},
        {"http://u:p%zz@host/", R"(parse "http://u:p%zz@host/": invalid URL escape "%zz")"},
    };
    for (const auto& [raw, want] : cases) {
        auto got = Parse(raw);
        ASSERT_FALSE(got) << raw;
        EXPECT_EQ(got.error().message(), want);
    }
}

TEST(ParseRequestURI, AcceptsOnlyAbsoluteForms) {
    auto path = ParseRequestURI("/a%20b?x=1");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->Path, "/a b");
    EXPECT_EQ(path->RawQuery, "x=1");
    auto noAuthority = ParseRequestURI("//host/p");
    ASSERT_TRUE(noAuthority);
    EXPECT_EQ(noAuthority->Host, "");
    EXPECT_EQ(noAuthority->Path, "//host/p");
    auto withFragment = ParseRequestURI("/p#x");
    ASSERT_TRUE(withFragment);
    EXPECT_EQ(withFragment->Path, "/p#x");
    EXPECT_EQ(ParseRequestURI("a/b").error().message(), R"(parse "a/b": invalid URI for request)");
    EXPECT_EQ(ParseRequestURI("").error().message(), R"(parse "": empty url)");
}

TEST(Escaping, PerPart) {
    EXPECT_EQ(QueryEscape("a b&c=d/\u00e9~"), "a+b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(PathEscape("a b/c;d+e"), "a%20b%2Fc%3Bd+e");
    EXPECT_EQ(QueryUnescape("a+b%20c%2B"), "a b c+");
    EXPECT_EQ(PathUnescape("a+b%2F"), "a+b/");
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"%zz", R"(invalid URL escape "%zz")"},
        {"abc%", R"(invalid URL escape "%")"},
        {"%a", R"(invalid URL escape "%a")"},
        {"x%1g", R"(invalid URL escape "%1g")"},
    };
    for (const auto& [in, want] : bad) {
        EXPECT_EQ(QueryUnescape(in).error().message(), want) << in;
        EXPECT_EQ(PathUnescape(in).error().message(), want) << in;
    }
}

TEST(ParseQuery, KeepsGoodPairsAndReportsBadOnes) {
    struct Case {
        std::string_view query;
        std::string_view encoded;  // the kept values, re-encoded
        std::string_view error;
    };
    const Case cases[] = {
        {"a=1&b=2&a=3", "a=1&a=3&b=2", ""},
        {"a=1;b=2&c=3", "c=3", "invalid semicolon separator in query"},
        {"a=%zz&b=2", "b=2", R"(invalid URL escape "%zz")"},
        {"%zz=1&b=%yy&c", "c=", R"(invalid URL escape "%zz")"},
        {"a=%zz&b;c&d=1", "d=1", "invalid semicolon separator in query"},
        {"&&a&=x", "=x&a=", ""},
        {"q=a+b%2Bc", "q=a+b%2Bc", ""},
        {"k=v=w", "k=v%3Dw", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto got = ParseQuery(c.query);
        EXPECT_EQ(got.values.Encode(), c.encoded) << c.query;
        EXPECT_EQ(got.error ? got.error->message() : "", c.error) << c.query;
    }
    auto values = ParseQuery("a=1&a=2&b=").values;
    EXPECT_EQ(values.Get("a"), "1");
    ASSERT_NE(values.Find("a"), nullptr);
    EXPECT_EQ(*values.Find("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(values.Has("b"));
    EXPECT_FALSE(values.Has("c"));
}

TEST(ParseQuery, LimitsTheNumberOfPairs) {
    std::string many;
    for (int i = 0; i < 10000; ++i) many += "a=1&";
    many.pop_back();
    auto fits = ParseQuery(many);
    EXPECT_FALSE(fits.error);
    EXPECT_EQ(fits.values.Find("a")->size(), 10000u);
    auto over = ParseQuery(many + "&b=2");
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->message(), "number of URL query parameters exceeded limit");
    EXPECT_TRUE(over.values.empty());
}

TEST(ResolveReference, FollowsRfc3986Examples) {
    URL base = Must("http://a/b/c/d;p?q");
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},           {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},    {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},         {"./", "http://a/b/c/"},        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},       {"../..", "http://a/"},         {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},         {"g;x=1/../y", "http://a/b/c/y"}, {"https://x/y/../z", "https://x/z"},
    };
    for (const auto& [ref, want] : cases) EXPECT_EQ(base.ResolveReference(Must(ref)).String(), want) << ref;
}

}  // namespace
}  // namespace platform::url
