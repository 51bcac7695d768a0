// The coordinator API proxy between two real loopback servers: a stand-in coordinator and
// the dashboard's front.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../../support/http_client.h"
#include "../../support/json.h"
#include "dashboard/handler.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/encode.h"
#include "platform/url.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::RawClient;

// Runs a real HTTP server on a loopback port for the lifetime of the object. ListenAndServe
// blocks, so it gets its own thread, and the destructor stops the server before it joins that
// thread.
class Listener {
public:
    explicit Listener(platform::http::Handler h, std::chrono::milliseconds write_timeout = 30s,
                      std::optional<platform::http::TLSFiles> tls = std::nullopt) {
        platform::http::ServerOptions o;
        o.write_timeout = write_timeout;
        o.tls = std::move(tls);
        // Port 0 lets the system choose a free port, so tests can run side by side; addr() reports
        // the one chosen.
        o.addr = "127.0.0.1:0";
        o.handler = std::move(h);
        o.threads = 2;
        server_ = std::make_unique<platform::http::Server>(std::move(o));
        thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
        // The port is known only once the background thread has bound it, and callers use addr()
        // right after construction. The wait polls every 2 ms, at most 500 times, so about one
        // second.
        for (int i = 0; i < 500 && server_->BoundAddress().empty(); ++i) std::this_thread::sleep_for(2ms);
    }
    ~Listener() {
        (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
        // The join can finish only after ListenAndServe has returned, which is why the shutdown
        // request comes first.
        thread_.join();
    }
    std::string addr() const { return server_->BoundAddress(); }

private:
    std::unique_ptr<platform::http::Server> server_;
    std::thread thread_;
};

// What the stand-in coordinator answers.
asio::awaitable<void> Coordinator(ResponseWriter& w, Request& r) {
    if (r.path.ends_with("/v1/events")) {
        w.Header().Set("Content-Type", "text/event-stream");
        co_await w.Write("data: first\n\n");
        // The flush pushes the first event out before the pause; without it both events could
        // leave together and the streaming test would prove nothing.
        co_await w.Flush();
        asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await w.Write("data: second\n\n");
        co_return;
    }
    if (r.path.ends_with("/v1/ws")) {
        // The handler takes over the connection and writes the 101 response itself as raw bytes.
        // From there on it echoes whatever arrives, with no HTTP framing.
        auto conn = w.Hijack();
        co_await conn->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
        char buf[1024];
        for (;;) {
            auto rr = co_await conn->Read(std::span<char>(buf, sizeof buf));
            // Bytes can arrive together with an error, so they are echoed before the error ends
            // the loop.
            if (rr.n) co_await conn->Write("echo:" + std::string(buf, rr.n));
            if (rr.ec) break;
        }
        conn->Close();
        co_return;
    }
    std::string body;
    co_await platform::http::ReadAll(*r.body, body);
    if (r.path.ends_with("/v1/mirror")) {
        // The body back as it came: with its length, or (?stream) in three flushed pieces.
        if (r.raw_query != "stream") {
            w.Header().Set("Content-Length", std::to_string(body.size()));
            co_await w.Write(body);
            co_return;
        }
        // Integer division decides the pieces: 513 bytes go out as three of 171, while 511 go out
        // as three of 170 and a last one of 1. For a body of one byte the third is 0, and the max
        // with 1 keeps the loop moving. An empty body skips the loop.
        const size_t third = body.size() / 3;
        for (size_t at = 0; at < body.size(); at += std::max<size_t>(third, 1)) {
            co_await w.Write(std::string_view(body).substr(at, std::max<size_t>(third, 1)));
            co_await w.Flush();
        }
        co_return;
    }
    // The request as the coordinator saw it, as one JSON object.
    std::string o = "{";
    // Each member leaves a trailing comma, which is valid only because the headers object always
    // follows the last one.
    auto member = [&o](std::string_view key, std::string_view value) {
        platform::json::AppendString(o, key);
        o += ':';
        platform::json::AppendString(o, value);
        o += ',';
    };
    member("path", r.path);
    member("raw_path", r.raw_path);
    member("query", r.raw_query);
    member("host", r.host);
    member("method", r.method);
    member("body", body);
    o += "\"headers\":{";
    for (const auto& f : r.header.fields()) {
        // The last character tells whether this is the first field: right after the opening brace
        // no comma is due, after a closed array one is.
        if (o.back() != '{') o += ',';
        platform::json::AppendString(o, f.name);
        o += ":[";
        // Values are kept as an array so that a test can tell one header line from several with
        // the same name.
        for (size_t i = 0; i < f.values.size(); ++i) {
            if (i > 0) o += ',';
            platform::json::AppendString(o, f.values[i]);
        }
        o += ']';
    }
    o += "}}";
    w.Header().Set("Content-Type", "application/json");
    // Connection names X-Hop as a header for this hop alone, so the proxy has to remove X-Hop from
    // the answer. X-Coordinator is an ordinary header and shows that the rest still passes.
    w.Header().Set("Connection", "X-Hop");
    w.Header().Set("X-Hop", "must not pass");
    w.Header().Set("X-Coordinator", "yes");
    co_await w.Write(o);
}

// The dashboard side of a test: a proxy handler behind its own Listener, with the log lines
// collected in records. Members are destroyed in reverse order, so the listener stops its server
// before the handler, the mutex and the records go away. Keep listener last.
struct Front {
    std::vector<std::string> records;
    // The callback captures this and runs on server threads, so records is guarded by mu and the
    // object must stay where it was built. Tests take the same lock before they read records.
    platform::LoggerPtr logger = std::make_shared<platform::Logger>(
        "dashboard", [this](std::string_view l) {
            std::lock_guard lock(mu);
            records.emplace_back(l);
        });
    std::mutex mu;
    std::shared_ptr<brivel::dashboard::Handler> handler;
    std::unique_ptr<Listener> listener;

    explicit Front(const std::string& coordinator, std::chrono::milliseconds write_timeout = 30s,
                   std::optional<platform::http::TLSFiles> tls = std::nullopt) {
        // The result is dereferenced unchecked, so the coordinator argument has to be a URL that
        // NewHandler accepts.
        handler = *brivel::dashboard::Handler::NewHandler(logger, coordinator);
        // The lambda holds its own shared pointer to the handler. The write timeout applies to
        // this front listener; the coordinator's listener keeps its default of 30 seconds.
        listener = std::make_unique<Listener>(
            [h = handler](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await h->proxyAPI(w, r); },
            write_timeout, std::move(tls));
    }
};

// Parses all that follows the blank line after the header, so the response must contain that blank
// line and a JSON body.
testsupport::Json BodyJson(const std::string& response) {
    return testsupport::Json::Parse(response.substr(response.find("\r\n\r\n") + 4));
}

TEST(CoordinatorProxy, RewritesTheRequest) {
    Listener coordinator(Coordinator);
    // The base URL carries a path and a query of its own, to show how both are joined with the
    // request's: "/base" goes in front of the path and "tenant=7" in front of "a=1".
    Front front("http://" + coordinator.addr() + "/base?tenant=7");
    RawClient c(front.listener->addr());
    // One request packs in the cases to be rewritten: an escaped slash, two Cookie lines,
    // forwarding headers set by the client, a header named by Connection, and a chunked body.
    c.Send("POST /v1/echo%2Fx?a=1 HTTP/1.1\r\nHost: console.example\r\nCookie: s=1\r\nCookie: s=2\r\n"
           "X-Forwarded-For: 6.6.6.6\r\nForwarded: for=6.6.6.6\r\nConnection: keep-alive, X-Drop\r\nX-Drop: 1\r\n"
           "Keep-Alive: 5\r\nX-Keep: 2\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
    std::string resp = c.ReadResponse();
    ASSERT_TRUE(resp.starts_with("HTTP/1.1 200 OK")) << resp;
    EXPECT_EQ(resp.find("X-Hop"), std::string::npos) << resp;
    EXPECT_NE(resp.find("X-Coordinator: yes"), std::string::npos);
    auto o = BodyJson(resp);
    EXPECT_EQ(o["path"].as_string(), "/base/v1/echo/x");
    // The decoded path cannot tell %2F from a real slash, so the raw path has to travel along
    // unchanged.
    EXPECT_EQ(o["raw_path"].as_string(), "/base/v1/echo%2Fx");
    EXPECT_EQ(o["query"].as_string(), "tenant=7&a=1");
    EXPECT_EQ(o["host"].as_string(), "console.example");
    EXPECT_EQ(o["body"].as_string(), "body");
    const auto& h = o["headers"].as_object();
    // Of the two Cookie lines the first alone is passed on.
    EXPECT_EQ(h["Cookie"].strings(), std::vector<std::string>{"s=1"});
    EXPECT_EQ(h["X-Forwarded-For"].strings(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(h["X-Forwarded-Host"].strings(), std::vector<std::string>{"console.example"});
    EXPECT_EQ(h["X-Forwarded-Proto"].strings(), std::vector<std::string>{"http"});
    EXPECT_EQ(h["X-Keep"].strings(), std::vector<std::string>{"2"});
    // X-Drop goes because the request's Connection header names it; X-Keep, which is not named,
    // stays.
    for (const char* gone : {"Forwarded", "X-Drop", "Keep-Alive", "Connection"}) EXPECT_FALSE(h.contains(gone)) << gone;

    // The connection to the coordinator is reused for the next call.
    c.Send("GET /v1/echo HTTP/1.1\r\nHost: console.example\r\n\r\n");
    EXPECT_EQ(BodyJson(c.ReadResponse())["method"].as_string(), "GET");
}

// Bodies of every size cross the proxy whole both ways, whether their length is announced or
// they come in pieces of unknown length (the copy buffers start small and grow).
TEST(CoordinatorProxy, BodiesOfEverySizeArriveWhole) {
    Listener coordinator(Coordinator);
    Front front("http://" + coordinator.addr());
    platform::http::Client client(platform::http::ClientOptions{});
    // The sizes include an empty body, a single byte, values next to 512 and 4096, and two that
    // are far larger.
    for (const size_t size : {0, 1, 511, 513, 4095, 4096, 4097, 40000, 300000}) {
        for (const bool announced : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (announced ? " announced" : " streamed"));
            std::string sent(size, '\0');
            // Without the i / 7 term the letters would repeat every 26 bytes; with it they repeat
            // every 91, so a misplaced piece shows up unless it moved by a multiple of 91.
            for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
            std::string got;
            int status = 0;
            asio::io_context io;
            // The coroutine refers to locals of this loop by reference. That works because
            // io.run() below does not return until the coroutine has finished.
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                platform::http::ClientRequest req;
                req.method = "POST";
                req.url = *platform::url::Parse("http://" + front.listener->addr() + "/v1/mirror" + (announced ? "" : "?stream"));
                req.body = std::make_shared<platform::http::PrefixedReader>(sent, nullptr);
                // A length of -1 marks the size as unknown, which makes the request go out in
                // streamed form.
                req.content_length = announced ? static_cast<int64_t>(size) : -1;
                auto resp = co_await client.Do(std::move(req));
                // A failed call leaves status at 0, so the check for 200 below reports it.
                if (!resp) co_return;
                status = resp->status;
                co_await platform::http::ReadAll(*resp->body, got);
            }, asio::detached);
            io.run();
            EXPECT_EQ(status, 200);
            EXPECT_EQ(got.size(), sent.size());
            // Compared as a plain boolean, so a failure does not print two bodies of up to 300000
            // bytes.
            EXPECT_TRUE(got == sent);
        }
    }
}

TEST(CoordinatorProxy, StreamsEventsAsTheyCome) {
    Listener coordinator(Coordinator);
    Front front("http://" + coordinator.addr());
    RawClient c(front.listener->addr());
    const auto start = std::chrono::steady_clock::now();
    c.Send("GET /v1/events HTTP/1.1\r\nHost: h\r\n\r\n");
    // The coordinator sends its second event 1500 ms after the first. A read of 700 ms must
    // therefore see the first alone; a proxy that collected the whole answer would show nothing
    // yet.
    std::string first = c.ReadAll(700ms);
    EXPECT_NE(first.find("data: first"), std::string::npos) << first;
    EXPECT_EQ(first.find("data: second"), std::string::npos);
    // Confirms that the read ended before the second event was due, otherwise its absence above
    // would mean little.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    std::string rest = c.ReadResponse(3000ms);
    EXPECT_NE(rest.find("data: second"), std::string::npos) << rest;
}

TEST(CoordinatorProxy, UpgradesPassThrough) {
    Listener coordinator(Coordinator);
    Front front("http://" + coordinator.addr());
    RawClient c(front.listener->addr());
    c.Send("GET /v1/ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    std::string head = c.ReadResponse();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    c.Send("ping");
    // The exact match also proves that the proxy adds no chunk framing to the bytes after the
    // upgrade.
    EXPECT_EQ(c.ReadAll(500ms), "echo:ping");
}

TEST(CoordinatorProxy, CoordinatorDownIs502AndOneRecord) {
    // A port that nothing listens on.
    std::string dead;
    {
        // The inner scope ends before the front is built, so the port has been bound once and
        // released again when the proxy dials it.
        Listener gone(Coordinator);
        dead = gone.addr();
    }
    Front front("http://" + dead);
    for (int i = 0; i < 2; ++i) {
        RawClient c(front.listener->addr());
        c.Send("GET /v1/peers HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string r = c.ReadResponse();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << r;
        EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
        EXPECT_NE(r.find("X-Content-Type-Options: nosniff"), std::string::npos);
        // The text must follow the blank line directly, which also rules out a chunked body.
        EXPECT_TRUE(r.ends_with("\r\n\r\nCoordinator unavailable\n")) << r;
    }
    std::lock_guard lock(front.mu);
    // Two failed calls leave two records, one for each. The assertion stops the test before
    // records[0] is read from an empty vector.
    ASSERT_EQ(front.records.size(), 2u);
    auto rec = testsupport::Json::Parse(front.records[0]);
    EXPECT_EQ(rec["msg"].as_string(), "dashboard_api_proxy_error");
    EXPECT_EQ(rec["level"].as_string(), "error");
    EXPECT_EQ(rec["path"].as_string(), "/v1/peers");
    EXPECT_EQ(rec["error"].as_string(), "dial tcp " + dead + ": connect: connection refused");
}

// A coordinator that goes silent holds the call only until the dashboard's write limit: after
// it nothing more of the answer could reach the browser, so the coordinator connection is let go.
TEST(CoordinatorProxy, SilentCoordinatorIsReleasedAtTheWriteLimit) {
    // Set on a coordinator thread and read by the test thread, hence atomic. It is declared before
    // the listener so that it outlives the handler that refers to it.
    std::atomic<bool> released{false};
    Listener coordinator([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        w.Header().Set("Content-Type", "text/event-stream");
        if (!r.path.ends_with("/v1/stall")) {
            // Silent before the answer's header.
            asio::steady_timer t(co_await asio::this_coro::executor, 8s);
            r.gone->OnFire([&] { t.cancel(); });
            // With as_tuple the cancelled wait comes back as an error value instead of an
            // exception, so the handler can simply return.
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        co_await w.Write("data: one\n\n");
        co_await w.Flush();
        asio::steady_timer t(co_await asio::this_coro::executor, 8s);
        // The callback fires when the caller's side of this request has gone. It notes the release
        // and cancels the 8 s timer, so the handler does not sit out its full wait.
        r.gone->OnFire([&] {
            released = true;
            t.cancel();
        });
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    // A write limit well above scheduling noise (sanitizer builds, loaded machines).
    Front front("http://" + coordinator.addr(), 1500ms);
    RawClient c(front.listener->addr());
    c.Send("GET /v1/stall HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client stays; the dashboard ends the exchange (and the connection) at its write limit,
    // long before the coordinator's 8 s are up.
    const std::string got = c.ReadAll(4000ms);
    EXPECT_NE(got.find("data: one"), std::string::npos) << got;
    // The client may see its connection end a moment before the coordinator sees the call go.
    for (auto deadline = std::chrono::steady_clock::now() + 2s; !released && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(released);

    // Before the answer: the call is abandoned with the deadline named in the record.
    RawClient c2(front.listener->addr());
    c2.Send("GET /v1/thinking HTTP/1.1\r\nHost: h\r\n\r\n");
    (void)c2.ReadAll(3000ms);
    std::lock_guard lock(front.mu);
    // Just one record for two abandoned calls: the stalled stream had already begun its answer and
    // logs nothing, while the call that got no header is logged.
    ASSERT_EQ(front.records.size(), 1u);
    auto rec = testsupport::Json::Parse(front.records[0]);
    EXPECT_EQ(rec["msg"].as_string(), "dashboard_api_proxy_error");
    EXPECT_EQ(rec["error"].as_string(), "context deadline exceeded");
}

// A self-signed certificate pair in a fresh temporary directory.
platform::http::TLSFiles MakeCertificate() {
    // A writable array, because mkdtemp replaces the X characters in place; the name is copied out
    // only afterwards.
    char dir[] = "/tmp/brivel-proxy-test.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                            "/key.pem -out " + d + "/cert.pem -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                            ">/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {d + "/cert.pem", d + "/key.pem", ""};
}

// curl over HTTP/2: the status it saw (000 when the stream was reset) and how long it took.
std::pair<std::string, std::chrono::milliseconds> CurlHttp2(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    // The -k option accepts the self-signed certificate, and --max-time keeps a hung stream from
    // blocking the test beyond 8 seconds. The body is discarded, so the output is the status code
    // alone.
    FILE* p = popen(("curl -sk --http2 --max-time 8 -o /dev/null -w '%{http_code}' " + url + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[64];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return {out, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// The same limit holds for a stream of an HTTP/2 connection: the stream is reset at the write
// limit and the coordinator call is abandoned with it.
TEST(CoordinatorProxy, SilentCoordinatorIsReleasedAtTheWriteLimitOverHttp2) {
    // A counter instead of a flag, because both calls below have to be released.
    std::atomic<int> released{0};
    Listener coordinator([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.path.ends_with("/v1/stall")) {
            w.Header().Set("Content-Type", "text/event-stream");
            co_await w.Write("data: one\n\n");
            co_await w.Flush();
        }
        // Both paths wait here: /v1/stall after it has sent one event, the other before it has
        // sent anything.
        asio::steady_timer t(co_await asio::this_coro::executor, 8s);
        r.gone->OnFire([&] {
            ++released;
            t.cancel();
        });
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    const auto tls = MakeCertificate();
    Front front("http://" + coordinator.addr(), 1500ms, tls);
    for (const char* path : {"/v1/stall", "/v1/thinking"}) {
        auto [status, took] = CurlHttp2("https://" + front.listener->addr() + path);
        // The write limit is 1.5 s and both the coordinator's wait and curl's own limit are 8 s,
        // so ending within 5 s shows that the dashboard ended the stream.
        EXPECT_LT(took, 5s) << path;
    }
    // curl can return before the coordinator notices that the call is gone, so the count gets up
    // to two more seconds.
    for (int i = 0; i < 200 && released < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(released.load(), 2);
    std::lock_guard lock(front.mu);
    ASSERT_EQ(front.records.size(), 1u);
    auto rec = testsupport::Json::Parse(front.records[0]);
    EXPECT_EQ(rec["msg"].as_string(), "dashboard_api_proxy_error");
    EXPECT_EQ(rec["error"].as_string(), "context deadline exceeded");
    // The front received a copy of tls, so the path is still available here for the cleanup.
    std::filesystem::remove_all(std::filesystem::path(tls.cert_file).parent_path());
}

}  // namespace
