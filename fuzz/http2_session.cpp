// Fuzz target for the HTTP/2 server session: arbitrary bytes from a client, through an
// in-memory transport, into the real session (nghttp2 framing and HPACK, our header-list
// limits, stream dispatch, bodies, responses, resets, time limits). Whatever the bytes,
// nothing crashes, nothing throws out of the session, and the session ends once the client's
// bytes are exhausted.
//
// Built with -DBRIVEL_FUZZ=ON as build/bin/fuzz_http2_session (g++: the stand-alone mutating
// driver at the end; clang with -DBRIVEL_LIBFUZZER: a libFuzzer target).
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>

#include "platform/http/h2_session.h"

namespace {

namespace asio = boost::asio;
using platform::http::ReadResult;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::WriteResult;

// The client's bytes, handed out in pieces; between pieces the reader yields so that stream
// handlers get to run, as they would while a real client's next packet is on its way.
class MemoryTransport final : public platform::http::H2Transport {
public:
    explicit MemoryTransport(std::string_view input) : input_(input) {}
    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
        for (int i = 0; i < 4; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (closed_ || input_.empty()) co_return ReadResult{0, asio::error::eof};
        // Piece sizes vary with the input so that frames are split at many places.
        const size_t piece = std::min<size_t>({buf.size(), input_.size(), 1 + static_cast<unsigned char>(input_[0]) * 64u});
        std::memcpy(buf.data(), input_.data(), piece);
        input_.remove_prefix(piece);
        co_return ReadResult{piece, {}};
    }
    asio::awaitable<WriteResult> Write(std::string_view data) override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (closed_) co_return WriteResult{0, asio::error::connection_reset};
        co_return WriteResult{data.size(), {}};
    }
    void CancelRead() override { input_ = {}; }
    void Close() override { closed_ = true; }

private:
    std::string_view input_;
    bool closed_ = false;
};

asio::awaitable<void> Handle(ResponseWriter& w, Request& r) {
    const char mode = r.path.size() > 1 ? r.path[1] : 'a';
    std::string body;
    if (mode != 'n') co_await platform::http::ReadAll(*r.body, body, mode == 'p' ? 100 : 1 << 20);
    if (mode == 'x') throw std::runtime_error("handler failure");
    w.Header().Set("X-Fields", std::to_string(r.header.size()));
    if (mode == 'l') w.Header().Set("Content-Length", std::to_string(body.size() / 2));
    if (mode == 's') w.WriteHeader(304);
    co_await w.Write(body);
    if (mode == 'f') {
        co_await w.Flush();
        co_await w.Write(std::string(300000, 'z'));  // past the per-stream output bound
    }
}

platform::http::ServerOptions Options() {
    platform::http::ServerOptions o;
    o.handler = Handle;
    o.max_header_bytes = 16 << 10;
    o.read_header_timeout = o.read_timeout = o.write_timeout = o.idle_timeout = std::chrono::milliseconds(500);
    return o;
}

// (A named coroutine: GCC 12 cannot emit a coroutine lambda defined in an extern "C" function.)
asio::awaitable<void> Serve(platform::http::Server::Impl& srv, std::shared_ptr<platform::http::ConnTracker> tracker,
                            std::string_view input, bool& done) {
    // Named, not temporaries: GCC 12 may destroy a temporary made in a co_await's arguments twice.
    std::unique_ptr<platform::http::H2Transport> transport = std::make_unique<MemoryTransport>(input);
    std::string remote = "192.0.2.1:1234";
    platform::http::TLSState tls;
    co_await platform::http::ServeHttp2Session(srv, std::move(tracker), std::move(transport), std::move(remote),
                                               std::move(tls));
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::http::Server::Impl srv(Options());
    asio::io_context ioc;
    auto tracker = std::make_shared<platform::http::ConnTracker>(ioc.get_executor());
    bool done = false;
    asio::co_spawn(
        ioc, Serve(srv, tracker, std::string_view(reinterpret_cast<const char*>(data), size), done),
        [](std::exception_ptr e) {
            if (e) {
                std::fprintf(stderr, "exception left the session\n");
                std::abort();
            }
        });
    ioc.run_for(std::chrono::seconds(5));
    if (!done) {
        std::fprintf(stderr, "session did not end after the client's bytes\n");
        std::abort();
    }
    return 0;
}

#ifndef BRIVEL_LIBFUZZER

#include "standalone_driver.h"

namespace {

using namespace std::literals;

// What a real client sends, produced by nghttp2's own client side.
std::string ClientBytes(const std::function<void(nghttp2_session*)>& submit) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, cbs, nullptr);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    submit(session);
    std::string out;
    for (;;) {
        const uint8_t* p = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &p);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    nghttp2_session_del(session);
    return out;
}

nghttp2_nv Field(const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

void SubmitRequest(nghttp2_session* s, const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::pair<const char*, std::string>> extra = {}) {
    static const std::string kScheme = "https", kAuthority = "h";
    std::vector<nghttp2_nv> nva = {Field(":method", method), Field(":path", path), Field(":scheme", kScheme),
                                   Field(":authority", kAuthority)};
    for (auto& [n, v] : extra) nva.push_back(Field(n, v));
    // The data source must outlive the send loop, and stay where it is while more are added.
    static std::deque<std::string> bodies;
    bodies.push_back(body);
    nghttp2_data_provider prd{};
    prd.source.ptr = &bodies.back();
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                           void*) -> ssize_t {
        auto* b = static_cast<std::string*>(src->ptr);
        const size_t n = std::min(len, b->size());
        std::memcpy(buf, b->data(), n);
        b->erase(0, n);
        if (b->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    };
    nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), body.empty() ? nullptr : &prd, nullptr);
}

std::string HpackInt(uint8_t prefix_bits, uint8_t first, size_t v) {
    const size_t max = (1u << prefix_bits) - 1;
    std::string out;
    if (v < max) {
        out += static_cast<char>(first | v);
        return out;
    }
    out += static_cast<char>(first | max);
    v -= max;
    while (v >= 128) {
        out += static_cast<char>((v % 128) | 128);
        v /= 128;
    }
    out += static_cast<char>(v);
    return out;
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += static_cast<char>(stream >> 24);
    f += static_cast<char>(stream >> 16);
    f += static_cast<char>(stream >> 8);
    f += static_cast<char>(stream);
    return f + payload;
}

// One large value put in the dynamic table, then referenced with one byte each.
std::string CompressionBomb() {
    std::string block = "\x82\x84\x87";  // :method GET, :path /, :scheme https
    block += HpackInt(6, 0x40, 0);      // literal with incremental indexing, new name
    block += HpackInt(7, 0, 3) + "x-a";
    block += HpackInt(7, 0, 4000) + std::string(4000, 'v');
    while (block.size() < 16000) block += '\xbe';  // index 62: the entry just added
    return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + Frame(4, 0, 0, "") +
           Frame(1, 0x05, 1, block);
}

std::vector<std::string> Seeds() {
    return {
        ClientBytes([](nghttp2_session* s) { SubmitRequest(s, "GET", "/"); }),
        ClientBytes([](nghttp2_session* s) {
            SubmitRequest(s, "POST", "/a", std::string(40000, 'b'), {{"content-length", "40000"}});
            SubmitRequest(s, "GET", "/f");
            SubmitRequest(s, "HEAD", "/s");
            SubmitRequest(s, "GET", "/x?q=%41", "", {{"cookie", "a=1"}, {"cookie", "b=2"}});
        }),
        ClientBytes([](nghttp2_session* s) {
            SubmitRequest(s, "POST", "/p", std::string(300, 'c'));
            nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, 1, NGHTTP2_CANCEL);
            SubmitRequest(s, "GET", "/n", "", {{"x-big", std::string(15000, 'v')}});
            nghttp2_submit_ping(s, NGHTTP2_FLAG_NONE, nullptr);
            nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        }),
        CompressionBomb(),
    };
}

constexpr std::string_view kTokens[] = {
    "\x00\x00\x00\x04\x00\x00\x00\x00\x00"sv,  // empty SETTINGS
    "\x00\x00\x08\x06\x00\x00\x00\x00\x00"sv,  // PING header
    "\x00\x00\x04\x03\x00\x00\x00\x00\x01"sv,  // RST_STREAM on stream 1
    "\x00\x00\x04\x08\x00\x00\x00\x00\x01"sv,  // WINDOW_UPDATE on stream 1
    "\x00\x00\x00\x09\x04\x00\x00\x00\x01"sv,  // empty CONTINUATION ending the headers
    "\x00\x00\x00\x00\x01\x00\x00\x00\x01"sv,  // empty DATA ending stream 1
    "\xbe"sv, "\x82"sv, "\x84"sv, "\x40\x03x-a"sv, "\x7f\xa1\x1e"sv,
};

}  // namespace

int main(int argc, char** argv) { return fuzzdriver::RunStandalone(argc, argv, Seeds(), kTokens, 300); }

#endif  // BRIVEL_LIBFUZZER
