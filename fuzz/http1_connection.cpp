// Fuzz target for the HTTP/1.1 connection: arbitrary bytes from a client, through an
// in-memory stream, into the server's real request loop (parser, limits, bodies in both
// framings, pipelining, 100-continue, upgrades, responses of every shape). Whatever the
// bytes, nothing crashes, nothing throws out of the loop, and the connection ends once the
// client's bytes are exhausted.
//
// Built with -DBRIVEL_FUZZ=ON as build/bin/fuzz_http1_connection (g++: the stand-alone
// mutating driver at the end; clang with -DBRIVEL_LIBFUZZER: a libFuzzer target).
#include <boost/beast/_experimental/test/stream.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/http/http1_connection.h"

namespace {

namespace asio = boost::asio;
using MemoryStream = boost::beast::test::stream;
using platform::http::Request;
using platform::http::ResponseWriter;

// A handler that exercises what real handlers do with a request: read the body (all of it,
// part of it, or none), answer short or long, stream with flushes, take the connection over.
asio::awaitable<void> Handle(ResponseWriter& w, Request& r) {
    const char mode = r.path.size() > 1 ? r.path[1] : 'a';
    std::string body;
    if (mode != 'n') co_await platform::http::ReadAll(*r.body, body, mode == 'p' ? 100 : 1 << 20);
    if (mode == 'u') {
        if (auto conn = w.Hijack()) {
            co_await conn->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
            char buf[64];
            co_await conn->Read(std::span<char>(buf, sizeof buf));
            conn->Close();
            co_return;
        }
    }
    if (mode == 'x') throw std::runtime_error("handler failure");
    w.Header().Set("X-Fields", std::to_string(r.header.size()));
    if (mode == 'l') w.Header().Set("Content-Length", std::to_string(body.size() / 2));
    if (mode == 's') w.WriteHeader(204);
    co_await w.Write(body);
    if (mode == 'f') {
        co_await w.Flush();
        co_await w.Write(std::string(5000, 'z'));
    }
}

platform::http::ServerOptions Options() {
    platform::http::ServerOptions o;
    o.handler = Handle;
    o.max_header_bytes = 16 << 10;  // small, so that the limits are reached by fuzzed inputs
    o.read_header_timeout = o.read_timeout = o.write_timeout = o.idle_timeout = std::chrono::milliseconds(200);
    return o;
}

// (A named coroutine: GCC 12 cannot emit a coroutine lambda defined in an extern "C" function.)
asio::awaitable<void> Serve(platform::http::Server::Impl& srv, std::shared_ptr<platform::http::ConnTracker> tracker,
                            std::shared_ptr<MemoryStream> stream, bool& done) {
    platform::http::http1::Connection<MemoryStream> conn(srv, std::move(tracker), std::move(stream), "192.0.2.1:1234",
                                                         std::nullopt);
    co_await conn.Run();
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::http::Server::Impl srv(Options());
    asio::io_context ioc;
    auto server = std::make_shared<MemoryStream>(ioc);
    MemoryStream client(ioc);
    client.connect(*server);
    boost::system::error_code ignored;
    client.write_some(asio::buffer(data, size), ignored);
    client.close();  // the client's bytes end here; what the server writes stays readable
    auto tracker = std::make_shared<platform::http::ConnTracker>(ioc.get_executor());
    bool done = false;
    asio::co_spawn(
        ioc, Serve(srv, tracker, server, done),
        [](std::exception_ptr e) {
            if (e) {
                std::fprintf(stderr, "exception left the connection\n");
                std::abort();
            }
        });
    ioc.run_for(std::chrono::seconds(5));
    if (!done) {
        std::fprintf(stderr, "connection did not end after the client's bytes\n");
        std::abort();
    }
    return 0;
}

#ifndef BRIVEL_LIBFUZZER

#include "standalone_driver.h"

namespace {

constexpr std::string_view kTokens[] = {
    "GET / HTTP/1.1\r\n", "POST /a HTTP/1.1\r\n", "HTTP/1.0", "Host: h\r\n", "\r\n", "\r\n\r\n",
    "Content-Length: 5\r\n", "Content-Length: 18446744073709551616\r\n", "Transfer-Encoding: chunked\r\n",
    "Transfer-Encoding: gzip\r\n", "5\r\nhello\r\n", "0\r\n\r\n", "0\r\nX-T: 1\r\n\r\n", ";ext=1", "ffffffffffffffffff\r\n",
    "Expect: 100-continue\r\n", "Connection: close\r\n", "Connection: Upgrade\r\nUpgrade: websocket\r\n",
    "X-A: ", "\t", " ", ":", "%", "%zz", "?q=1", "http://h/p", "*", "\x80", "\0",
};

const std::vector<std::string> kSeeds = {
    "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /n HTTP/1.1\r\nHost: h\r\n\r\nGET /f HTTP/1.1\r\nHost: h\r\n\r\nGET /s HTTP/1.0\r\n\r\n",
    "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloPOST /l HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd",
    "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n",
    "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "GET /u HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nframe",
    "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET http://other/p?q=%41 HTTP/1.1\r\nHost: h\r\nHost: i\r\nCookie: a=b\r\nX: " + std::string(20000, 'v') + "\r\n\r\n",
};

}  // namespace

int main(int argc, char** argv) { return fuzzdriver::RunStandalone(argc, argv, kSeeds, kTokens, 300); }

#endif  // BRIVEL_LIBFUZZER
