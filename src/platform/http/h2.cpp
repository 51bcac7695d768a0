// HTTP/2 sessions: nghttp2 does the framing, HPACK and flow control; every stream's handler
// runs as its own coroutine on the session's executor, so the session is only ever touched
// from one thread.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/http/h2_session.h"
#include "platform/text.h"
#include "platform/http/limits.h"
#include "platform/http/response_state.h"
#include "platform/http/target.h"

namespace platform::http {
namespace {

constexpr size_t kMaxPendingOutput = 256 << 10;   // per stream, before Write waits for the peer
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr uint32_t kMaxConcurrentStreams = 250;
// A header list past its limit is answered with 431; one past this many times the limit is
// not worth decoding to the end and its stream is reset instead.
constexpr size_t kResetListFactor = 4;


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

struct Stream {
    Stream(int32_t id_, const asio::any_io_executor& ex) : id(id_), readable(ex), writable(ex) {}
    int32_t id;
    Request req;
    bool dispatched = false;
    // request header block, counted as it is decoded
    size_t header_bytes = 0;
    bool too_large = false;  // a field or the whole list passed its limit: answered with 431
    // request body
    std::string body;
    size_t body_off = 0;
    bool body_eof = false;
    bool read_timed_out = false;
    bool closed = false;  // reset or closed by either side
    Event readable;
    // time limits, set at dispatch
    Clock::time_point read_deadline = Clock::time_point::max();
    Clock::time_point write_deadline = Clock::time_point::max();
    // response
    std::optional<ResponseState> resp;
    bool handler_done = false;
    std::string out;
    size_t out_off = 0;
    bool out_eof = false;
    bool deferred = false;
    Event writable;
};

class Session {
public:
    Session(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker, std::unique_ptr<H2Transport> transport,
            std::string remote, TLSState tls, asio::any_io_executor executor)
        : srv_(srv), tracker_(std::move(tracker)), transport_(std::move(transport)), remote_(std::move(remote)),
          tls_(std::move(tls)), executor_(std::move(executor)), wake_writer_(executor_), handlers_done_(executor_) {}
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

    void StartSession();
    void Dispatch(const std::shared_ptr<Stream>& s);
    asio::awaitable<void> RunHandler(std::shared_ptr<Stream> s);
    asio::awaitable<void> ReaderLoop();
    asio::awaitable<void> WriterLoop();
    asio::awaitable<void> Watchdog();
    void ExpireStreams(Clock::time_point now);
    Clock::time_point NextDeadline() const;
    void Close();
    void UpdateIdle() { tracker_->idle = active_handlers_ == 0; }

    Server::Impl& srv_;
    std::shared_ptr<ConnTracker> tracker_;
    std::unique_ptr<H2Transport> transport_;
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
    std::optional<asio::steady_timer> watchdog_timer_;
    Clock::time_point last_activity_ = Clock::now();
};

class StreamWriter final : public ResponseWriter {
public:
    StreamWriter(Session& session, std::shared_ptr<Stream> s) : session_(session), s_(std::move(s)) {}
    Headers& Header() override { return s_->resp->header; }
    void WriteHeader(int status) override {
        NoteStatus(status);
        s_->resp->WriteHeader(status, false);
    }
    asio::awaitable<WriteResult> Write(std::string_view data) override {
        const auto done = [this](WriteResult r) {
            NoteWrite(r.n);
            return r;
        };
        Stream& s = *s_;
        const auto step = s.resp->Write(data);
        if (step == ResponseState::WriteStep::Fail) co_return done(WriteResult{0, s.resp->error()});
        if (step == ResponseState::WriteStep::Drop) co_return done(WriteResult{data.size(), {}});
        if (s.closed || session_.closed()) co_return done(WriteResult{0, asio::error::connection_reset});
        if (step == ResponseState::WriteStep::Hold) co_return done(WriteResult{data.size(), {}});
        if (step == ResponseState::WriteStep::Commit) {
            session_.Commit(s);
            co_return done(WriteResult{data.size(), {}});
        }
        s.out.append(data);
        session_.Resume(s);
        // Back-pressure: wait while the peer has not taken what is already queued.
        while (s.out.size() - s.out_off > kMaxPendingOutput && !s.closed && !session_.closed()) {
            co_await s.writable.Wait();
        }
        if (s.closed || session_.closed()) co_return done(WriteResult{0, asio::error::connection_reset});
        co_return done(WriteResult{data.size(), {}});
    }
    asio::awaitable<error_code> Flush() override {
        Stream& s = *s_;
        if (!s.resp->committed()) session_.Commit(s);
        session_.Resume(s);
        co_return error_code{};
    }
    void Finish() {
        Stream& s = *s_;
        s.handler_done = true;
        if (!s.resp->committed()) session_.Commit(s);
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
            if (s.read_timed_out) co_return ReadResult{0, asio::error::timed_out};
            if (s.closed || session_.closed()) co_return ReadResult{0, asio::error::connection_reset};
            co_await s.readable.Wait();
        }
    }

private:
    Session& session_;
    std::shared_ptr<Stream> s_;
};

// The answer to a request whose header list passed its limits.
asio::awaitable<void> RefuseTooLarge(ResponseWriter& w, Request&) {
    co_await Error(w, "431 Request Header Fields Too Large", 431);
}

void Session::Commit(Stream& s) {
    const ResponseState::Added added = s.resp->Commit(s.handler_done);
    if (s.out.empty()) s.out = std::move(s.resp->held());
    else s.out.append(s.resp->held());
    std::string().swap(s.resp->held());
    if (closed_ || s.closed) return;
    // The codec copies names and values when the answer is submitted, so the list points at
    // the answer's own values and at one buffer of lowered names (HTTP/2 names are lower case),
    // both kept per thread.
    struct Field {
        size_t name_at;
        size_t name_size;
        std::string_view value;
    };
    thread_local std::string names;
    thread_local std::vector<Field> fields;
    names.clear();
    fields.clear();
    const auto add = [](std::string_view name, std::string_view value) {
        fields.push_back({names.size(), name.size(), value});
        names += name;
    };
    char status[4];
    const int code = s.resp->status();
    status[0] = static_cast<char>('0' + code / 100 % 10);
    status[1] = static_cast<char>('0' + code / 10 % 10);
    status[2] = static_cast<char>('0' + code % 10);
    add(":status", std::string_view(status, 3));
    for (const auto& f : s.resp->header.fields()) {
        // Connection-specific fields have no meaning in HTTP/2.
        static constexpr text::FoldedNames<5> kConnectionSpecific(
            {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"});
        if (f.name.empty() || kConnectionSpecific.Contains(f.name)) continue;
        const size_t at = names.size();
        names.resize(at + f.name.size());
        char* lowered = names.data() + at;
        for (size_t i = 0; i < f.name.size(); ++i) {
            const char c = f.name[i];
            lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        for (const auto& v : f.values) fields.push_back({at, f.name.size(), v});
    }
    const std::string_view date = added.date ? std::string_view(HttpDate()) : std::string_view();
    if (!added.content_type.empty()) add("content-type", added.content_type);
    if (added.date) add("date", date);
    if (!added.content_length.empty()) add("content-length", added.content_length);
    thread_local std::vector<nghttp2_nv> nva;
    nva.clear();
    for (const Field& f : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(names.data() + f.name_at),
                                 reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name_size,
                                 f.value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    const bool has_body = s.resp->body_allowed() && !s.resp->head();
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
    // The decoded list is counted as it arrives, so a small compressed block that expands
    // into a huge list (repeated references to one large table entry) is refused before
    // anything of it is stored.
    s.header_bytes += namelen + valuelen + kFieldOverhead;
    const size_t limit = self->srv_.opts.max_header_bytes + kHeaderBlockSlack;
    if (s.header_bytes > kResetListFactor * limit) {
        // Failing the callback makes the codec reset the stream and skip the rest of the block
        // unexamined; going on would have it check every further field (each reference to a
        // large table entry anew), which is where a compression bomb spends its effort.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s.too_large) return 0;
    if (namelen > kMaxFieldBytes || valuelen > kMaxFieldBytes || s.header_bytes > limit) {
        // The answer is a 431 that needs none of the fields: what was kept goes now, not when
        // the stream closes, so streams refused in one burst do not each hold a full list.
        s.too_large = true;
        s.req.header = Headers();
        return 0;
    }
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
    if (draining_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
        return;
    }
    if (!s->too_large) {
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
        if (r.method.empty() || r.request_uri.empty() || !target) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
            return;
        }
        r.path = std::move(target->path);
        r.raw_path = std::move(target->raw_path);
        r.raw_query = std::move(target->raw_query);
        if (s->body_eof) r.content_length = 0;
        else r.content_length = ParseContentLength(r.header.Get("Content-Length")).value_or(-1);
    }
    s->resp.emplace(r.method == "HEAD");
    // The same limits as an HTTP/1.1 exchange: the whole request within the read limit, the
    // whole answer within the write limit, both counted from the end of the request header.
    const auto now = Clock::now();
    s->read_deadline = now + srv_.opts.read_timeout;
    s->write_deadline = now + srv_.opts.write_timeout;
    if (watchdog_timer_ && s->write_deadline < watchdog_timer_->expiry()) watchdog_timer_->cancel();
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
        if (s->too_large) co_await RefuseTooLarge(writer, s->req);
        else co_await srv_.opts.handler(writer, s->req);
    } catch (...) {
        failed = true;
    }
    // A response the handler ended as broken is reset, so the client does not take it as whole.
    failed = failed || writer.record().aborted;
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
    // The handler's outbound work (a proxied call, a token fetch) is abandoned with the stream.
    if (!s->handler_done && s->req.gone) s->req.gone->Fire();
    s->readable.Notify();
    s->writable.Notify();
    self->streams_.erase(it);
    return 0;
}

void Session::Close() {
    if (closed_) return;
    closed_ = true;
    transport_->Close();
    for (auto& [id, s] : streams_) {
        s->closed = true;
        if (!s->handler_done && s->req.gone) s->req.gone->Fire();
        s->readable.Notify();
        s->writable.Notify();
    }
    if (watchdog_timer_) watchdog_timer_->cancel();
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
            auto wr = co_await transport_->Write(buf);
            if (wr.ec) {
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

void Session::StartSession() {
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
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(srv_.opts.max_header_bytes + kHeaderBlockSlack)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

asio::awaitable<void> Session::ReaderLoop() {
    // What was read is handed to the codec before the next suspension, so a transport that
    // fills the buffer only as its read completes reads into one buffer per thread (a whole
    // TLS record), and an idle connection holds none. Otherwise the connection keeps a small
    // one of its own.
    constexpr size_t kOwnBuffer = 4096;
    static thread_local std::array<char, 16384> shared;
    std::unique_ptr<char[]> own;
    std::span<char> buf(shared);
    if (!transport_->FillsOnCompletion()) {
        own = std::make_unique_for_overwrite<char[]>(kOwnBuffer);
        buf = std::span<char>(own.get(), kOwnBuffer);
    }
    while (!closed_) {
        if (srv_.shutting_down && !draining_) {
            draining_ = true;
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            wake_writer_.Notify();
        }
        auto rr = co_await transport_->Read(buf);
        if (rr.ec || rr.n == 0) break;
        last_activity_ = Clock::now();
        const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), rr.n);
        wake_writer_.Notify();
        // On a protocol error nghttp2 has queued a GOAWAY; the writer sends it, then closes.
        if (rv < 0) break;
    }
}

asio::awaitable<void> Session::Run() {
    StartSession();
    asio::co_spawn(executor_, WriterLoop(), asio::detached);
    asio::co_spawn(executor_, Watchdog(), asio::detached);
    co_await ReaderLoop();
    reader_done_ = true;
    wake_writer_.Notify();
    while (writer_running_) co_await handlers_done_.Wait();
    Close();
    while (active_handlers_ > 0 || watchdog_running_) co_await handlers_done_.Wait();
}

Clock::time_point Session::NextDeadline() const {
    Clock::time_point next = active_handlers_ == 0 ? last_activity_ + srv_.opts.idle_timeout : Clock::time_point::max();
    for (const auto& [id, s] : streams_) {
        if (!s->dispatched) continue;
        next = std::min(next, s->write_deadline);
        if (!s->body_eof && !s->read_timed_out) next = std::min(next, s->read_deadline);
    }
    return next;
}

// A stream past its read limit gets a failing body; one past its write limit is reset, and
// its handler's outbound work is abandoned with it.
void Session::ExpireStreams(Clock::time_point now) {
    std::vector<std::shared_ptr<Stream>> late;
    for (const auto& [id, s] : streams_) {
        if (!s->dispatched) continue;
        if (!s->body_eof && !s->read_timed_out && now >= s->read_deadline) {
            s->read_timed_out = true;
            s->readable.Notify();
        }
        if (now >= s->write_deadline) late.push_back(s);
    }
    for (const auto& s : late) {
        if (!s->handler_done && s->req.gone) s->req.gone->Fire("context deadline exceeded");
        s->write_deadline = Clock::time_point::max();
        Reset(*s, NGHTTP2_INTERNAL_ERROR);
    }
}

// One timer per session: the earliest stream limit, or the idle limit when no stream is
// active (long-running streams are not cut by a read timer on the connection).
asio::awaitable<void> Session::Watchdog() {
    watchdog_running_ = true;
    watchdog_timer_.emplace(executor_);
    asio::steady_timer& timer = *watchdog_timer_;
    while (!closed_) {
        // Woken at least once per idle period, so a session whose last handler has just
        // finished starts counting its idleness.
        timer.expires_at(std::min(NextDeadline(), Clock::now() + srv_.opts.idle_timeout));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) break;
        const auto now = Clock::now();
        ExpireStreams(now);
        if (active_handlers_ == 0 && now >= last_activity_ + srv_.opts.idle_timeout) {
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            reader_done_ = true;
            wake_writer_.Notify();
            transport_->CancelRead();
            break;
        }
        if (active_handlers_ > 0) last_activity_ = now;
    }
    watchdog_running_ = false;
    handlers_done_.Notify();
}

// HTTP/2 over a TLS connection.
class TlsTransport final : public H2Transport {
public:
    explicit TlsTransport(std::shared_ptr<TlsSocket> stream) : stream_(std::move(stream)) {}
    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
        auto [ec, n] = co_await stream_->ReadSome(buf);
        co_return ReadResult{n, ec};
    }
    bool FillsOnCompletion() const override { return true; }
    asio::awaitable<WriteResult> Write(std::string_view data) override {
        auto [ec, n] = co_await stream_->WriteAll(data);
        co_return WriteResult{n, ec};
    }
    void CancelRead() override {
        error_code ignored;
        stream_->socket().cancel(ignored);
    }
    void Close() override { stream_->close(); }

private:
    std::shared_ptr<TlsSocket> stream_;
};

}  // namespace

asio::awaitable<void> ServeHttp2Session(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker,
                                        std::unique_ptr<H2Transport> transport, std::string remote, TLSState tls) {
    auto ex = co_await asio::this_coro::executor;
    Session session(srv, std::move(tracker), std::move(transport), std::move(remote), std::move(tls), ex);
    co_await session.Run();
}

// Not a coroutine itself: the session's coroutine is the one frame an HTTP/2 connection keeps
// below the connection's own.
asio::awaitable<void> ServeHttp2(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker, std::shared_ptr<TlsSocket> stream,
                                 std::string remote, TLSState tls) {
    // The handshake's time limit no longer applies; the session watches its own limits.
    stream->expires_never();
    return ServeHttp2Session(srv, std::move(tracker), std::make_unique<TlsTransport>(std::move(stream)), std::move(remote),
                             std::move(tls));
}

}  // namespace platform::http
