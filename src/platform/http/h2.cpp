// HTTP/2 connections (after ALPN "h2"): nghttp2 does the framing, HPACK and flow control;
// every stream's handler runs as its own coroutine on the connection's executor, so the
// session is only ever touched from one thread.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/http/server_impl.h"
#include "platform/http/target.h"

namespace platform::http {
namespace {

constexpr size_t kBufferBeforeCommit = 2048;
constexpr size_t kMaxPendingOutput = 256 << 10;   // per stream, before Write waits for the peer
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr uint32_t kMaxConcurrentStreams = 250;

bool BodyAllowedForStatus(int status) {
    if (status >= 100 && status <= 199) return false;
    return status != 204 && status != 304;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A condition that coroutines on one executor can wait for.
class Event {
public:
    explicit Event(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
    void Notify() { timer_.cancel(); }
    asio::awaitable<void> Wait() {
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        timer_.expires_at(Clock::time_point::max());
    }

private:
    asio::steady_timer timer_;
};

class Session;

struct Stream {
    Stream(int32_t id_, const asio::any_io_executor& ex) : id(id_), readable(ex), writable(ex) {}
    int32_t id;
    Request req;
    bool dispatched = false;
    bool bad = false;  // malformed request headers
    // request body
    std::string body;
    size_t body_off = 0;
    bool body_eof = false;
    bool closed = false;  // reset or closed by either side
    Event readable;
    // response
    Headers resp_header;
    int status = 200;
    bool wrote_header = false;
    bool committed = false;
    bool handler_done = false;
    bool head = false;
    int64_t declared_length = -1;
    uint64_t written = 0;
    std::string out;
    size_t out_off = 0;
    bool out_eof = false;
    bool deferred = false;
    Event writable;
};

class Session {
public:
    Session(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker, std::shared_ptr<TlsStream> stream, std::string remote,
            TLSState tls)
        : srv_(srv), tracker_(std::move(tracker)), stream_(std::move(stream)), remote_(std::move(remote)),
          tls_(std::move(tls)), executor_(stream_->get_executor()), wake_writer_(executor_), handlers_done_(executor_) {}
    ~Session() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> Run();

    // Used by the stream writer.
    void Commit(Stream& s);
    void Resume(Stream& s) {
        if (s.deferred && !closed_) {
            s.deferred = false;
            nghttp2_session_resume_data(session_, s.id);
        }
        wake_writer_.Notify();
    }
    void Consume(Stream& s, size_t n) {
        if (!closed_ && !s.closed) nghttp2_session_consume(session_, s.id, n);
        wake_writer_.Notify();
    }
    void Reset(Stream& s, uint32_t code) {
        if (!closed_ && !s.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
        wake_writer_.Notify();
    }
    bool closed() const { return closed_; }

private:
    static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
    static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len, void* user);
    static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
    static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user);

    void Dispatch(const std::shared_ptr<Stream>& s);
    asio::awaitable<void> RunHandler(std::shared_ptr<Stream> s);
    asio::awaitable<void> WriterLoop();
    asio::awaitable<void> IdleWatchdog();
    void Close();
    void UpdateIdle() { tracker_->idle = active_handlers_ == 0; }

    Server::Impl& srv_;
    std::shared_ptr<ConnTracker> tracker_;
    std::shared_ptr<TlsStream> stream_;
    std::string remote_;
    TLSState tls_;
    asio::any_io_executor executor_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Stream>> streams_;
    Event wake_writer_;
    Event handlers_done_;
    int active_handlers_ = 0;
    bool closed_ = false;
    bool writer_running_ = false;
    bool draining_ = false;
    bool reader_done_ = false;
    bool watchdog_running_ = false;
    std::optional<asio::steady_timer> idle_timer_;
    Clock::time_point last_activity_ = Clock::now();
};

class StreamWriter final : public ResponseWriter {
public:
    StreamWriter(Session& session, std::shared_ptr<Stream> s) : session_(session), s_(std::move(s)) {}
    Headers& Header() override { return s_->resp_header; }
    void WriteHeader(int status) override {
        Stream& s = *s_;
        if (s.wrote_header) return;
        if (status < 100 || status > 999) status = 500;
        if (status >= 100 && status <= 199) return;
        s.wrote_header = true;
        s.status = status;
        if (auto cl = s.resp_header.Get("Content-Length"); !cl.empty()) {
            try {
                s.declared_length = std::stoll(cl);
            } catch (...) {
                s.resp_header.Del("Content-Length");
            }
        }
    }
    asio::awaitable<WriteResult> Write(std::string_view data) override {
        Stream& s = *s_;
        if (!s.wrote_header) WriteHeader(200);
        if (data.empty()) co_return WriteResult{};
        if (!BodyAllowedForStatus(s.status)) co_return WriteResult{0, asio::error::operation_not_supported};
        if (s.closed || session_.closed()) co_return WriteResult{0, asio::error::connection_reset};
        s.written += data.size();
        if (s.declared_length >= 0 && s.written > static_cast<uint64_t>(s.declared_length)) {
            co_return WriteResult{0, asio::error::message_size};
        }
        if (s.head) co_return WriteResult{data.size(), {}};
        s.out.append(data);
        if (!s.committed) {
            if (s.out.size() > kBufferBeforeCommit) session_.Commit(s);
            co_return WriteResult{data.size(), {}};
        }
        session_.Resume(s);
        // Back-pressure: wait while the peer has not taken what is already queued.
        while (s.out.size() - s.out_off > kMaxPendingOutput && !s.closed && !session_.closed()) {
            co_await s.writable.Wait();
        }
        if (s.closed || session_.closed()) co_return WriteResult{0, asio::error::connection_reset};
        co_return WriteResult{data.size(), {}};
    }
    asio::awaitable<error_code> Flush() override {
        Stream& s = *s_;
        if (!s.wrote_header) WriteHeader(200);
        if (!s.committed) session_.Commit(s);
        session_.Resume(s);
        co_return error_code{};
    }
    void Finish() {
        Stream& s = *s_;
        if (!s.wrote_header) WriteHeader(200);
        s.handler_done = true;
        if (!s.committed) session_.Commit(s);
        s.out_eof = true;
        session_.Resume(s);
    }

private:
    Session& session_;
    std::shared_ptr<Stream> s_;
};

class StreamBody final : public Reader {
public:
    StreamBody(Session& session, std::shared_ptr<Stream> s) : session_(session), s_(std::move(s)) {}
    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
        Stream& s = *s_;
        for (;;) {
            if (s.body_off < s.body.size()) {
                const size_t n = std::min(buf.size(), s.body.size() - s.body_off);
                std::memcpy(buf.data(), s.body.data() + s.body_off, n);
                s.body_off += n;
                if (s.body_off == s.body.size()) {
                    s.body.clear();
                    s.body_off = 0;
                }
                session_.Consume(s, n);
                co_return ReadResult{n, {}};
            }
            if (s.body_eof) co_return ReadResult{0, asio::error::eof};
            if (s.closed || session_.closed()) co_return ReadResult{0, asio::error::connection_reset};
            co_await s.readable.Wait();
        }
    }

private:
    Session& session_;
    std::shared_ptr<Stream> s_;
};

void Session::Commit(Stream& s) {
    s.committed = true;
    if (closed_ || s.closed) return;
    const bool body_allowed = BodyAllowedForStatus(s.status);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(s.status));
    for (const auto& f : s.resp_header.fields()) {
        std::string name = Lower(f.name);
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
            name == "upgrade" || name.empty())
            continue;
        if (!body_allowed && name == "content-length") continue;
        for (const auto& v : f.values) fields.emplace_back(name, v);
    }
    if (body_allowed && !s.resp_header.Has("Content-Type") && s.resp_header.Get("Content-Encoding").empty() &&
        !s.out.empty()) {
        fields.emplace_back("content-type", DetectContentType(s.out));
    }
    if (!s.resp_header.Has("Date")) fields.emplace_back("date", HttpDate());
    if (body_allowed && s.declared_length < 0 && s.handler_done && (!s.head || s.written > 0)) {
        fields.emplace_back("content-length", std::to_string(s.head ? s.written : s.out.size()));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [n, v] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                                 v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    const bool has_body = body_allowed && !s.head;
    nghttp2_data_provider prd{};
    prd.source.ptr = &s;
    prd.read_callback = &Session::ReadBody;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), has_body ? &prd : nullptr);
    wake_writer_.Notify();
}

ssize_t Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const size_t avail = s->out.size() - s->out_off;
    if (avail == 0) {
        if (s->out_eof) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(avail, length);
    std::memcpy(buf, s->out.data() + s->out_off, n);
    s->out_off += n;
    if (s->out_off == s->out.size()) {
        s->out.clear();
        s->out_off = 0;
        if (s->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    s->writable.Notify();
    return static_cast<ssize_t>(n);
}

int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
    s->req.proto = "HTTP/2.0";
    s->req.proto_major = 2;
    s->req.proto_minor = 0;
    s->req.remote_addr = self->remote_;
    s->req.tls = self->tls_;
    s->req.gone = std::make_shared<ClientGone>();
    self->streams_[frame->hd.stream_id] = std::move(s);
    return 0;
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || it->second->dispatched) return 0;
    Stream& s = *it->second;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") s.req.method = std::string(v);
    else if (n == ":path") s.req.request_uri = std::string(v);
    else if (n == ":authority") s.req.host = std::string(v);
    else if (n == ":scheme" || n == ":protocol") {
    } else if (n == "host") {
        if (s.req.host.empty()) s.req.host = std::string(v);
    } else {
        s.req.header.Add(n, v);
    }
    return 0;
}

void Session::Dispatch(const std::shared_ptr<Stream>& s) {
    s->dispatched = true;
    Request& r = s->req;
    // HTTP/2 may split cookies over several fields; handlers see them as one.
    if (auto* cookies = r.header.MutableValues("Cookie"); cookies && cookies->size() > 1) {
        std::string joined;
        for (size_t i = 0; i < cookies->size(); ++i) {
            if (i) joined += "; ";
            joined += (*cookies)[i];
        }
        cookies->assign(1, joined);
    }
    auto target = ParseTarget(r.request_uri);
    if (r.method.empty() || r.request_uri.empty() || !target || draining_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, draining_ ? NGHTTP2_REFUSED_STREAM : NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    r.path = std::move(target->path);
    r.raw_path = std::move(target->raw_path);
    r.raw_query = std::move(target->raw_query);
    const std::string cl = r.header.Get("Content-Length");
    if (s->body_eof) r.content_length = 0;
    else if (!cl.empty()) {
        try {
            r.content_length = std::stoll(cl);
        } catch (...) {
            r.content_length = -1;
        }
    } else {
        r.content_length = -1;
    }
    s->head = r.method == "HEAD";
    ++active_handlers_;
    UpdateIdle();
    asio::co_spawn(executor_, RunHandler(s), asio::detached);
}

asio::awaitable<void> Session::RunHandler(std::shared_ptr<Stream> s) {
    s->req.body = s->body_eof ? std::shared_ptr<Reader>(std::make_shared<EmptyBody>())
                              : std::make_shared<StreamBody>(*this, s);
    StreamWriter writer(*this, s);
    bool failed = false;
    try {
        co_await srv_.opts.handler(writer, s->req);
    } catch (...) {
        failed = true;
    }
    if (failed) Reset(*s, NGHTTP2_INTERNAL_ERROR);
    else writer.Finish();
    // An unread request body is no longer wanted.
    if (!s->body_eof && !s->closed && !failed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    s->req.body.reset();
    --active_handlers_;
    UpdateIdle();
    wake_writer_.Notify();
    handlers_done_.Notify();
}

int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) s->body_eof = true;
    if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->body_eof = true;
        s->readable.Notify();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->dispatched) {
        self->Dispatch(s);
    }
    return 0;
}

int Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    Stream& s = *it->second;
    if (!s.dispatched) return 0;
    s.body.append(reinterpret_cast<const char*>(data), len);
    s.readable.Notify();
    return 0;
}

int Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    s->closed = true;
    if (!s->handler_done && s->req.gone) s->req.gone->Fire();
    s->readable.Notify();
    s->writable.Notify();
    self->streams_.erase(it);
    return 0;
}

void Session::Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(*stream_).socket().close(ec);
    for (auto& [id, s] : streams_) {
        s->closed = true;
        if (!s->handler_done && s->req.gone) s->req.gone->Fire();
        s->readable.Notify();
        s->writable.Notify();
    }
    if (idle_timer_) idle_timer_->cancel();
    wake_writer_.Notify();
}

asio::awaitable<void> Session::WriterLoop() {
    writer_running_ = true;
    std::string buf;
    while (!closed_) {
        buf.clear();
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                Close();
                break;
            }
            if (n == 0) break;
            buf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
            if (buf.size() >= 64 * 1024) break;
        }
        if (closed_) break;
        if (!buf.empty()) {
            auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                Close();
                break;
            }
            continue;
        }
        if (reader_done_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
            Close();
            break;
        }
        if (draining_ && active_handlers_ == 0 && streams_.empty()) {
            Close();
            break;
        }
        co_await wake_writer_.Wait();
    }
    writer_running_ = false;
    handlers_done_.Notify();
}

asio::awaitable<void> Session::Run() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The handler's reads open the flow-control window, so a slow reader holds back the
    // peer instead of making us buffer without bound.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(srv_.opts.max_header_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

    // The handshake's time limit no longer applies; idleness is watched separately so that
    // long-running streams are not cut by a read timer.
    beast::get_lowest_layer(*stream_).expires_never();
    asio::co_spawn(executor_, WriterLoop(), asio::detached);
    asio::co_spawn(executor_, IdleWatchdog(), asio::detached);

    std::array<char, 16384> buf;
    while (!closed_) {
        if (srv_.shutting_down && !draining_) {
            draining_ = true;
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            wake_writer_.Notify();
        }
        auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        last_activity_ = Clock::now();
        const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), n);
        wake_writer_.Notify();
        // On a protocol error nghttp2 has queued a GOAWAY; the writer sends it, then closes.
        if (rv < 0) break;
    }
    reader_done_ = true;
    wake_writer_.Notify();
    while (writer_running_) co_await handlers_done_.Wait();
    Close();
    while (active_handlers_ > 0 || watchdog_running_) co_await handlers_done_.Wait();
}

asio::awaitable<void> Session::IdleWatchdog() {
    watchdog_running_ = true;
    idle_timer_.emplace(executor_);
    asio::steady_timer& timer = *idle_timer_;
    while (!closed_) {
        timer.expires_at(last_activity_ + srv_.opts.idle_timeout);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) break;
        if (active_handlers_ == 0 && Clock::now() >= last_activity_ + srv_.opts.idle_timeout) {
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            reader_done_ = true;
            wake_writer_.Notify();
            error_code ec;
            beast::get_lowest_layer(*stream_).socket().cancel(ec);
            break;
        }
        if (active_handlers_ > 0) last_activity_ = Clock::now();
    }
    watchdog_running_ = false;
    handlers_done_.Notify();
}

}  // namespace

asio::awaitable<void> ServeHttp2(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker, std::shared_ptr<TlsStream> stream,
                                 std::string remote, TLSState tls) {
    Session session(srv, std::move(tracker), std::move(stream), std::move(remote), std::move(tls));
    co_await session.Run();
}

}  // namespace platform::http
