#pragma once
// HTTP/1.1 connections: keep-alive request loop, streaming request bodies, buffered or chunked
// responses, and the time limits of the server. The connection is a template over its byte
// stream (plain TCP, TLS, or an in-memory stream for fuzzing); what differs between streams
// is gathered in StreamOps.
#include <boost/beast/http/read.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "platform/http/h1_parser.h"
#include "platform/http/response_state.h"
#include "platform/http/server_impl.h"
#include "platform/http/target.h"

namespace platform::http::http1 {

namespace bhttp = beast::http;
using RequestParser = H1Parser<true>;

// What the connection needs of its stream beyond reading and writing. The default serves
// streams without a socket (fuzzing): no timers, no readiness waits.
template <class Stream>
struct StreamOps {
    static constexpr bool kPlainSocket = false;
    static void SetDeadline(Stream&, Clock::time_point) {}
    static void ClearDeadline(Stream&) {}
    static void Close(Stream& s) { s.close(); }
    static void ShutdownSend(Stream&) {}
};

template <>
struct StreamOps<beast::tcp_stream> {
    static constexpr bool kPlainSocket = true;
    static void SetDeadline(beast::tcp_stream& s, Clock::time_point t) { s.expires_at(t); }
    static void ClearDeadline(beast::tcp_stream& s) { s.expires_never(); }
    static void Close(beast::tcp_stream& s) {
        error_code ignored;
        s.socket().close(ignored);
    }
    static void ShutdownSend(beast::tcp_stream& s) {
        error_code ignored;
        s.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
};

template <>
struct StreamOps<TlsSocket> {
    static constexpr bool kPlainSocket = false;
    static void SetDeadline(TlsSocket& s, Clock::time_point t) { s.expires_at(t); }
    static void ClearDeadline(TlsSocket& s) { s.expires_never(); }
    static void Close(TlsSocket& s) { s.close(); }
    static void ShutdownSend(TlsSocket&) {}
};

constexpr size_t kOutputFlushSize = 4096;
constexpr size_t kMaxDrainAfterHandler = 256 << 10;  // unread body we swallow to keep the connection
constexpr size_t kFirstReadSize = 4096;              // the read that starts a request
// How long a kept-alive plain connection keeps its read buffer waiting for the next request:
// a client that sends at once costs one receive; one that stays silent longer holds no buffer
// (its next request costs a one-byte receive more).
constexpr auto kHoldBufferWhileIdle = std::chrono::milliseconds(50);
// How long a handler runs on a plain connection before the connection watches the client for a
// hang-up. A quick answer costs no readiness wait; a long one (a slow upstream, an event
// stream) learns of a client that left at most this long after the handler started.
constexpr auto kWatchClientAfter = std::chrono::milliseconds(20);

inline void AppendFieldValue(std::string& out, std::string_view v) {
    // Written without surrounding blanks, and on one line: a value may not break the header block.
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    AppendValueOnOneLine(out, v.substr(b, e - b));
}

// Appends "HTTP/1.1 <code> <text>\r\n"; a code without a text gets "status code <code>".
// Codes are 100-999 (the response state maps others to 500).
inline void AppendStatusLine(std::string& out, int status) {
    char digits[3] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10)};
    out += "HTTP/1.1 ";
    out.append(digits, sizeof digits);
    out += ' ';
    const std::string_view text = StatusText(status);
    if (text.empty()) {
        out += "status code ";
        out.append(digits, sizeof digits);
    } else {
        out += text;
    }
    out += "\r\n";
}

inline std::string StatusLine(int status) {
    std::string line;
    AppendStatusLine(line, status);
    return line;
}

// A refusal written before any handler runs; the connection is closed afterwards.
inline std::string RawError(int status, std::string_view body) {
    return StatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}

inline std::string StandardRefusal(int status, std::string_view detail = {}) {
    std::string body = std::to_string(status) + " " + std::string(StatusText(status));
    if (!detail.empty()) body += ": " + std::string(detail);
    return RawError(status, body);
}

template <class Stream>
class Connection;

template <class Stream>
class BodyReader final : public Reader {
public:
    BodyReader(Connection<Stream>& conn, RequestParser& parser) : conn_(&conn), parser_(&parser) {}
    asio::awaitable<ReadResult> Read(std::span<char> buf) override;
    void Detach() { conn_ = nullptr; }

private:
    Connection<Stream>* conn_;
    RequestParser* parser_;
};

template <class Stream>
class Writer final : public ResponseWriter {
public:
    Writer(Connection<Stream>& conn, const Request& req, bool close)
        : conn_(conn), state_(req.method == "HEAD"), http11_(req.proto_minor >= 1), close_(close) {}

    Headers& Header() override { return state_.header; }

    void WriteHeader(int status) override {
        NoteStatus(status);
        if (!hijacked_) state_.WriteHeader(status, true);
    }

    asio::awaitable<WriteResult> Write(std::string_view data) override {
        const auto done = [this](WriteResult r) {
            NoteWrite(r.n);
            return r;
        };
        if (hijacked_) co_return done(WriteResult{0, asio::error::operation_not_supported});
        switch (state_.Write(data)) {
            case ResponseState::WriteStep::Fail:
                if (state_.error() == asio::error::message_size) close_ = true;
                co_return done(WriteResult{0, state_.error()});
            case ResponseState::WriteStep::Drop:
            case ResponseState::WriteStep::Hold:
                co_return done(WriteResult{data.size(), {}});
            case ResponseState::WriteStep::Commit:
                Commit();
                if (auto ec = co_await conn_.Send(out_)) co_return done(WriteResult{0, ec});
                co_return done(WriteResult{data.size(), {}});
            case ResponseState::WriteStep::Send:
                break;
        }
        AppendBody(data);
        if (out_.size() >= kOutputFlushSize) {
            if (auto ec = co_await conn_.Send(out_)) co_return done(WriteResult{0, ec});
        }
        co_return done(WriteResult{data.size(), {}});
    }

    asio::awaitable<error_code> Flush() override {
        if (hijacked_) co_return error_code{};
        if (!state_.committed()) Commit();
        co_return co_await conn_.Send(out_);
    }

    std::unique_ptr<Conn> Hijack() override;

    // After the handler: send what is left and end the message. Returns whether the
    // connection can carry another request.
    asio::awaitable<bool> Finish() {
        if (hijacked_) co_return false;
        handler_done_ = true;
        if (!state_.committed()) Commit();
        if (chunked_) out_ += "0\r\n\r\n";
        if (auto ec = co_await conn_.Send(out_)) co_return false;
        if (state_.ShortOfDeclared()) co_return false;  // the client still waits for promised bytes
        co_return !close_;
    }

    bool hijacked() const { return hijacked_; }
    void ForceClose() { close_ = true; }

private:
    void AppendBody(std::string_view data) {
        if (data.empty()) return;
        if (chunked_) {
            char size[20];
            int n = snprintf(size, sizeof size, "%zx\r\n", data.size());
            out_.append(size, static_cast<size_t>(n));
            out_.append(data);
            out_ += "\r\n";
        } else {
            out_.append(data);
        }
    }

    void Commit() {
        if (conn_.srv_.shutting_down) close_ = true;
        const ResponseState::Added added = state_.Commit(handler_done_);
        Headers& header = state_.header;
        const int status = state_.status();
        // Without a known length the body is streamed: chunked on HTTP/1.1, until the close
        // on HTTP/1.0.
        bool chunked = false;
        if (state_.body_allowed() && state_.declared_length() < 0 && added.content_length.empty() && !state_.head()) {
            if (http11_) chunked = true;
            else close_ = true;
        }
        header.Del("Transfer-Encoding");
        if (status == 101) close_ = false;

        out_.reserve(256 + state_.held().size());
        AppendStatusLine(out_, status);
        // Fields go out sorted by name (names are unique in a header map); the handful a
        // response carries are sorted on the stack.
        constexpr size_t kSortOnStack = 32;
        const Headers::Field* onStack[kSortOnStack];
        std::vector<const Headers::Field*> onHeap;
        const Headers::Field** sorted = onStack;
        if (header.size() > kSortOnStack) {
            onHeap.resize(header.size());
            sorted = onHeap.data();
        }
        size_t count = 0;
        for (const auto& f : header.fields()) sorted[count++] = &f;
        // Names mostly differ in their first byte: that is compared before the rest.
        std::sort(sorted, sorted + count, [](const Headers::Field* a, const Headers::Field* b) {
            const auto x = static_cast<unsigned char>(a->name.empty() ? 0 : a->name.front());
            const auto y = static_cast<unsigned char>(b->name.empty() ? 0 : b->name.front());
            return x != y ? x < y : a->name < b->name;
        });
        for (size_t i = 0; i < count; ++i) {
            const Headers::Field* f = sorted[i];
            if (!IsToken(f->name)) continue;
            if (close_ && f->name == std::string_view("Connection")) continue;
            for (const auto& v : f->values) {
                out_ += f->name;
                out_ += ": ";
                AppendFieldValue(out_, v);
                out_ += "\r\n";
            }
        }
        if (added.date) {
            out_ += "Date: ";
            AppendHttpDate(out_);
            out_ += "\r\n";
        }
        if (!added.content_length.empty()) {
            out_ += "Content-Length: ";
            out_ += added.content_length;
            out_ += "\r\n";
        }
        if (!added.content_type.empty()) {
            out_ += "Content-Type: ";
            out_ += added.content_type;
            out_ += "\r\n";
        }
        if (close_ && status != 101) out_ += "Connection: close\r\n";
        if (chunked) out_ += "Transfer-Encoding: chunked\r\n";
        out_ += "\r\n";
        chunked_ = chunked;
        AppendBody(state_.held());
        std::string().swap(state_.held());
    }

    Connection<Stream>& conn_;
    ResponseState state_;
    const bool http11_;
    bool close_;
    bool handler_done_ = false;
    bool chunked_ = false;
    bool hijacked_ = false;
    std::string out_;
};

// The connection after an upgrade: reads start with whatever the server had already
// buffered past the request.
template <class Stream>
class HijackedConn final : public Conn {
public:
    HijackedConn(std::shared_ptr<Stream> stream, std::string leftover)
        : stream_(std::move(stream)), leftover_(std::move(leftover)) {
        StreamOps<Stream>::ClearDeadline(*stream_);
    }
    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
        if (!leftover_.empty()) {
            const size_t n = std::min(buf.size(), leftover_.size());
            std::memcpy(buf.data(), leftover_.data(), n);
            leftover_.erase(0, n);
            co_return ReadResult{n, {}};
        }
        auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
        co_return ReadResult{n, ec};
    }
    asio::awaitable<WriteResult> Write(std::string_view data) override {
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
        co_return WriteResult{n, ec};
    }
    void Close() override { StreamOps<Stream>::Close(*stream_); }
    void CloseWrite() override { StreamOps<Stream>::ShutdownSend(*stream_); }

private:
    std::shared_ptr<Stream> stream_;
    std::string leftover_;
};

template <class Stream>
class Connection {
    using Ops = StreamOps<Stream>;

public:
    Connection(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker, std::shared_ptr<Stream> stream, std::string remote,
               std::optional<TLSState> tls)
        : srv_(srv), tracker_(std::move(tracker)), stream_(std::move(stream)), remote_(std::move(remote)),
          tls_(std::move(tls)), buffer_cap_(RequestParser::BufferCap(srv.opts.max_header_bytes)), buffer_(buffer_cap_) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (!timer_) return;
        timer_->conn = nullptr;
        DisarmTimer();
    }

    // Serves requests until the client leaves, a limit passes, or the connection cannot be
    // reused. Nothing a client sends makes this throw.
    asio::awaitable<void> Run();

    // Sends and clears out under the write limit.
    asio::awaitable<error_code> Send(std::string& out) {
        if (out.empty()) co_return error_code{};
        Ops::SetDeadline(*stream_, write_deadline_);
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        out.clear();
        if (ec) broken_ = true;
        co_return ec;
    }

    // A wait started while the handler runs, once the request body is complete: it notices a
    // client that goes away (so a handler waiting on an upstream can give up at once), and it
    // is the wait for the next request. On plain TCP it is a readiness wait, which costs a
    // re-arm of the socket's registration, so it starts only once the handler has run for
    // kWatchClientAfter; other streams read through the session at once.
    struct BackgroundRead {
        explicit BackgroundRead(const asio::any_io_executor& ex) : finished(ex, asio::steady_timer::time_point::max()) {}
        bool pending = true;
        bool watching = true;  // the handler still runs
        bool failed = false;   // the client closed or reset the connection
        std::string data;      // streams that must be read through: bytes of the next request
        asio::steady_timer finished;
    };

    void StartBackgroundRead();
    asio::awaitable<bool> FinishBackgroundRead();

    std::string_view Unparsed() const {
        auto d = buffer_.data();
        return {static_cast<const char*>(d.data()), d.size()};
    }

    Server::Impl& srv_;
    std::shared_ptr<ConnTracker> tracker_;
    std::shared_ptr<Stream> stream_;
    std::string remote_;
    std::optional<TLSState> tls_;
    const size_t buffer_cap_;
    beast::flat_buffer buffer_;
    Clock::time_point read_deadline_{};
    Clock::time_point write_deadline_{};
    bool expect_continue_ = false;
    bool broken_ = false;  // a transport error: the connection cannot be reused
    std::shared_ptr<BackgroundRead> bg_;
    std::shared_ptr<ClientGone> gone_;
    bool bg_allowed_ = false;  // the current request may start the background read
    bool body_done_ = false;   // the current request's body has been read to its end
    bool watch_due_ = false;   // the current handler has run long enough to watch the client
    bool release_buffer_ = false;  // the idle hold passed: the pending read was cancelled
    Clock::time_point idle_deadline_;  // when a silent client's wait ends
    Clock::time_point accepted_ = Clock::now();

    // The connection's one timer, armed for one step at a time. A completion acts only while
    // its arming is the latest and the connection still runs: every arm and disarm counts in
    // `arms`, and the connection clears `conn` when it ends. Completions hold this block, so
    // they never touch a connection that is gone.
    struct Timer {
        explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        uint64_t arms = 0;
        Connection* conn = nullptr;
    };
    enum class TimerStep {
        ReleaseBuffer,  // idle past the hold: cancel the read that holds the buffer
        IdleLimit,      // the wait for the next request is over: close the connection
        WatchClient,    // the handler runs long: watch the client, then the write limit
        WriteLimit,     // nothing more of the response can be sent: tell the handler
    };
    void ArmTimer(Clock::time_point at, TimerStep step);
    void DisarmTimer();
    void OnTimer(TimerStep step);
    std::shared_ptr<Timer> timer_;

private:
    // How the wait for a request ended: a request's first bytes are in the buffer, the
    // connection is over, or the client stayed silent past the hold and the long wait (a
    // one-byte receive until idle_deadline_) is left to the request loop, so that an idle
    // connection keeps one frame less.
    enum class Waited { Ready, Over, Silent };
    asio::awaitable<Waited> WaitForRequest(bool first);
    // Reads the header; on a refusal, the answer to send before closing.
    asio::awaitable<std::optional<std::string>> ReadHeader(RequestParser& parser, Clock::time_point start);
    std::optional<std::string> BuildRequest(RequestParser& parser, Request& req);
    // What the connection does after a request: read the next one, close its sending side,
    // or leave the stream alone (taken over, refused, or dropped after a handler failure).
    enum class After { Next, Close, Leave };
    asio::awaitable<After> ServeRequest(bool first);
    asio::awaitable<After> ServeOne(RequestParser& parser, Request& req);
    asio::awaitable<void> DrainUnreadBody(RequestParser& parser, Writer<Stream>& writer);
};

template <class Stream>
asio::awaitable<ReadResult> BodyReader<Stream>::Read(std::span<char> buf) {
    if (conn_ == nullptr) co_return ReadResult{0, asio::error::operation_aborted};
    if (parser_->is_done() || buf.empty()) co_return ReadResult{0, parser_->is_done() ? error_code(asio::error::eof) : error_code{}};
    Connection<Stream>& c = *conn_;
    if (c.expect_continue_) {
        c.expect_continue_ = false;
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto ec = co_await c.Send(cont)) co_return ReadResult{0, ec};
    }
    for (;;) {
        const size_t cap = parser_->ReadCapFor(c.Unparsed(), c.buffer_cap_);
        if (cap == 0) {
            c.broken_ = true;
            co_return ReadResult{0, bhttp::error::bad_chunk_extension};
        }
        c.buffer_.max_size(cap);
        parser_->SetBodyBuffer(buf.data(), buf.size());
        StreamOps<Stream>::SetDeadline(*c.stream_, c.read_deadline_);
        error_code ec;
        if (!ParseSomeBuffered(*parser_, c.buffer_, ec)) {
            size_t ignored = 0;
            std::tie(ec, ignored) = co_await bhttp::async_read_some(*c.stream_, c.buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
        }
        const size_t n = buf.size() - parser_->BodyBufferLeft();
        parser_->SetBodyBuffer(nullptr, 0);
        c.buffer_.max_size(c.buffer_cap_);
        if (ec == bhttp::error::buffer_overflow) ec = bhttp::error::bad_chunk_extension;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            c.broken_ = true;
            if (ec == beast::error::timeout) ec = asio::error::timed_out;
            else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) ec = bhttp::error::partial_message;
            co_return ReadResult{n, ec};
        }
        if (parser_->is_done()) {
            c.body_done_ = true;
            c.StartBackgroundRead();
        }
        if (n > 0) co_return ReadResult{n, {}};
        if (parser_->is_done()) co_return ReadResult{0, asio::error::eof};
    }
}

template <class Stream>
std::unique_ptr<Conn> Writer<Stream>::Hijack() {
    if (hijacked_ || state_.committed() || conn_.bg_) return nullptr;
    hijacked_ = true;
    NoteTakeOver();
    std::string leftover(conn_.Unparsed());
    conn_.buffer_.consume(conn_.buffer_.size());
    return std::make_unique<HijackedConn<Stream>>(conn_.stream_, std::move(leftover));
}

template <class Stream>
void Connection<Stream>::StartBackgroundRead() {
    if (!bg_allowed_ || bg_ || buffer_.size() > 0) return;
    if (Ops::kPlainSocket && !watch_due_) return;
    bg_allowed_ = false;
    auto bg = std::make_shared<BackgroundRead>(stream_->get_executor());
    bg_ = bg;
    if constexpr (Ops::kPlainSocket) {
        // Plain TCP: wait for readability and look without taking; bytes of a next request
        // stay in the socket for the request loop.
        stream_->socket().async_wait(tcp::socket::wait_read, [bg, gone = gone_, stream = stream_](error_code ec) {
            bg->pending = false;
            if (ec) {
                bg->failed = ec != asio::error::operation_aborted;
            } else if (bg->watching) {
                char c;
                const ssize_t n = ::recv(stream->socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                bg->failed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            }
            if (bg->failed && bg->watching && gone) gone->Fire();
            bg->finished.cancel();
        });
    } else {
        // TLS: readability may be a record that is not data, so read through the session.
        // The handler may run for as long as it likes (event streams); the client's
        // silence meanwhile is not a timeout.
        Ops::ClearDeadline(*stream_);
        bg->data.resize(4096);
        stream_->async_read_some(asio::buffer(bg->data), [bg, gone = gone_](error_code ec, size_t n) {
            bg->pending = false;
            bg->data.resize(n);
            bg->failed = ec || n == 0;
            if (bg->failed && bg->watching && gone) gone->Fire();
            bg->finished.cancel();
        });
    }
}

// Waits for the background read (bounded by the idle limit) and keeps what it read.
// Returns false when the connection is over.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::FinishBackgroundRead() {
    auto bg = std::move(bg_);
    bg->watching = false;
    if (bg->pending) {
        asio::steady_timer limit(stream_->get_executor());
        limit.expires_after(srv_.opts.idle_timeout);
        limit.async_wait([bg, stream = stream_](error_code ec) {
            if (ec || !bg->pending) return;
            Ops::Close(*stream);
        });
        while (bg->pending) co_await bg->finished.async_wait(asio::as_tuple(asio::use_awaitable));
        limit.cancel();
    }
    if (bg->failed) co_return false;
    if (!bg->data.empty()) {
        buffer_.commit(asio::buffer_copy(buffer_.prepare(bg->data.size()), asio::buffer(bg->data)));
    }
    co_return true;
}

// The idle limit applies between requests, the header limit once the first byte is there
// (or from the start on a new connection).
template <class Stream>
asio::awaitable<typename Connection<Stream>::Waited> Connection<Stream>::WaitForRequest(bool first) {
    tracker_->idle = true;
    if (srv_.shutting_down) co_return Waited::Over;
    if (bg_ && !co_await FinishBackgroundRead()) co_return Waited::Over;
    if (buffer_.size() == 0) {
        const auto deadline = Clock::now() + (first ? srv_.opts.read_header_timeout : srv_.opts.idle_timeout);
        // A buffer grown by a large request goes back before the wait.
        if (buffer_.capacity() > kFirstReadSize) buffer_.shrink_to_fit();
        const size_t want = std::min(kFirstReadSize, buffer_.max_size());
        error_code ec;
        size_t n = 0;
        Ops::SetDeadline(*stream_, deadline);
        if constexpr (Ops::kPlainSocket) {
            // Read into the buffer for a short hold; a client silent for longer gets its buffer
            // taken back and a one-byte read in its place, so that an idle connection holds
            // none. Neither wait re-arms the socket's registration.
            release_buffer_ = false;
            const bool hold = Clock::now() + kHoldBufferWhileIdle < deadline;
            if (hold) ArmTimer(Clock::now() + kHoldBufferWhileIdle, TimerStep::ReleaseBuffer);
            std::tie(ec, n) = co_await stream_->async_read_some(buffer_.prepare(want), asio::as_tuple(asio::use_awaitable));
            if (hold) DisarmTimer();
            if (ec == asio::error::operation_aborted && release_buffer_) {
                buffer_.shrink_to_fit();
                idle_deadline_ = deadline;
                co_return Waited::Silent;
            }
        } else {
            std::tie(ec, n) = co_await stream_->async_read_some(buffer_.prepare(want), asio::as_tuple(asio::use_awaitable));
        }
        if (ec) co_return Waited::Over;
        buffer_.commit(n);
    }
    tracker_->idle = false;
    co_return Waited::Ready;
}

template <class Stream>
asio::awaitable<std::optional<std::string>> Connection<Stream>::ReadHeader(RequestParser& parser, Clock::time_point start) {
    Ops::SetDeadline(*stream_, std::min(start + srv_.opts.read_header_timeout, read_deadline_));
    error_code ec;
    if (!ParseHeaderBuffered(parser, buffer_, ec)) {
        size_t ignored = 0;
        std::tie(ec, ignored) = co_await bhttp::async_read_header(*stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    }
    if (!ec) co_return std::nullopt;
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        co_return std::string();  // nothing to answer: the client left or went silent
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) co_return StandardRefusal(431);
    co_return StandardRefusal(400);
}

// Turns the parsed header into the request; on a refusal, the answer to send.
template <class Stream>
std::optional<std::string> Connection<Stream>::BuildRequest(RequestParser& parser, Request& req) {
    req.method = std::move(parser.method);
    req.request_uri = std::move(parser.target);
    req.proto_minor = parser.version % 10;
    req.proto = parser.version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    req.remote_addr = remote_;
    req.tls = tls_;
    req.header = std::move(parser.header);
    req.transfer_encoding = std::move(parser.transfer_encoding);
    if (!parser.hosts.empty()) req.host = parser.hosts.front();

    auto target = ParseRequestTarget(req.method, req.request_uri);
    if (!target) return StandardRefusal(400);
    if (parser.version >= 11 && parser.hosts.empty()) return StandardRefusal(400, "missing required Host header");
    if (parser.hosts.size() > 1) return StandardRefusal(400, "too many Host headers");
    if (!req.transfer_encoding.empty() &&
        (req.transfer_encoding.size() != 1 || !beast::iequals(req.transfer_encoding[0], "chunked"))) {
        return RawError(501, "Unsupported transfer encoding");
    }
    req.path = std::move(target->path);
    req.raw_path = std::move(target->raw_path);
    req.raw_query = std::move(target->raw_query);
    if (!target->host.empty()) req.host = std::move(target->host);
    if (parser.chunked()) req.content_length = -1;
    else req.content_length = static_cast<int64_t>(parser.content_length().value_or(0));

    const std::string_view expect = req.header.GetView("Expect");
    if (!expect.empty()) {
        if (!beast::iequals(expect, "100-continue") || parser.version < 11) return RawError(417, "");
        expect_continue_ = !parser.is_done();
    }
    req.close = !parser.keep_alive();
    return std::nullopt;
}

template <class Stream>
void Connection<Stream>::ArmTimer(Clock::time_point at, TimerStep step) {
    if (!timer_) {
        timer_ = std::make_shared<Timer>(stream_->get_executor());
        timer_->conn = this;
    }
    const uint64_t arm = ++timer_->arms;
    timer_->timer.expires_at(at);
    timer_->timer.async_wait([t = timer_, arm, step](error_code ec) {
        if (ec || t->arms != arm || t->conn == nullptr) return;
        t->conn->OnTimer(step);
    });
}

template <class Stream>
void Connection<Stream>::DisarmTimer() {
    if (!timer_) return;
    ++timer_->arms;
    timer_->timer.cancel();
}

template <class Stream>
void Connection<Stream>::OnTimer(TimerStep step) {
    switch (step) {
        case TimerStep::ReleaseBuffer:
            release_buffer_ = true;
            if constexpr (Ops::kPlainSocket) {
                error_code ignored;
                stream_->socket().cancel(ignored);
            }
            return;
        case TimerStep::IdleLimit:
            Ops::Close(*stream_);
            return;
        case TimerStep::WatchClient:
            watch_due_ = true;
            if (body_done_) StartBackgroundRead();
            if (Clock::now() < write_deadline_) {
                ArmTimer(write_deadline_, TimerStep::WriteLimit);
                return;
            }
            [[fallthrough]];
        case TimerStep::WriteLimit:
            // Past the write limit nothing more of the response can be sent; a handler still
            // waiting on someone else (a silent coordinator) is told so and stops waiting.
            if (gone_) gone_->Fire("context deadline exceeded");
            return;
    }
}

// Swallows a small unread remainder of the body so the connection can be reused.
template <class Stream>
asio::awaitable<void> Connection<Stream>::DrainUnreadBody(RequestParser& parser, Writer<Stream>& writer) {
    if (parser.is_done() || broken_) co_return;
    BodyReader<Stream> drain(*this, parser);
    size_t drained = 0;
    char scratch[8192];
    while (!parser.is_done() && drained <= kMaxDrainAfterHandler) {
        auto rr = co_await drain.Read(std::span<char>(scratch, sizeof scratch));
        if (rr.ec) break;
        drained += rr.n;
    }
    if (!parser.is_done()) writer.ForceClose();
}

// Runs the handler for one request and ends its response.
template <class Stream>
asio::awaitable<typename Connection<Stream>::After> Connection<Stream>::ServeOne(RequestParser& parser, Request& req) {
    const bool keep_alive = parser.keep_alive() && !srv_.shutting_down;
    auto body = std::make_shared<BodyReader<Stream>>(*this, parser);
    if (parser.is_done()) req.body = std::make_shared<EmptyBody>();
    else req.body = body;
    // The previous request's signal serves again when nothing else holds it.
    if (!gone_ || gone_.use_count() != 1 || gone_->fired()) gone_ = std::make_shared<ClientGone>();
    else gone_->Clear();
    req.gone = gone_;
    body_done_ = parser.is_done();
    watch_due_ = !Ops::kPlainSocket;
    if (Ops::kPlainSocket && Clock::now() + kWatchClientAfter < write_deadline_) {
        ArmTimer(Clock::now() + kWatchClientAfter, TimerStep::WatchClient);
    } else {
        ArmTimer(write_deadline_, TimerStep::WriteLimit);
    }
    // An upgrade hands the connection to the handler, which then does its own reading.
    bg_allowed_ = !req.header.Has("Upgrade");
    if (parser.is_done()) StartBackgroundRead();

    Writer<Stream> writer(*this, req, !keep_alive);
    bool failed = false;
    try {
        co_await srv_.opts.handler(writer, req);
    } catch (...) {
        // A failure nothing above caught: drop the connection rather than guess what the client
        // has already seen.
        failed = true;
    }
    // A response the handler ended as broken must not look complete: no final chunk, no reuse.
    failed = failed || writer.record().aborted;
    body->Detach();
    bg_allowed_ = false;
    DisarmTimer();
    if (failed || writer.hijacked()) co_return After::Leave;
    expect_continue_ = false;
    co_await DrainUnreadBody(parser, writer);
    if (broken_) writer.ForceClose();
    const bool reuse = co_await writer.Finish();
    co_return reuse && !broken_ && !srv_.shutting_down ? After::Next : After::Close;
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::Run() {
    // A background read still running when the connection ends would hold the socket open.
    struct CloseOnExit {
        Connection* c;
        ~CloseOnExit() {
            if (c->bg_ && c->bg_->pending) Ops::Close(*c->stream_);
        }
    } close_on_exit{this};
    for (bool first = true;; first = false) {
        const Waited waited = co_await WaitForRequest(first);
        if (waited == Waited::Over) co_return;
        if constexpr (Ops::kPlainSocket) {
            if (waited == Waited::Silent) {
                // On the socket itself, under the connection's timer: the stream's own read
                // keeps more state for as long as it waits.
                char byte = 0;
                ArmTimer(idle_deadline_, TimerStep::IdleLimit);
                auto [ec, n] = co_await stream_->socket().async_receive(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
                DisarmTimer();
                if (ec || n == 0) co_return;
                *static_cast<char*>(buffer_.prepare(1).data()) = byte;
                buffer_.commit(1);
                tracker_->idle = false;
            }
        }
        const After after = co_await ServeRequest(first);
        if (after == After::Next) continue;
        if (after == After::Close) Ops::ShutdownSend(*stream_);
        co_return;
    }
}

// Reads one request's header and serves it. The parser and the request live in this frame,
// which exists only while the request is served: an idle connection keeps neither.
template <class Stream>
asio::awaitable<typename Connection<Stream>::After> Connection<Stream>::ServeRequest(bool first) {
    const auto start = first ? accepted_ : Clock::now();
    read_deadline_ = start + srv_.opts.read_timeout;
    RequestParser parser(srv_.opts.max_header_bytes);
    auto refusal = co_await ReadHeader(parser, start);
    write_deadline_ = Clock::now() + srv_.opts.write_timeout;
    if (!refusal) {
        Request req;
        refusal = BuildRequest(parser, req);
        if (!refusal) co_return co_await ServeOne(parser, req);
    }
    if (!refusal->empty()) co_await Send(*refusal);
    co_return After::Leave;
}

}  // namespace platform::http::http1
