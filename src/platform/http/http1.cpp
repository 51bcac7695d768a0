// HTTP/1.1 connections: keep-alive request loop, streaming request bodies, buffered or chunked
// responses, and the time limits of the server.
#include <boost/beast/http.hpp>

#include <algorithm>

#include "platform/http/server_impl.h"
#include "platform/http/target.h"

namespace platform::http {
namespace {

namespace bhttp = beast::http;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr size_t kBufferBeforeCommit = 2048;  // body bytes held back to compute Content-Length
constexpr size_t kOutputFlushSize = 4096;
constexpr size_t kMaxDrainAfterHandler = 256 << 10;  // unread body we swallow to keep the connection

bool BodyAllowedForStatus(int status) {
    if (status >= 100 && status <= 199) return false;
    return status != 204 && status != 304;
}

bool ValidFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 0x7F || c == ':' || c == '"' || c == '(' || c == ')' || c == ',' || c == '/' ||
            c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
            c == ']' || c == '{' || c == '}')
            return false;
    }
    return true;
}

void AppendFieldValue(std::string& out, std::string_view v) {
    // A value may not break the header block: line breaks become spaces.
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    for (size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
}

std::string StatusLine(int status) {
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    std::string_view text = StatusText(status);
    line += text.empty() ? "status code " + std::to_string(status) : std::string(text);
    line += "\r\n";
    return line;
}

// A refusal written before any handler runs; the connection is closed afterwards.
std::string RawError(int status, std::string_view detail) {
    std::string body = std::to_string(status) + " " + std::string(StatusText(status));
    if (!detail.empty()) body += ": " + std::string(detail);
    return StatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

template <class Stream>
class Connection;

template <class Stream>
class BodyReader final : public Reader {
public:
    BodyReader(Connection<Stream>& conn, Parser& parser) : conn_(&conn), parser_(&parser) {}
    asio::awaitable<ReadResult> Read(std::span<char> buf) override;
    void Detach() { conn_ = nullptr; }

private:
    Connection<Stream>* conn_;
    Parser* parser_;
};

template <class Stream>
class Writer;

template <class Stream>
class Connection {
public:
    Connection(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker, std::shared_ptr<Stream> stream, std::string remote,
               std::optional<TLSState> tls)
        : srv_(srv), tracker_(std::move(tracker)), stream_(std::move(stream)), remote_(std::move(remote)),
          tls_(std::move(tls)) {}

    asio::awaitable<void> Run();

    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(*stream_); }

    asio::awaitable<error_code> Send(std::string& out) {
        if (out.empty()) co_return error_code{};
        Lowest().expires_at(write_deadline_);
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        out.clear();
        if (ec) broken_ = true;
        co_return ec;
    }

    // A wait started while the handler runs, once the request body is complete: it notices a
    // client that goes away (so a handler waiting on an upstream can give up at once), and it
    // is the wait for the next request, which costs no extra system call.
    struct BackgroundRead {
        explicit BackgroundRead(const asio::any_io_executor& ex) : finished(ex, asio::steady_timer::time_point::max()) {}
        bool pending = true;
        bool watching = true;  // the handler still runs
        bool failed = false;   // the client closed or reset the connection
        std::string data;      // TLS: bytes of the next request already read
        asio::steady_timer finished;
    };

    void StartBackgroundRead() {
        if (!bg_allowed_ || bg_ || buffer_.size() > 0) return;
        bg_allowed_ = false;
        auto bg = std::make_shared<BackgroundRead>(stream_->get_executor());
        bg_ = bg;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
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
            Lowest().expires_never();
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
    asio::awaitable<bool> FinishBackgroundRead() {
        auto bg = std::move(bg_);
        bg->watching = false;
        if (bg->pending) {
            asio::steady_timer limit(stream_->get_executor());
            limit.expires_after(srv_.opts.idle_timeout);
            limit.async_wait([bg, stream = stream_](error_code ec) {
                if (ec || !bg->pending) return;
                error_code ignored;
                beast::get_lowest_layer(*stream).socket().close(ignored);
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

    Server::Impl& srv_;
    std::shared_ptr<ConnTracker> tracker_;
    std::shared_ptr<Stream> stream_;
    std::string remote_;
    std::optional<TLSState> tls_;
    beast::flat_buffer buffer_;
    Clock::time_point read_deadline_{};
    Clock::time_point write_deadline_{};
    bool expect_continue_ = false;
    bool broken_ = false;  // a transport error: the connection cannot be reused
    std::shared_ptr<BackgroundRead> bg_;
    std::shared_ptr<ClientGone> gone_;
    bool bg_allowed_ = false;  // the current request may start the background read
    std::unique_ptr<asio::steady_timer> write_limit_;
    Clock::time_point accepted_ = Clock::now();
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
        auto& body = parser_->get().body();
        body.data = buf.data();
        body.size = buf.size();
        c.Lowest().expires_at(c.read_deadline_);
        auto [ec, ignored] = co_await bhttp::async_read_some(*c.stream_, c.buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
        const size_t n = buf.size() - body.size;
        body.data = nullptr;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            c.broken_ = true;
            if (ec == beast::error::timeout) ec = asio::error::timed_out;
            else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) ec = bhttp::error::partial_message;
            co_return ReadResult{n, ec};
        }
        if (parser_->is_done()) c.StartBackgroundRead();
        if (n > 0) co_return ReadResult{n, {}};
        if (parser_->is_done()) co_return ReadResult{0, asio::error::eof};
    }
}

template <class Stream>
class Writer final : public ResponseWriter {
public:
    Writer(Connection<Stream>& conn, const Request& req, bool close)
        : conn_(conn), head_(req.method == "HEAD"), http11_(req.proto_minor >= 1), close_(close) {}

    Headers& Header() override { return header_; }

    void WriteHeader(int status) override {
        if (wrote_header_ || hijacked_) return;
        if (status < 100 || status > 999) status = 500;
        // Informational answers other than 101 would need to go out on their own; we have no
        // use for them, so they are not sent.
        if (status >= 100 && status <= 199 && status != 101) return;
        wrote_header_ = true;
        status_ = status;
        if (auto cl = header_.Get("Content-Length"); !cl.empty()) {
            try {
                declared_length_ = std::stoll(cl);
            } catch (...) {
                header_.Del("Content-Length");
            }
        }
    }

    asio::awaitable<WriteResult> Write(std::string_view data) override {
        if (hijacked_) co_return WriteResult{0, asio::error::operation_not_supported};
        if (!wrote_header_) WriteHeader(200);
        if (data.empty()) co_return WriteResult{};
        if (!BodyAllowedForStatus(status_)) co_return WriteResult{0, asio::error::operation_not_supported};
        written_ += data.size();
        if (declared_length_ >= 0 && written_ > static_cast<uint64_t>(declared_length_)) {
            close_ = true;
            co_return WriteResult{0, asio::error::message_size};
        }
        if (head_) co_return WriteResult{data.size(), {}};
        if (!committed_) {
            pending_body_.append(data);
            if (pending_body_.size() > kBufferBeforeCommit) {
                Commit();
                if (auto ec = co_await conn_.Send(out_)) co_return WriteResult{0, ec};
            }
            co_return WriteResult{data.size(), {}};
        }
        AppendBody(data);
        if (out_.size() >= kOutputFlushSize) {
            if (auto ec = co_await conn_.Send(out_)) co_return WriteResult{0, ec};
        }
        co_return WriteResult{data.size(), {}};
    }

    asio::awaitable<error_code> Flush() override {
        if (hijacked_) co_return error_code{};
        if (!wrote_header_) WriteHeader(200);
        if (!committed_) Commit();
        co_return co_await conn_.Send(out_);
    }

    std::unique_ptr<Conn> Hijack() override;

    // After the handler: send what is left and end the message. Returns whether the
    // connection can carry another request.
    asio::awaitable<bool> Finish() {
        if (hijacked_) co_return false;
        if (!wrote_header_) WriteHeader(200);
        handler_done_ = true;
        if (!committed_) Commit();
        if (chunked_) out_ += "0\r\n\r\n";
        if (auto ec = co_await conn_.Send(out_)) co_return false;
        if (declared_length_ >= 0 && !head_ && BodyAllowedForStatus(status_) &&
            written_ != static_cast<uint64_t>(declared_length_)) {
            co_return false;  // the client is still waiting for bytes it was promised
        }
        co_return !close_;
    }

    bool committed() const { return committed_; }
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
        committed_ = true;
        if (conn_.srv_.shutting_down) close_ = true;
        const bool body_allowed = BodyAllowedForStatus(status_);
        std::string content_type;
        std::string content_length;
        std::string transfer_encoding;
        if (!header_.Has("Content-Type") && header_.Get("Content-Encoding").empty() && body_allowed &&
            !pending_body_.empty()) {
            content_type = DetectContentType(pending_body_);
        }
        if (!body_allowed) {
            header_.Del("Content-Length");
            header_.Del("Transfer-Encoding");
        } else if (declared_length_ < 0) {
            if (handler_done_ && (!head_ || written_ > 0)) {
                content_length = std::to_string(head_ ? written_ : pending_body_.size());
            } else if (!head_) {
                if (http11_) {
                    chunked_ = true;
                    transfer_encoding = "chunked";
                } else {
                    close_ = true;
                }
            }
        }
        header_.Del("Transfer-Encoding");
        if (status_ == 101) close_ = false;

        out_.reserve(256 + pending_body_.size());
        out_ += StatusLine(status_);
        std::vector<const Headers::Field*> sorted;
        sorted.reserve(header_.size());
        for (const auto& f : header_.fields()) sorted.push_back(&f);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
        for (const auto* f : sorted) {
            if (!ValidFieldName(f->name)) continue;
            if (f->name == "Connection" && close_) continue;
            for (const auto& v : f->values) {
                out_ += f->name;
                out_ += ": ";
                AppendFieldValue(out_, v);
                out_ += "\r\n";
            }
        }
        if (!header_.Has("Date")) out_ += "Date: " + HttpDate() + "\r\n";
        if (!content_length.empty()) out_ += "Content-Length: " + content_length + "\r\n";
        if (!content_type.empty()) out_ += "Content-Type: " + content_type + "\r\n";
        if (close_ && status_ != 101) out_ += "Connection: close\r\n";
        if (!transfer_encoding.empty()) out_ += "Transfer-Encoding: chunked\r\n";
        out_ += "\r\n";
        AppendBody(pending_body_);
        std::string().swap(pending_body_);
    }

    Connection<Stream>& conn_;
    Headers header_;
    int status_ = 200;
    bool wrote_header_ = false;
    bool committed_ = false;
    bool handler_done_ = false;
    bool chunked_ = false;
    bool hijacked_ = false;
    const bool head_;
    const bool http11_;
    bool close_;
    int64_t declared_length_ = -1;
    uint64_t written_ = 0;
    std::string pending_body_;
    std::string out_;
};

// The connection after an upgrade: reads start with whatever the server had already
// buffered past the request.
template <class Stream>
class HijackedConn final : public Conn {
public:
    HijackedConn(std::shared_ptr<Stream> stream, std::string leftover)
        : stream_(std::move(stream)), leftover_(std::move(leftover)) {
        beast::get_lowest_layer(*stream_).expires_never();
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
    void Close() override {
        error_code ec;
        beast::get_lowest_layer(*stream_).socket().close(ec);
    }
    void CloseWrite() override {
        error_code ec;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
        }
    }

private:
    std::shared_ptr<Stream> stream_;
    std::string leftover_;
};

template <class Stream>
std::unique_ptr<Conn> Writer<Stream>::Hijack() {
    if (hijacked_ || committed_ || conn_.bg_) return nullptr;
    hijacked_ = true;
    auto data = conn_.buffer_.data();
    std::string leftover(static_cast<const char*>(data.data()), data.size());
    conn_.buffer_.consume(conn_.buffer_.size());
    return std::make_unique<HijackedConn<Stream>>(conn_.stream_, std::move(leftover));
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::Run() {
    const auto& opts = srv_.opts;
    // A background read still running when the connection ends would hold the socket open.
    struct CloseOnExit {
        Connection* c;
        ~CloseOnExit() {
            if (c->bg_ && c->bg_->pending) {
                error_code ignored;
                c->Lowest().socket().close(ignored);
            }
        }
    } close_on_exit{this};
    bool first = true;
    for (;;) {
        // Wait for the next request: the idle limit applies between requests, the header
        // limit once the first byte is there (or from the start on a new connection).
        tracker_->idle = true;
        if (srv_.shutting_down) co_return;
        if (bg_ && !co_await FinishBackgroundRead()) co_return;
        if (buffer_.size() == 0) {
            Lowest().expires_after(first ? opts.read_header_timeout : opts.idle_timeout);
            auto mb = buffer_.prepare(4096);
            auto [ec, n] = co_await stream_->async_read_some(mb, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            buffer_.commit(n);
        }
        tracker_->idle = false;
        const auto start = first ? accepted_ : Clock::now();
        first = false;
        read_deadline_ = start + opts.read_timeout;

        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes + 4096, UINT32_MAX)));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        Lowest().expires_at(std::min(start + opts.read_header_timeout, read_deadline_));
        auto [ec, n] = co_await bhttp::async_read_header(*stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
                ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
                co_return;
            }
            std::string refusal = ec == bhttp::error::header_limit ? RawError(431, "") : RawError(400, "");
            write_deadline_ = Clock::now() + opts.write_timeout;
            co_await Send(refusal);
            co_return;
        }
        write_deadline_ = Clock::now() + opts.write_timeout;

        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.request_uri = std::string(msg.target());
        req.proto_minor = msg.version() % 10;
        req.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
        req.remote_addr = remote_;
        req.tls = tls_;
        int host_count = 0;
        for (const auto& f : msg) {
            if (f.name() == bhttp::field::host) {
                if (host_count++ == 0) req.host = std::string(f.value());
                continue;
            }
            if (f.name() == bhttp::field::transfer_encoding) {
                req.transfer_encoding.emplace_back(f.value());
                continue;
            }
            req.header.AddCanonical(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
        }
        std::string refusal;
        auto target = ParseTarget(req.request_uri);
        if (!target) refusal = RawError(400, "");
        else if (msg.version() >= 11 && host_count == 0) refusal = RawError(400, "missing required Host header");
        else if (host_count > 1) refusal = RawError(400, "too many Host headers");
        else if (!req.transfer_encoding.empty() &&
                 (req.transfer_encoding.size() != 1 || !beast::iequals(req.transfer_encoding[0], "chunked")))
            refusal = StatusLine(501) +
                      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nUnsupported transfer encoding";
        if (!refusal.empty()) {
            co_await Send(refusal);
            co_return;
        }
        req.path = std::move(target->path);
        req.raw_path = std::move(target->raw_path);
        req.raw_query = std::move(target->raw_query);
        if (!target->host.empty()) req.host = std::move(target->host);
        if (parser.chunked()) req.content_length = -1;
        else req.content_length = static_cast<int64_t>(parser.content_length().value_or(0));

        const std::string expect = req.header.Get("Expect");
        if (!expect.empty()) {
            if (beast::iequals(expect, "100-continue") && msg.version() >= 11) {
                expect_continue_ = !parser.is_done();
            } else {
                std::string refusal417 = StatusLine(417) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
                co_await Send(refusal417);
                co_return;
            }
        }
        const bool keep_alive = msg.keep_alive() && !srv_.shutting_down;
        req.close = !msg.keep_alive();

        auto body = std::make_shared<BodyReader<Stream>>(*this, parser);
        if (parser.is_done()) req.body = std::make_shared<EmptyBody>();
        else req.body = body;

        gone_ = std::make_shared<ClientGone>();
        req.gone = gone_;
        // Past the write limit nothing more of the response can be sent; a handler still
        // waiting on someone else (a silent coordinator) is told so and stops waiting.
        if (!write_limit_) write_limit_ = std::make_unique<asio::steady_timer>(stream_->get_executor());
        write_limit_->expires_at(write_deadline_);
        write_limit_->async_wait([gone = gone_](error_code ec) {
            if (!ec) gone->Fire("context deadline exceeded");
        });
        // An upgrade hands the connection to the handler, which then does its own reading.
        bg_allowed_ = !req.header.Has("Upgrade");
        if (parser.is_done()) StartBackgroundRead();

        Writer<Stream> writer(*this, req, !keep_alive);
        try {
            co_await opts.handler(writer, req);
        } catch (const AbortHandler&) {
            body->Detach();
            co_return;
        } catch (...) {
            // A handler failure that nothing above caught: drop the connection rather than
            // guess what the client has already seen.
            body->Detach();
            co_return;
        }
        body->Detach();
        bg_allowed_ = false;
        write_limit_->cancel();
        if (writer.hijacked()) co_return;
        expect_continue_ = false;
        // Swallow a small unread remainder of the body so the connection can be reused.
        if (!parser.is_done() && !broken_) {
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
        if (broken_) writer.ForceClose();
        const bool reuse = co_await writer.Finish();
        if (!reuse || broken_ || srv_.shutting_down) {
            error_code ignored;
            if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> ServeHttp1Plain(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker,
                                      std::shared_ptr<beast::tcp_stream> stream, std::string remote) {
    Connection<beast::tcp_stream> conn(srv, std::move(tracker), std::move(stream), std::move(remote), std::nullopt);
    co_await conn.Run();
}

asio::awaitable<void> ServeHttp1Tls(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker,
                                    std::shared_ptr<TlsStream> stream, std::string remote, TLSState tls) {
    Connection<TlsStream> conn(srv, std::move(tracker), std::move(stream), std::move(remote), std::move(tls));
    co_await conn.Run();
}

}  // namespace platform::http
