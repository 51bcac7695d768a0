/*
 * Checks how ParseForm merges URL-encoded body fields with query fields, which requests have their
 * body read at all, and the exact text of each error. Post builds a request in memory; Parse runs
 * the coroutine inside a handler served through the fake writer and carries its result out in a
 * captured variable. The tests then judge only the returned values or the error message.
 */
#include "platform/http/form.h"

#include <gtest/gtest.h>

#include "../../support/fake_writer.h"

namespace platform::http {
namespace {

Result<url::Values> Parse(Request& r) {
    // Starts as an error, so a handler that did not run shows up as "not run" and not as an empty
    // form.
    Result<url::Values> out = std::unexpected(platform::Error("not run"));
    testsupport::FakeWriter w;
    testsupport::Serve(
        [&](ResponseWriter&, Request& req) -> asio::awaitable<void> { out = co_await ParseForm(req); }, w, r);
    return out;
}

Request Post(std::string contentType, std::string body, std::string query = "") {
    Request r;
    r.method = "POST";
    r.raw_query = std::move(query);
    if (!contentType.empty()) r.header.Set("Content-Type", contentType);
    r.body = testsupport::StringBody(std::move(body));
    return r;
}

TEST(Form, BodyFieldsComeBeforeQueryFields) {
    // The name a occurs in both places. Its body value, where the plus decodes to a space, is
    // listed first and so is the one Get returns.
    Request r = Post("application/x-www-form-urlencoded; charset=utf-8", "b=2&a=body+1", "a=query&c=%2B");
    auto form = Parse(r);
    ASSERT_TRUE(form.has_value()) << form.error().message();
    EXPECT_EQ(form->Get("a"), "body 1");
    EXPECT_EQ(*form->Find("a"), (std::vector<std::string>{"body 1", "query"}));
    EXPECT_EQ(form->Get("b"), "2");
    EXPECT_EQ(form->Get("c"), "+");
}

TEST(Form, OtherBodiesAndMethodsAreNotRead) {
    for (const char* type : {"", "text/plain", "multipart/form-data; boundary=x"}) {
        Request r = Post(type, "a=1", "q=1");
        auto form = Parse(r);
        ASSERT_TRUE(form.has_value()) << type;
        EXPECT_FALSE(form->Has("a")) << type;
        EXPECT_EQ(form->Get("q"), "1");
    }
    // The content type would qualify here; the method alone keeps the body from being read.
    Request get = Post("application/x-www-form-urlencoded", "a=1", "q=2");
    get.method = "GET";
    auto form = Parse(get);
    ASSERT_TRUE(form.has_value());
    EXPECT_FALSE(form->Has("a"));
}

TEST(Form, Errors) {
    struct Case {
        std::string type, body, query, message;
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded", "a=%zz", "", "invalid URL escape \"%zz\""},
        {"application/x-www-form-urlencoded", "a=1;b=2", "", "invalid semicolon separator in query"},
        {"application/x-www-form-urlencoded", "a=1", "q=%", "invalid URL escape \"%\""},
        {"application/x-www-form-urlencoded; =", "a=1", "", "mime: invalid media parameter"},
        {"text/", "a=1", "", "mime: expected token after slash"},
        {"application/x-www-form-urlencoded", std::string(kMaxFormBytes + 1, 'a'), "", "http: POST too large"},
    };
    for (const Case& c : cases) {
        Request r = Post(c.type, c.body, c.query);
        auto form = Parse(r);
        // Shortened because the last case's body is kMaxFormBytes + 1 characters long.
        ASSERT_FALSE(form.has_value()) << c.body.substr(0, 20);
        EXPECT_EQ(form.error().message(), c.message);
    }
}

}  // namespace
}  // namespace platform::http
