/*
 * Covers both directions of cookie handling: writing Set-Cookie fields from a Cookie, and picking
 * a named value out of Cookie request fields. The date test pins the formatter whose text appears
 * in the Expires attribute.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

Cookie Named(std::string name, std::string value) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
}

TEST(Cookie, SetCookieAttributesInTheUsualOrder) {
    Cookie c;
    c.name = "session";
    c.value = "abc.DEF-_";
    c.path = "/";
    // The extra 999 ms must vanish, since the date text has whole seconds.
    c.expires = std::chrono::sys_seconds{1'700'001'200s} + 999ms;
    c.max_age = 1200;
    c.http_only = true;
    c.secure = true;
    c.same_site = SameSite::Lax;
    EXPECT_EQ(c.String(),
              "session=abc.DEF-_; Path=/; Expires=Tue, 14 Nov 2023 22:33:20 GMT; Max-Age=1200; HttpOnly; Secure; "
              "SameSite=Lax");

    // The quote, semicolon, backslash and control byte are dropped, leaving "a b", whose space
    // makes the writer add quotes. The path loses its semicolon and newline in the same way, and a
    // negative max_age is written as 0.
    Cookie odd = Named("n", "a b\";\\\x01");
    odd.path = "/p;x\n";
    odd.max_age = -1;
    odd.same_site = SameSite::Strict;
    EXPECT_EQ(odd.String(), "n=\"a b\"; Path=/px; Max-Age=0; SameSite=Strict");

    Headers h;
    // A name with a space is invalid, so no field is added at all.
    SetCookie(h, Named("bad name", "v"));
    EXPECT_FALSE(h.Has("Set-Cookie"));
    SetCookie(h, Named("a", "1"));
    SetCookie(h, Named("b", "2"));
    ASSERT_NE(h.Values("Set-Cookie"), nullptr);
    EXPECT_EQ(*h.Values("Set-Cookie"), (platform::http::FieldValues{"a=1", "b=2"}));
}

TEST(Cookie, HTTPDates) {
    EXPECT_EQ(FormatHTTPDate(std::chrono::sys_seconds{0s}), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(FormatHTTPDate(std::chrono::sys_seconds{951'782'400s}), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(Cookie, ReadsTheFirstValidCookieOfThatName) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> want;
    };
    // An invalid value is skipped and the search goes on, across fields too. A bare "want" counts
    // as present with an empty value, which differs from nullopt.
    const Case cases[] = {
        {{"a=1; want=x; want=y"}, "x"},
        {{"a=1", " want=\"quoted\" "}, "quoted"},
        {{"want= \"spaced\""}, std::nullopt},
        {{"want=bad\\value; want=good"}, "good"},
        {{"want=\"unbalanced; want=ok"}, "ok"},
        {{"wanted=1; Want=2"}, std::nullopt},
        {{"want"}, ""},
        {{";;  ; want=; x=1"}, ""},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        Headers h;
        for (const auto& l : c.lines) h.Add("Cookie", l);
        EXPECT_EQ(ReadCookie(h, "want"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
    }
}

}  // namespace
}  // namespace platform::http
