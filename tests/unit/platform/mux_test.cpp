/*
 * Checks request routing and redirects by running handlers against a FakeWriter and reading back
 * the status, headers and body. TestMux builds the shared route table, whose handlers write their
 * own name, so the body reveals which route was picked. Requests whose path is not canonical, or
 * lacks the final slash of a registered subtree, are answered with a 301 instead of reaching a
 * route. The last tests call path cleaning and Redirect directly, without a mux.
 */
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../../support/fake_writer.h"
#include "platform/http/redirect.h"

namespace {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::FakeWriter;

// Each route answers with its own name.
platform::http::Handler Named(std::string name) {
    // The coroutine reads name from the closure, not from a copy of its own, so the handler object
    // has to outlive the awaited call. No status is set here, yet the tests expect 200 after a
    // plain write.
    return [name](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write(name); };
}

// The query is passed without its question mark. The request_uri is copied from r.path because the
// path parameter has already been moved from, and it leaves the query out.
Request MakeRequest(std::string method, std::string path, std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    r.request_uri = r.path;
    r.body = std::make_shared<platform::http::EmptyBody>();
    return r;
}

// Patterns ending in a slash cover everything below them, the others one path. Leaving out "/"
// removes the catch-all, which is the only way here to get an unmatched path. The mux is shared
// because the returned handler is used after this local pointer is gone.
platform::http::Handler TestMux(bool withRoot = true) {
    auto mux = std::make_shared<platform::http::ServeMux>();
    mux->Handle("/v1/", Named("api"));
    mux->Handle("/v1/special/", Named("special"));
    mux->Handle("/metrics", Named("metrics"));
    if (withRoot) mux->Handle("/", Named("root"));
    return platform::http::MuxHandler(mux);
}

// Registration order does not decide: "/v1/special/x" fits "/", "/v1/" and "/v1/special/", and the
// longest is taken though "/v1/" was added first. "/v1x" does not begin with "/v1/", so it falls
// to the root.
TEST(ServeMux, LongestPatternWins) {
    struct Case {
        const char* path;
        const char* route;
    } cases[] = {
        {"/v1/", "api"},
        {"/v1/peers/42", "api"},
        {"/v1/special/", "special"},
        {"/v1/special/x", "special"},
        {"/metrics", "metrics"},
        {"/metrics/x", "root"},  // an exact pattern covers only itself
        {"/", "root"},
        {"/peers/42", "root"},
        {"/v1x", "root"},
    };
    const auto mux = TestMux();
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest("GET", tc.path);
        testsupport::Serve(mux, w, r);
        EXPECT_EQ(w.wire_status, 200) << tc.path;
        EXPECT_EQ(w.body, tc.route) << tc.path;
    }
}

// The query is carried over untouched to Location, but its ampersand is escaped as &amp; inside
// the HTML link. "/v1/special" also lies under "/v1/", yet the redirect to its own subtree takes
// precedence over serving it there.
TEST(ServeMux, RedirectsToCanonicalPathsKeepingTheQuery) {
    struct Case {
        const char* path;
        const char* query;
        const char* location;
        const char* body;
    } cases[] = {
        {"/v1", "", "/v1/", "<a href=\"/v1/\">Moved Permanently</a>.\n\n"},
        {"/v1", "a=1&b=2", "/v1/?a=1&b=2", "<a href=\"/v1/?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
        {"/a//b", "", "/a/b", "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
        {"/a/./b/", "", "/a/b/", "<a href=\"/a/b/\">Moved Permanently</a>.\n\n"},
        {"/x/../v1/peers", "q", "/v1/peers?q", "<a href=\"/v1/peers?q\">Moved Permanently</a>.\n\n"},
        {"/..", "", "/", "<a href=\"/\">Moved Permanently</a>.\n\n"},
        {"/v1/special", "", "/v1/special/", "<a href=\"/v1/special/\">Moved Permanently</a>.\n\n"},
        {"/caf\xc3\xa9//x y", "", "/caf%C3%A9/x%20y", "<a href=\"/caf%C3%A9/x%20y\">Moved Permanently</a>.\n\n"},
    };
    const auto mux = TestMux();
    for (const auto& tc : cases) {
        // A new writer for each case keeps the status, headers and body of one response out of the
        // next.
        FakeWriter w;
        Request r = MakeRequest("GET", tc.path, tc.query);
        testsupport::Serve(mux, w, r);
        EXPECT_EQ(w.wire_status, 301) << tc.path;
        EXPECT_EQ(w.header.Get("Location"), tc.location) << tc.path;
        EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8") << tc.path;
        EXPECT_EQ(w.body, tc.body) << tc.path;
    }
}

// HEAD gets the headers of a GET without the body, while POST and DELETE get no Content-Type
// either; an empty string from Get stands for the absent header.
TEST(ServeMux, RedirectBodyOnlyForGet) {
    struct Case {
        const char* method;
        const char* contentType;
    } cases[] = {{"HEAD", "text/html; charset=utf-8"}, {"POST", ""}, {"DELETE", ""}};
    const auto mux = TestMux();
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest(tc.method, "/v1");
        testsupport::Serve(mux, w, r);
        EXPECT_EQ(w.wire_status, 301) << tc.method;
        EXPECT_EQ(w.header.Get("Location"), "/v1/") << tc.method;
        EXPECT_EQ(w.header.Get("Content-Type"), tc.contentType) << tc.method;
        EXPECT_EQ(w.body, "") << tc.method;
    }
}

TEST(ServeMux, UnmatchedAndAsteriskRequests) {
    const auto mux = TestMux(/*withRoot=*/false);
    {
        FakeWriter w;
        Request r = MakeRequest("GET", "/nothing");
        testsupport::Serve(mux, w, r);
        EXPECT_EQ(w.wire_status, 404);
        EXPECT_EQ(w.body, "404 page not found\n");
    }
    {
        FakeWriter w;
        // The asterisk form names no path, so it gets a 400 and a closed connection rather than
        // the 404 of an unmatched path.
        Request r = MakeRequest("OPTIONS", "*");
        r.request_uri = "*";
        testsupport::Serve(mux, w, r);
        EXPECT_EQ(w.wire_status, 400);
        EXPECT_EQ(w.header.Get("Connection"), "close");
    }
}

TEST(ServeMux, RejectsBadRegistrations) {
    platform::http::ServeMux mux;
    // This registration has to succeed first, so that the next call fails as a duplicate.
    mux.Handle("/a", Named("a"));
    EXPECT_THROW(mux.Handle("/a", Named("again")), std::logic_error);
    EXPECT_THROW(mux.Handle("", Named("empty")), std::logic_error);
    EXPECT_THROW(mux.Handle("a/", Named("relative")), std::logic_error);
    EXPECT_THROW(mux.Handle("/b", nullptr), std::logic_error);
}

// The final slash decides between a subtree and a single path, so it must survive cleaning:
// "/a/b/../" becomes "/a/", but "/a/." ends in a dot and becomes "/a". A missing leading slash is
// added.
TEST(CleanRequestPath, KeepsTrailingSlash) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},       {"//a//b//", "/a/b/"},
        {"/a/../..", "/"},  {"/a/b/../", "/a/"},  {"/./", "/"},          {"/a/.", "/a"},
    };
    for (const auto& tc : cases) EXPECT_EQ(platform::http::CleanRequestPath(tc.in), tc.out) << tc.in;
}

// Relative targets resolve against the request path up to its last slash: "/a/b" with "../c/?x=1"
// gives "/a/../c/", cleaned to "/c/", and the query is put back.
TEST(Redirect, RelativeTargetsBecomeAbsolute) {
    struct Case {
        const char* requestPath;
        const char* target;
        const char* location;
    } cases[] = {
        {"/a/b", "c", "/a/c"},
        {"/a/b", "../c/?x=1", "/c/?x=1"},
        {"/a/b/", "./", "/a/b/"},
        {"/a", "http://example.com/x/../y", "http://example.com/x/../y"},  // absolute: kept as given
        {"/a", "/\xc3\xa9", "/%c3%a9"},                                     // Location stays ASCII
    };
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest("GET", tc.requestPath);
        const std::string target = tc.target;
        // The lambda returns Redirect's awaitable and holds target by reference, so the string is
        // a local that lives until Serve has finished.
        testsupport::Serve([&](ResponseWriter& w, Request& r) { return platform::http::Redirect(w, r, target, 302); }, w, r);
        EXPECT_EQ(w.wire_status, 302) << tc.target;
        EXPECT_EQ(w.header.Get("Location"), tc.location) << tc.target;
    }
}

// A Content-Type set beforehand means the handler has chosen its own format, so Redirect keeps it
// and writes no HTML, even for a GET.
TEST(Redirect, HandlersContentTypeSuppressesTheBody) {
    FakeWriter w;
    w.header.Set("Content-Type", "application/json");
    Request r = MakeRequest("GET", "/");
    testsupport::Serve([](ResponseWriter& w, Request& r) { return platform::http::Redirect(w, r, "/x", 307); }, w, r);
    EXPECT_EQ(w.wire_status, 307);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "");
}

}  // namespace
