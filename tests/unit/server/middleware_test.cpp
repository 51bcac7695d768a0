#include <gtest/gtest.h>

#include "../../support/fake_writer.h"
#include "../../support/json.h"
#include "server/middleware.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::FakeWriter;

struct Captured {
    std::vector<testsupport::Json> records;
    brivel::server::LoggerPtr logger = std::make_shared<brivel::server::Logger>(
        "dashboard", [this](std::string_view line) { records.push_back(testsupport::Json::Parse(line)); });
};

Request MakeRequest(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::make_shared<platform::http::EmptyBody>();
    return r;
}

TEST(Logging, RecordsStatusBytesAndId) {
    struct Case {
        const char* name;
        platform::http::Handler inner;
        int64_t want_status;
        int64_t want_bytes_out;
    } cases[] = {
        {"implicit 200", [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.Write("hello"); }, 200, 5},
        {"last status wins",
         [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
             w.WriteHeader(404);
             w.WriteHeader(500);
             co_return;
         },
         500, 0},
    };
    for (auto& tc : cases) {
        Captured cap;
        auto h = brivel::server::WrapHandlerWithLogging(cap.logger, tc.inner);
        FakeWriter w;
        Request r = MakeRequest("GET", "/x y");
        testsupport::Serve(h, w, r);
        ASSERT_EQ(cap.records.size(), 1u) << tc.name;
        const auto& rec = cap.records[0];
        EXPECT_EQ(rec.at("msg").as_string(), "http_request");
        EXPECT_EQ(rec.at("status").as_int64(), tc.want_status) << tc.name;
        EXPECT_EQ(rec.at("bytes_out").as_int64(), tc.want_bytes_out) << tc.name;
        EXPECT_EQ(rec.at("path").as_string(), "/x y");
        const std::string id(rec.at("request_id").as_string());
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(w.header.Get("X-Request-Id"), id);
    }
    FakeWriter w;
    Captured cap;
    auto h = brivel::server::WrapHandlerWithLogging(cap.logger, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.WriteHeader(404);
        w.WriteHeader(500);
        co_return;
    });
    Request r = MakeRequest("GET", "/");
    testsupport::Serve(h, w, r);
    EXPECT_EQ(w.wire_status, 404);  // the client saw the first status
}

TEST(Logging, ClientRequestIdAndBodyCounting) {
    Captured cap;
    std::string seen_id;
    auto h = brivel::server::WrapHandlerWithLogging(cap.logger, [&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
        seen_id = brivel::server::RequestIDFromContext(&r.ctx);
        if (r.path == "/read") {
            std::string body;
            co_await platform::http::ReadAll(*r.body, body);
        }
    });
    for (const char* path : {"/read", "/ignore"}) {
        FakeWriter w;
        Request r = MakeRequest("POST", path);
        r.header.Add("X-Request-Id", "abc-1");
        r.content_length = 7;
        r.body = testsupport::StringBody("payload");
        testsupport::Serve(h, w, r);
        EXPECT_EQ(w.header.Get("X-Request-Id"), "abc-1");
        EXPECT_EQ(seen_id, "abc-1");
    }
    ASSERT_EQ(cap.records.size(), 2u);
    EXPECT_EQ(cap.records[0].at("request_id").as_string(), "abc-1");
    EXPECT_EQ(cap.records[0].at("bytes_in").as_int64(), 7);
    EXPECT_EQ(cap.records[1].at("bytes_in").as_int64(), 0);
}

TEST(Logging, FlushReachesTheInnerWriter) {
    Captured cap;
    auto h = brivel::server::WrapHandlerWithLogging(cap.logger, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        co_await w.Write("event: a\n\n");
        co_await w.Flush();
    });
    FakeWriter w;
    Request r = MakeRequest("GET", "/events");
    testsupport::Serve(h, w, r);
    EXPECT_EQ(w.flushes, 1);
}

TEST(SecurityHeaders, HstsOnlyOverTls) {
    auto h = brivel::server::WrapHandlerWithSecurityHeaders([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
    for (bool tls : {false, true}) {
        FakeWriter w;
        w.header.Set("X-Frame-Options", "SAMEORIGIN");
        Request r = MakeRequest("GET", "/");
        if (tls) r.tls = platform::http::TLSState{};
        testsupport::Serve(h, w, r);
        EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(w.header.Get("X-Frame-Options"), "DENY");
        EXPECT_EQ(w.header.Get("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(w.header.Get("Strict-Transport-Security"), tls ? "max-age=63072000; includeSubDomains" : "");
    }
}

TEST(Recovery, FailureBecomesLogged500) {
    Captured cap;
    auto inner = brivel::server::WrapHandlerWithLogging(cap.logger, [](ResponseWriter&, Request&) -> asio::awaitable<void> {
        throw std::runtime_error("nil map");
        co_return;
    });
    auto h = brivel::server::WrapHandlerWithRecovery(cap.logger, inner);
    FakeWriter w;
    Request r = MakeRequest("PUT", "/p");
    testsupport::Serve(h, w, r);
    EXPECT_EQ(w.wire_status, 500);
    EXPECT_EQ(w.body, "");
    ASSERT_EQ(cap.records.size(), 1u);
    const auto& rec = cap.records[0];
    EXPECT_EQ(rec.at("msg").as_string(), "panic_recovered");
    EXPECT_EQ(rec.at("level").as_string(), "error");
    EXPECT_EQ(rec.at("error").as_string(), "nil map");
    EXPECT_EQ(rec.at("method").as_string(), "PUT");
    EXPECT_EQ(rec.at("path").as_string(), "/p");
    EXPECT_EQ(rec.at("request_id").as_string().size(), 32u);
}

// A handler that ends its response as broken (a proxied stream cut off) gets no 500 from the
// recovery layer and no request record: the connection drops it instead.
TEST(Recovery, AbortedResponseIsNeitherRecoveredNorRecorded) {
    Captured cap;
    auto inner = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.WriteHeader(200);
        co_await w.Write("partial");
        w.Abort();
    };
    auto h = brivel::server::WrapHandlerWithRecovery(cap.logger,
                                                     brivel::server::WrapHandlerWithLogging(cap.logger, inner));
    FakeWriter w;
    Request r = MakeRequest("GET", "/");
    testsupport::Serve(h, w, r);
    EXPECT_TRUE(w.record().aborted);
    EXPECT_EQ(w.wire_status, 200);
    EXPECT_EQ(w.body, "partial");
    EXPECT_TRUE(cap.records.empty());
}

TEST(ServerHelpers, CoordinatorUrl) {
    struct Case {
        const char* raw;
        bool insecure;
        const char* want;  // empty = accepted
    } cases[] = {
        {"", false, ""},
        {"  https://coord.example:8443/base  ", false, ""},
        {"HTTPS://coord.example", false, ""},
        {"http://coord.example", true, ""},
        {"http://coord.example", false, "coordinator url must use https"},
        {"ftp://coord.example", true, "coordinator url must use https"},
        {"https://", false, "coordinator url must include scheme and host"},
        {"coord.example", false, "coordinator url must include scheme and host"},
        {"https://coord.example:x", false, "invalid coordinator url: parse \"https://coord.example:x\": invalid port \":x\" after host"},
    };
    for (const auto& tc : cases) {
        auto r = brivel::server::ValidateCoordinatorURL(tc.raw, tc.insecure);
        if (std::string(tc.want).empty()) {
            EXPECT_TRUE(r.has_value()) << tc.raw << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << tc.raw;
            EXPECT_EQ(r.error().message(), tc.want) << tc.raw;
        }
    }
}

TEST(ServerHelpers, LoopbackRemote) {
    for (const char* yes : {"127.0.0.1:5000", "[::1]:5000", "localhost:80", "LOCALHOST", "127.8.9.10:1", "",
                            "[::ffff:127.0.0.1]:4000"}) {
        EXPECT_TRUE(brivel::server::IsLoopbackRemote(yes)) << yes;
    }
    for (const char* no : {"10.0.0.1:5000", "not an address", "[::2]:1"}) {
        EXPECT_FALSE(brivel::server::IsLoopbackRemote(no)) << no;
    }
}

}  // namespace
