// The outbound client against a raw loopback server that behaves exactly as scripted.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts connections one after another and serves each with the next script; counts the
// requests it reads.
class ScriptedServer {
public:
    // A script reads requests from its connection and answers (or not) as it likes.
    using Script = std::function<void(tcp::socket&, ScriptedServer&)>;

    explicit ScriptedServer(std::vector<Script> scripts) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, scripts = std::move(scripts)] {
            for (const auto& script : scripts) {
                boost::system::error_code ec;
                tcp::socket s(io_);
                acceptor_.accept(s, ec);
                if (ec || stopping_) return;
                ++connections;
                script(s, *this);
            }
        });
    }
    ~ScriptedServer() {
        // A blocking accept is not woken by closing the acceptor: connect once to release it.
        stopping_ = true;
        boost::system::error_code ec;
        asio::io_context io;
        tcp::socket wake(io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Reads one request header (these tests send no bodies).
    bool ReadRequest(tcp::socket& s) {
        boost::system::error_code ec;
        asio::read_until(s, buffer_, "\r\n\r\n", ec);
        if (ec) return false;
        last_head.assign(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
        buffer_.consume(buffer_.size());
        ++requests;
        return true;
    }
    static void Answer(tcp::socket& s) { asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))); }

    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    std::string last_head;  // the last request header read; read it once the server is gone

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::streambuf buffer_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

platform::Result<int> Do(platform::http::Client& client, const std::string& method, const std::string& url) {
    asio::io_context io;
    platform::Result<int> out = platform::Fail("not run");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        platform::http::ClientRequest req;
        req.method = method;
        req.url = *platform::url::Parse(url);
        auto resp = co_await client.Do(std::move(req));
        if (!resp) {
            out = platform::Fail(resp.error());
            co_return;
        }
        std::string body;
        co_await platform::http::ReadAll(*resp->body, body);
        out = resp->status;
    }, asio::detached);
    io.run();
    return out;
}

// A pooled connection that the server drops after reading the next request: an idempotent
// request is sent again on a new connection, any other is reported, never sent twice.
TEST(HttpClient, ReplaysOnlyIdempotentRequestsOnAFreshConnection) {
    for (const std::string method : {"GET", "HEAD", "POST", "DELETE", "PATCH"}) {
        const bool idempotent = method == "GET" || method == "HEAD";
        ScriptedServer srv({
            [](tcp::socket& s, ScriptedServer& srv) {
                if (srv.ReadRequest(s)) ScriptedServer::Answer(s);  // the first exchange: kept alive
                srv.ReadRequest(s);                                 // the second: read, then dropped
            },
            [](tcp::socket& s, ScriptedServer& srv) {
                if (srv.ReadRequest(s)) ScriptedServer::Answer(s);
            },
        });
        platform::http::Client client;
        // The pool lives with the event loop, so both exchanges run on one loop.
        asio::io_context io;
        std::vector<platform::Result<int>> results;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (const std::string& m : {std::string("GET"), method}) {
                platform::http::ClientRequest req;
                req.method = m;
                req.url = *platform::url::Parse(srv.url("/x"));
                auto resp = co_await client.Do(std::move(req));
                if (!resp) {
                    results.push_back(platform::Fail(resp.error()));
                    continue;
                }
                std::string body;
                co_await platform::http::ReadAll(*resp->body, body);
                results.push_back(resp->status);
            }
        }, asio::detached);
        io.run();
        ASSERT_EQ(results.size(), 2u);
        ASSERT_TRUE(results[0].has_value());
        if (idempotent) {
            ASSERT_TRUE(results[1].has_value()) << method << ": " << results[1].error().message();
            EXPECT_EQ(srv.requests.load(), 3) << method;
        } else {
            ASSERT_FALSE(results[1].has_value()) << method;
            EXPECT_EQ(results[1].error().message(), "EOF") << method;
            EXPECT_EQ(srv.requests.load(), 2) << method << " reached the server twice";
        }
    }
}

// Interim answers, the final one and its body in one write, then an answer whose header and
// body come in pieces: the bytes already read are parsed before the client waits for more.
TEST(HttpClient, AnswersReadWholeOrInPieces) {
    ScriptedServer srv({[](tcp::socket& s, ScriptedServer& srv) {
        if (!srv.ReadRequest(s)) return;
        asio::write(s, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                                "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello")));
        if (!srv.ReadRequest(s)) return;
        for (std::string piece : {"HTTP/1.1 200 OK\r\nTransfer-Enc", "oding: chunked\r\n\r\n3\r\nabc", "\r\n2\r\nde\r\n0\r\n\r\n"}) {
            asio::write(s, asio::buffer(piece));
            std::this_thread::sleep_for(30ms);
        }
    }});
    platform::http::Client client;
    asio::io_context io;
    std::vector<std::string> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            platform::http::ClientRequest req;
            req.method = "GET";
            req.url = *platform::url::Parse(srv.url("/x"));
            auto resp = co_await client.Do(std::move(req));
            if (!resp) {
                got.push_back("error: " + resp.error().message());
                continue;
            }
            std::string body;
            const auto ec = co_await platform::http::ReadAll(*resp->body, body);
            got.push_back(std::to_string(resp->status) + " " + body + (ec ? " " + ec.message() : ""));
        }
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"201 hello", "200 abcde"}));
    EXPECT_EQ(srv.connections.load(), 1);
}

// An answer whose header the client cannot hold is an error, not a crash.
TEST(HttpClient, OversizedAnswerHeadersAreAnError) {
    for (size_t value : {size_t{70000}, size_t{2 << 20}}) {
        ScriptedServer srv({[value](tcp::socket& s, ScriptedServer& srv) {
            if (!srv.ReadRequest(s)) return;
            boost::system::error_code ec;
            asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nX-Big: " + std::string(value, 'a') + "\r\nContent-Length: 0\r\n\r\n"), ec);
        }});
        platform::http::Client client;
        auto r = Do(client, "GET", srv.url("/"));
        ASSERT_FALSE(r.has_value()) << value;
        EXPECT_TRUE(r.error().message().starts_with("net/http: server response headers exceeded")) << r.error().message();
    }
}

// Fields inherited from another map go out in their own places, carrying the request's own
// values when it has a field of that name (none: the field is left out) and left out when
// skipped; the request's other fields follow in their order.
TEST(HttpClient, InheritedFieldsAreSentInPlaceBeneathTheRequestsOwn) {
    platform::http::Headers inbound;
    for (const auto& [name, value] : {std::pair{"Accept", "*/*"}, {"Cookie", "a=1"}, {"cookie", "b=2"}, {"X-Drop", "x"},
                                      {"X-Gone", "y"}, {"X-Multi", "1"}, {"X-Multi", "2"}, {"Te", "trailers"}}) {
        inbound.Add(name, value);
    }
    std::string head;
    {
        ScriptedServer srv({[](tcp::socket& s, ScriptedServer& srv) {
            if (srv.ReadRequest(s)) ScriptedServer::Answer(s);
        }});
        platform::http::Client client;
        asio::io_context io;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            platform::http::ClientRequest req;
            req.url = *platform::url::Parse(srv.url("/x"));
            req.inherited = &inbound;
            req.inherited_skip = [](std::string_view name) { return name == "X-Drop" || name == "Te"; };
            req.header.Set("X-Added", "new\r\nX-Injected: 1\n");  // line breaks cannot start a field
            req.header.Set("cookie", "a=1");
            req.header.Set("Te", "trailers");
            req.header.Set("X-Gone", "");
            req.header.MutableValues("X-Gone")->clear();
            auto resp = co_await client.Do(std::move(req));
            if (!resp) co_return;
            std::string body;
            co_await platform::http::ReadAll(*resp->body, body);
        }, asio::detached);
        io.run();
        head = srv.last_head;
    }
    ASSERT_TRUE(head.starts_with("GET /x HTTP/1.1\r\nHost: ")) << head;
    EXPECT_EQ(head.substr(head.find("\r\n", head.find("Host: ")) + 2),
              "Accept: */*\r\nCookie: a=1\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
              "X-Added: new  X-Injected: 1 \r\nTe: trailers\r\n\r\n");
}

}  // namespace
