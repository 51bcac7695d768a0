// Component tests of the HTTP/1.1 server on a real loopback socket.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include "../../support/http_client.h"
#include "platform/http/server.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::RawClient;
namespace asio = boost::asio;

// Runs a server on an ephemeral loopback port for the life of the fixture.
class TestServer {
public:
    // Port 0 lets the system pick a free port, which is known only once the server thread has
    // bound it. The constructor therefore polls BoundAddress, up to 500 times with 2 ms between
    // tries, or about a second, before it stores the address for the clients.
    explicit TestServer(Handler h, std::chrono::milliseconds header_timeout = 5000ms) {
        platform::http::ServerOptions o;
        o.addr = "127.0.0.1:0";
        o.handler = std::move(h);
        o.read_header_timeout = header_timeout;
        // With two threads, handlers of different connections can run at the same time, so the
        // tests guard what their handlers share with atomics or a mutex.
        o.threads = 2;
        server_ = std::make_unique<platform::http::Server>(std::move(o));
        thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
        for (int i = 0; i < 500 && server_->BoundAddress().empty(); ++i) std::this_thread::sleep_for(2ms);
        addr_ = server_->BoundAddress();
    }
    ~TestServer() { Stop(); }
    // Asks the server to shut down by a deadline counted from now, then joins its thread and
    // returns what Shutdown reported. The join happens even when the deadline was missed. A later
    // call, such as the destructor's after an explicit Stop, finds nothing to join and returns at
    // once.
    platform::Status Stop(std::chrono::milliseconds deadline = 5000ms) {
        if (!thread_.joinable()) return {};
        auto r = server_->Shutdown(std::chrono::steady_clock::now() + deadline);
        thread_.join();
        return r;
    }
    const std::string& addr() const { return addr_; }
    // Written by the server thread when ListenAndServe returns, so it may be read only after Stop
    // has joined that thread.
    platform::Status result_;

private:
    std::unique_ptr<platform::http::Server> server_;
    std::thread thread_;
    std::string addr_;
};

// Puts the decoded path and the raw query into the answer, so a test can tell which request it
// belongs to.
asio::awaitable<void> Hello(ResponseWriter& w, Request& r) {
    co_await w.Write("hello " + r.path + " q=" + r.raw_query);
}

// Reads the body to its end or to the first error, then reports the request's length and the
// outcome in header fields and echoes the bytes. The fields are set before Write because the
// header may leave with the first body bytes. A failed read still gets an answer, which lets a
// test see the error from outside.
asio::awaitable<void> Echo(ResponseWriter& w, Request& r) {
    std::string body;
    auto ec = co_await platform::http::ReadAll(*r.body, body);
    w.Header().Set("X-Content-Length", std::to_string(r.content_length));
    w.Header().Set("X-Read-Error", ec ? "1" : "0");
    co_await w.Write("got:" + body);
}

TEST(HttpServer, KeepAliveAndDefaults) {
    TestServer srv(Hello);
    RawClient c(srv.addr());
    // Both requests leave in one write, so the second is already waiting while the first is
    // handled; the answers must come back in the same order.
    c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string r1 = c.ReadResponse();
    std::string r2 = c.ReadResponse();
    EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
    // The body "hello /a b q=x=1" is 16 bytes long: %20 has become one space in the path, while
    // the query is passed on as sent.
    EXPECT_NE(r1.find("Content-Length: 16\r\n"), std::string::npos) << r1;
    EXPECT_NE(r1.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r1;
    EXPECT_NE(r1.find("Date: "), std::string::npos);
    EXPECT_TRUE(r1.ends_with("\r\n\r\nhello /a b q=x=1")) << r1;
    EXPECT_TRUE(r2.ends_with("hello /two q=")) << r2;
}

// A handler's field value goes out without its surrounding blanks and on one line.
TEST(HttpServer, FieldValuesCannotBreakTheHeaderBlock) {
    TestServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.Header().Set("X-Value", " \tfirst\r\nX-Injected: 1\nlast \t");
        co_await w.Write("ok");
    });
    RawClient c(srv.addr());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string r = c.ReadResponse();
    // Each CR and each LF turns into one space, hence the two blanks after "first" and the single
    // one before "last".
    EXPECT_NE(r.find("\r\nX-Value: first  X-Injected: 1 last\r\n"), std::string::npos) << r;
    // The search includes the preceding line break because the name itself still occurs,
    // harmlessly, inside the value of X-Value.
    EXPECT_EQ(r.find("\r\nX-Injected"), std::string::npos) << r;
}

TEST(HttpServer, LargeResponseIsChunkedAndHeadHasNoBody) {
    TestServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.Header().Set("Content-Type", "text/html");
        // At 5000 bytes with no length set, the answer goes out in chunks, whereas the short one
        // in KeepAliveAndDefaults was given a Content-Length.
        co_await w.Write(std::string(5000, 'x'));
    });
    RawClient c(srv.addr());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_NE(r.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r.substr(0, 300);
    EXPECT_TRUE(r.ends_with("\r\n0\r\n\r\n"));
    c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
    // A HEAD answer may describe a body that does not follow, so the test collects whatever
    // arrives within 500 ms and checks that it stops at the blank line.
    std::string h = c.ReadAll(500ms);
    EXPECT_TRUE(h.starts_with("HTTP/1.1 200 OK\r\n")) << h;
    EXPECT_TRUE(h.ends_with("\r\n\r\n")) << h;
}

TEST(HttpServer, RequestBodies) {
    TestServer srv(Echo);
    struct Case {
        const char* name;
        std::string request;
        std::string want_body;
        // The value the handler sees in content_length: -1 when the body is chunked and its size
        // is not known up front, 0 when there is no body.
        std::string want_length;
    } cases[] = {
        {"content-length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde", "got:abcde", "5"},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "got:abcde", "-1"},
        {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "got:", "0"},
    };
    for (const auto& tc : cases) {
        RawClient c(srv.addr());
        c.Send(tc.request);
        std::string r = c.ReadResponse();
        EXPECT_TRUE(r.ends_with(tc.want_body)) << tc.name << ": " << r;
        EXPECT_NE(r.find("X-Content-Length: " + tc.want_length + "\r\n"), std::string::npos) << tc.name << ": " << r;
        EXPECT_NE(r.find("X-Read-Error: 0"), std::string::npos) << tc.name;
    }
    // All of them in one write, then a header and a body that arrive in pieces: the bytes
    // already read are parsed before the connection waits for more.
    RawClient c(srv.addr());
    std::string all;
    for (const auto& tc : cases) all += tc.request;
    // Three whole requests and the start of a fourth, cut inside the name Content-Length. The next
    // write completes the header and brings half the body, and the last three bytes follow 50 ms
    // later, so parsing has to resume once within a header and once within a body.
    c.Send(all + "POST / HTTP/1.1\r\nHost: h\r\nContent-");
    for (const auto& tc : cases) EXPECT_TRUE(c.ReadResponse().ends_with(tc.want_body)) << tc.name << " pipelined";
    c.Send("Length: 6\r\n\r\nabc");
    std::this_thread::sleep_for(50ms);
    c.Send("def");
    EXPECT_TRUE(c.ReadResponse().ends_with("got:abcdef"));
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    TestServer srv(Echo);
    RawClient c(srv.addr());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The client holds its body back until it has seen the interim answer. Comparing the whole
    // text shows that nothing of the final response was sent before the body arrived.
    std::string interim = c.ReadAll(300ms);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("xyz");
    EXPECT_TRUE(c.ReadResponse().ends_with("got:xyz"));
}

TEST(HttpServer, MalformedRequestsAreRefused) {
    // Counts handler runs; a refused request must be answered without adding to it.
    std::atomic<int> calls{0};
    TestServer srv([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        ++calls;
        co_await w.Write("reached");
    });
    // The three 431 cases differ in what is too long. One field exceeds 1 MiB in the first; in the
    // others a single value or a single name of 65536 bytes is enough, although the header as a
    // whole is far smaller.
    struct Case {
        const char* name;
        std::string request;
        std::string want_prefix;
    } cases[] = {
        {"garbage", "\x16\x03\x01garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"conflicting lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        {"huge header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 8192, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"field past 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"name past 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(65536, 'n') + ": v\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& tc : cases) {
        RawClient c(srv.addr());
        // The server may answer and close before it has taken in the whole request, so a send that
        // breaks off midway is not a failure here.
        c.SendMayBeCutOff(tc.request);
        std::string r = c.ReadAll(2000ms);
        EXPECT_TRUE(r.starts_with(tc.want_prefix)) << tc.name << ": " << r.substr(0, 200);
        // A refusal also ends the connection. With the conflicting lengths, for instance, nobody
        // could say whether the next request starts after four bytes or after five.
        EXPECT_NE(r.find("Connection: close"), std::string::npos) << tc.name;
        EXPECT_TRUE(c.closed()) << tc.name;
    }
    // Has to come before the valid requests further down, which do reach the handler.
    EXPECT_EQ(calls.load(), 0);
    RawClient missing(srv.addr());
    missing.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(missing.ReadAll(1000ms).ends_with("400 Bad Request: missing required Host header"));
    // The server still serves everyone else.
    RawClient ok(srv.addr());
    ok.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(ok.ReadResponse().ends_with("reached"));
    // A CONNECT in authority form is a request like any other; the handler decides.
    RawClient tunnel(srv.addr());
    tunnel.Send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    EXPECT_TRUE(tunnel.ReadResponse().ends_with("reached"));
}

// Limits that apply once the handler reads the body: the request is cut off there, and only
// that connection ends.
TEST(HttpServer, BodyFramingLimits) {
    // Here the header is valid and the handler is already running when the limit is hit, so the
    // error appears in Echo's X-Read-Error field and not as a 4xx status.
    TestServer srv(Echo);
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"trailer past the block", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
                                       [] {
                                           std::string t;
                                           // Each field stays below 64 KiB, but twenty of them add
                                           // up to 1.2 million bytes, so it is the sum that breaks
                                           // the limit.
                                           for (int i = 0; i < 20; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(60000, 't') + "\r\n";
                                           return t;
                                       }() + "\r\n"},
        {"trailer field past 64 KiB", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                                          std::string(70000, 't') + "\r\n\r\n"},
        {"chunk extension past its line", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
                                              std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n"},
        {"chunk line that never ends", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
                                           std::string(200000, 'e')},
    };
    for (const auto& tc : cases) {
        RawClient c(srv.addr());
        c.SendMayBeCutOff(tc.request);
        std::string r = c.ReadAll(2000ms);
        EXPECT_NE(r.find("X-Read-Error: 1"), std::string::npos) << tc.name << ": " << r.substr(0, 300);
        EXPECT_NE(r.find("Connection: close"), std::string::npos) << tc.name;
        EXPECT_TRUE(c.closed()) << tc.name;
    }
    // Trailers within the limits are read and the connection is kept.
    RawClient ok(srv.addr());
    // The trailer field is as long as each of those in the first case, but here it comes alone.
    ok.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;e=1\r\na\r\n0\r\nX-T: " +
            std::string(60000, 't') + "\r\n\r\n");
    std::string r = ok.ReadResponse();
    EXPECT_TRUE(r.ends_with("got:a")) << r.substr(0, 300);
    EXPECT_EQ(r.find("Connection: close"), std::string::npos);
}

TEST(HttpServer, SlowHeadersAreCutOff) {
    TestServer srv(Hello, 300ms);
    RawClient c(srv.addr());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n");  // never finished
    const auto start = std::chrono::steady_clock::now();
    // The client would wait 3 s, so finishing in under 2.5 s shows that the server closed the
    // connection after its 300 ms timeout. It does so silently, without an error status.
    std::string r = c.ReadAll(3000ms);
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(r.empty()) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(HttpServer, FailingHandlerDropsOnlyItsConnection) {
    TestServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // Throws before anything is written, so the client gets no bytes, only the end of the
        // connection.
        if (r.path == "/boom") throw std::runtime_error("boom");
        co_await w.Write("fine");
    });
    RawClient bad(srv.addr());
    bad.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bad.ReadAll(1000ms), "");
    EXPECT_TRUE(bad.closed());
    RawClient good(srv.addr());
    good.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(good.ReadResponse().ends_with("fine"));
}

// A kept-alive connection answers its next request however long it stayed silent (its read
// buffer is given back after a short hold) and however the request's bytes arrive.
TEST(HttpServer, KeptAliveConnectionAnswersAfterAnySilence) {
    TestServer srv(Hello);
    struct Case {
        std::chrono::milliseconds silence;
        bool split;  // the next request arrives one byte first, then the rest
    };
    // Pairs each silence with both ways of sending. With 0 ms the request comes right after the
    // answer; with 150 ms it may find the read buffer already given back.
    for (const Case& tc : {Case{0ms, false}, Case{0ms, true}, Case{150ms, false}, Case{150ms, true}}) {
        RawClient c(srv.addr());
        c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_TRUE(c.ReadResponse().ends_with("hello /one q=")) << tc.silence.count();
        std::this_thread::sleep_for(tc.silence);
        const std::string next = "GET /two?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
        if (tc.split) {
            // A lone byte wakes the connection with an unfinished header, which must be kept until
            // the rest arrives 20 ms later.
            c.Send(next.substr(0, 1));
            std::this_thread::sleep_for(20ms);
            c.Send(next.substr(1));
        } else {
            c.Send(next);
        }
        const std::string r = c.ReadResponse();
        EXPECT_TRUE(r.ends_with("hello /two q=x=1")) << tc.silence.count() << " split " << tc.split << ": " << r;
    }
}

// A client that hangs up while its handler waits on something else is noticed, whether it
// leaves at once or after the handler has run for a while; a handler that keeps the signal of
// its request does not see it fire for a later request on the same connection.
TEST(HttpServer, ClientHangingUpDuringAHandlerIsNoticed) {
    std::atomic<int> noticed{0};
    std::mutex mu;
    // Holds the signals beyond the end of their requests, so they can be compared after both have
    // been answered.
    std::vector<std::shared_ptr<platform::http::ClientGone>> kept;
    TestServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path == "/keep") {
            std::lock_guard lock(mu);
            kept.push_back(r.gone);
            co_await w.Write("kept");
            co_return;
        }
        // Stands for the something else a handler waits on. Ten seconds is well past the 3 s the
        // test allows, so the wait cannot end by itself in time to hide a missed hang-up.
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        // The callback refers to t, which lives in this coroutine, so it must be cleared before
        // the handler returns.
        r.gone->OnFire([&] {
            ++noticed;
            t.cancel();
        });
        // as_tuple delivers the cancellation as a value. As an exception it would leave the
        // handler here and skip the Clear below.
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        r.gone->Clear();
    });
    for (auto stay : {0ms, 200ms}) {
        const int before = noticed;
        {
            // The client lives only in this block; its destruction at the closing brace is the
            // hang-up.
            RawClient c(srv.addr());
            c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
            std::this_thread::sleep_for(stay);
        }
        // Polls for up to 3 s, as the server notices the closed connection on its own threads.
        for (int i = 0; i < 300 && noticed == before; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(noticed.load(), before + 1) << stay.count();
    }
    RawClient c(srv.addr());
    for (int i = 0; i < 2; ++i) {
        c.Send("GET /keep HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_TRUE(c.ReadResponse().ends_with("kept"));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(kept.size(), 2u);
    // Both signals are still held, so equal pointers could only mean that the two requests shared
    // one.
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_FALSE(kept[0]->fired());
}

// The connection's writer keeps what the handler did, for the layers that report on it; an
// aborted response is cut off: no final chunk, and the connection is not reused.
TEST(HttpServer, WriterKeepsTheResponseRecordAndAbortCutsTheMessage) {
    std::mutex mu;
    std::vector<ResponseWriter::Record> seen;
    TestServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path == "/statuses") {
            w.WriteHeader(201);
            w.WriteHeader(404);  // ignored on the wire, still what the handler last asked for
            co_await w.Write("abc");
            co_await w.Write("de");
        } else if (r.path == "/implicit") {
            co_await w.Write("x");
        } else if (r.path == "/abort") {
            co_await w.Write("partial");
            // Puts the header and the first chunk on the wire, so the abort hits a message that
            // has already begun.
            co_await w.Flush();
            w.Abort();
        }
        // Every path that does not throw ends here, after its last write, so the record covers all
        // the handler did. The lock is taken with no co_await left, and so is not held across a
        // suspension.
        std::lock_guard lock(mu);
        seen.push_back(w.record());
    });
    RawClient c(srv.addr());
    // One connection handles its requests in turn, and all three answers are read before the next
    // client connects. This fixes the order of the records: 0 to 2 belong to these requests and 3
    // to the abort.
    c.Send("GET /statuses HTTP/1.1\r\nHost: h\r\n\r\nGET /implicit HTTP/1.1\r\nHost: h\r\n\r\nGET /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 201 Created\r\n"));
    c.ReadResponse();
    c.ReadResponse();
    RawClient cut(srv.addr());
    // The second request is sent along to show that nothing on this connection is handled after
    // the abort.
    cut.Send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\nGET /implicit HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string got = cut.ReadAll(2000ms);
    EXPECT_TRUE(cut.closed());
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("partial"), std::string::npos) << got;
    // This is the zero-size chunk that closes a chunked body; without it the client can tell that
    // the message was cut short.
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "an aborted message must not end cleanly: " << got;

    std::lock_guard lock(mu);
    // Three requests from the first connection and the aborted one. A fifth record would mean that
    // the request behind the abort had been run.
    ASSERT_EQ(seen.size(), 4u);
    // first_status is what went out, last_status what WriteHeader was last given, and bytes counts
    // both writes, 3 + 2 = 5.
    EXPECT_EQ(seen[0].first_status, 201);
    EXPECT_EQ(seen[0].last_status, 404);
    EXPECT_EQ(seen[0].bytes, 5);
    EXPECT_EQ(seen[1].first_status, 200);
    // Write alone supplied the 200; last_status stays 0 because the handler did not call
    // WriteHeader.
    EXPECT_EQ(seen[1].last_status, 0);
    EXPECT_EQ(seen[1].bytes, 1);
    // Still 0 because the record is taken inside the handler, before any status has been chosen
    // for it.
    EXPECT_EQ(seen[2].first_status, 0);
    EXPECT_EQ(seen[2].bytes, 0);
    EXPECT_TRUE(seen[3].aborted);
    EXPECT_FALSE(seen[0].aborted);
}

TEST(HttpServer, ShutdownLetsActiveRequestsFinish) {
    std::atomic<bool> started{false};
    auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        started = true;
        // Keeps the request active for 400 ms, long enough for the shutdown to begin while it runs
        // and far within Stop's default 5 s.
        asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await w.Write("finished");
    });
    // Connects but sends nothing, so the shutdown also meets a connection without a request.
    RawClient idle(srv->addr());
    RawClient busy(srv->addr());
    busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    while (!started) std::this_thread::sleep_for(1ms);
    std::string addr = srv->addr();
    // Stop blocks until the server is down, so it gets its own thread while this one reads the
    // answer that the shutdown has to wait for.
    std::thread stopper([&] { EXPECT_TRUE(srv->Stop().has_value()); });
    std::string r = busy.ReadAll(3000ms);
    stopper.join();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << r;
    EXPECT_TRUE(r.ends_with("finished")) << r;
    // Tells the client that no further request will be served on this connection.
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    EXPECT_EQ(idle.ReadAll(500ms), "");
    EXPECT_TRUE(idle.closed());
    // Stop has returned by now, so nothing listens on the port any more and connecting must fail.
    EXPECT_THROW(RawClient again(addr), boost::system::system_error);
}

TEST(HttpServer, ShutdownDeadlineReportsRemainingConnections) {
    std::atomic<bool> started{false};
    TestServer srv([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        started = true;
        asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await w.Write("late");
    });
    RawClient busy(srv.addr());
    busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    while (!started) std::this_thread::sleep_for(1ms);
    // The handler needs 1500 ms and the deadline is 200 ms, so it passes with the request still
    // running. Stop keeps the error from Shutdown and returns it once the server thread has ended.
    auto r = srv.Stop(200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(HttpServer, BindFailureIsReported) {
    TestServer first(Hello);
    platform::http::ServerOptions o;
    // The address of the first server includes the port it was really given, so binding it again
    // must collide.
    o.addr = first.addr();
    o.handler = Hello;
    platform::http::Server second(std::move(o));
    // Called directly on the test's thread: a failed bind is returned at once, so there is no
    // running server to stop.
    auto r = second.ListenAndServe();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "listen tcp " + first.addr() + ": bind: address already in use");
}

}  // namespace
