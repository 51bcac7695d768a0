#include "platform/http/headers.h"
#include "platform/http/h1_parser.h"

#include <gtest/gtest.h>

namespace {

using platform::http::Headers;

// The same operations give the same answers whether the map is small (scanned) or large
// (indexed), across the switch between the two.
TEST(Headers, LookupsAgreeAcrossTheIndexThreshold) {
    for (int count : {3, 16, 17, 40, 5000}) {
        Headers h;
        for (int i = 0; i < count; ++i) h.Add("x-name-" + std::to_string(i), std::to_string(i));
        h.Add("X-NAME-0", "again");
        ASSERT_EQ(h.size(), static_cast<size_t>(count)) << count;
        EXPECT_EQ(h.fields().front().name, "X-Name-0");
        EXPECT_EQ(*h.Values("x-name-0"), (platform::http::FieldValues{"0", "again"})) << count;
        EXPECT_EQ(h.Get("X-Name-" + std::to_string(count - 1)), std::to_string(count - 1)) << count;
        EXPECT_FALSE(h.Has("x-name-" + std::to_string(count)));

        h.Del("x-name-1");
        EXPECT_FALSE(h.Has("X-Name-1")) << count;
        EXPECT_EQ(h.Get("x-name-2"), "2") << count;  // positions after the deleted field still resolve
        h.Set("x-name-1", "back");
        EXPECT_EQ(h.fields().back().name, "X-Name-1");
        EXPECT_EQ(h.Get("x-name-1"), "back");

        Headers copy = h;
        copy.Set("x-name-2", "changed");
        EXPECT_EQ(h.Get("x-name-2"), "2") << count;
        EXPECT_EQ(copy.Get("X-Name-2"), "changed") << count;

        h.DelIf([](std::string_view name) { return name.ends_with("0"); });
        EXPECT_FALSE(h.Has("x-name-0"));
        EXPECT_EQ(h.Get("x-name-2"), count > 2 ? "2" : "") << count;
    }
}

// The first value without a copy: the first of a repeated field (however long), empty for an
// absent field or one whose values were all taken out.
TEST(Headers, GetViewIsTheFirstValue) {
    Headers h;
    const std::string longValue(100, 'v');
    h.Add("x-long", longValue);
    h.Add("X-Long", "second");
    EXPECT_EQ(h.GetView("X-LONG"), longValue);
    EXPECT_EQ(h.Get("X-LONG"), longValue);
    EXPECT_EQ(h.GetView("x-absent"), "");
    h.MutableValues("x-long")->clear();
    EXPECT_EQ(h.GetView("x-long"), "");
    EXPECT_EQ(h.Get("x-long"), "");
}

// Moving one map's fields into another answers as adding each value in turn: a name already
// there gets the new values after its own, the others follow in their order, and the lookups
// still resolve past the index threshold.
TEST(Headers, AddAllActsAsAddingEveryValue) {
    for (int count : {2, 20}) {
        Headers from;
        for (int i = 0; i < count; ++i) from.Add("x-from-" + std::to_string(i), std::to_string(i));
        from.Add("Set-Cookie", "a=1");
        from.Add("set-cookie", "b=2");
        Headers to;
        to.Set("X-Request-Id", "id");
        to.Add("Set-Cookie", "own=0");
        Headers added = to;
        for (const auto& f : from.fields()) {
            for (const auto& v : f.values) added.Add(f.name, v);
        }
        to.AddAll(std::move(from));
        ASSERT_EQ(to.size(), added.size()) << count;
        for (size_t i = 0; i < to.size(); ++i) {
            EXPECT_EQ(to.fields()[i].name, added.fields()[i].name) << count;
            EXPECT_EQ(to.fields()[i].values, added.fields()[i].values) << count;
        }
        EXPECT_EQ(*to.Values("set-cookie"), (platform::http::FieldValues{"own=0", "a=1", "b=2"}));
        EXPECT_EQ(to.Get("X-From-" + std::to_string(count - 1)), std::to_string(count - 1));
        EXPECT_TRUE(from.empty());
    }
}

}  // namespace

namespace platform::http {
namespace {

// Only keys made wholly of token characters are canonicalised; any other byte leaves the key
// exactly as it came.
TEST(CanonicalHeaderKey, TokenKeysOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"},
        {"x_a!b#c$d%e&f'g*h+i.j^k`l|m~n", "X_a!b#c$d%e&f'g*h+i.j^k`l|m~n"},
        {"9-lives", "9-Lives"},           {"foo bar", "foo bar"},
        {"x-{a}", "x-{a}"},               {"x-a@b", "x-a@b"},
        {"x-a\"b", "x-a\"b"},             {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a--b", "A--B"},                 {"-x-Y", "-X-Y"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Replacing a field's values with a view of one of them (the field's own text) keeps that text.
TEST(Headers, SetFromTheFieldsOwnValue) {
    Headers h;
    h.Add("X-A", "one");
    h.Add("X-A", "two, with more than a short string holds");
    h.Set("x-a", (*h.Values("X-A"))[1]);
    EXPECT_EQ(h.GetView("X-A"), "two, with more than a short string holds");
    EXPECT_EQ(h.Values("X-A")->size(), 1u);
    h.SetCanonical("X-A", h.GetView("X-A").substr(5));
    EXPECT_EQ(h.GetView("X-A"), "with more than a short string holds");
    h.SetCanonical("X-New-Field", "v");
    EXPECT_EQ(h.GetView("x-new-field"), "v");
    EXPECT_EQ(h.fields().back().name, "X-New-Field");
}

// Names the parser knows by spelling take a looked-up canonical form; it must be the same one
// the byte-wise rule gives, including for names whose usual spelling is not canonical (TE,
// WWW-Authenticate, Content-MD5), and a repeated name joins the first field.
TEST(H1Parser, KnownAndUnknownNamesAreCanonical) {
    H1Parser<true> parser(8192);
    const std::string head =
        "GET / HTTP/1.1\r\nhost: a\r\nuser-AGENT: u\r\nte: trailers\r\nwww-authenticate: w\r\n"
        "CONTENT-MD5: m\r\netag: e\r\nsec-ch-ua: s\r\nX-CUSTOM-thing: x\r\nUser-Agent: v\r\n\r\n";
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_header_done());
    std::vector<std::string> names;
    for (const auto& f : parser.header.fields()) names.push_back(f.name);
    const std::vector<std::string> want = {"User-Agent", "Te",        "Www-Authenticate", "Content-Md5",
                                           "Etag",       "Sec-Ch-Ua", "X-Custom-Thing"};
    EXPECT_EQ(names, want);
    for (const auto& name : names) EXPECT_EQ(CanonicalHeaderKey(name), name);
    const auto* agents = parser.header.Values("user-agent");
    ASSERT_NE(agents, nullptr);
    EXPECT_EQ(std::vector<std::string>(agents->begin(), agents->end()), (std::vector<std::string>{"u", "v"}));
}

}  // namespace
}  // namespace platform::http
