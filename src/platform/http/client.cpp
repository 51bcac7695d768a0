/*
 * Sends HTTP/1.1 requests over pooled or newly dialled connections, directly or through a proxy,
 * and follows redirects. Client::Do fixes one deadline and calls RoundTrip for each hop, which
 * gets a connection, writes the request, reads the answer's header and builds the response. From
 * there the response body owns the connection and either returns it to the idle pool when the
 * message is complete or closes it. A Connection thus has one owner at a time, and cancellation
 * works by closing it under whichever step is waiting on it. The pool belongs to the event loop
 * and is shared by the clients that run on it.
 */
#include "platform/http/client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "platform/http/copy_buffer.h"
#include "platform/http/h1_parser.h"
#include "platform/text.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using Parser = H1Parser<false>;

// The transport limits of the standard library's default client: a connection must be
// established within 30 s and its TLS handshake done within 10 s, whatever the exchange's
// own limit (there may be none: event streams and long polls are open-ended).
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

// Methods whose request may be sent twice without changing the outcome.
bool IsIdempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Without an exchange deadline the limit applies alone, so dialling and the handshake stay bounded
// even for open-ended requests.
std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> deadline, Clock::time_point limit) {
    return deadline ? std::min(*deadline, limit) : limit;
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string DefaultPort(const url::URL& u) { return u.Scheme == "https" ? "443" : "80"; }

// The port is written out even when the URL leaves it to the scheme, so both spellings of an
// address give the same pool key. A host that contains a colon is bracketed to keep the port's
// colon unambiguous.
std::string HostPort(const url::URL& u) {
    std::string host = u.Hostname();
    std::string port = u.Port().empty() ? DefaultPort(u) : u.Port();
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

// Only tests the spelling; make_address does no name lookup.
bool IsIPLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One transport connection. Once Dial returns it, exactly one of plain and tls is set, because the
// TLS stream is built from the moved plain one. The buffer holds bytes read ahead of the parser
// and has to stay with the connection from one step to the next.
struct Connection {
    explicit Connection(size_t cap) : buffer_cap(cap), buffer(cap) {}
    // The buffer's normal limit. ClientBody::Read changes the buffer's max_size for a single read
    // and restores it from here.
    const size_t buffer_cap;
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    Clock::time_point idle_since;
    bool reused = false;

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
    // An expiry stays in force for later operations until it is replaced, so a step without a
    // deadline has to clear the one left by the step before.
    void Deadline(std::optional<Clock::time_point> d) {
        if (d) lowest().expires_at(*d);
        else lowest().expires_never();
    }
    // True when an idle connection has not been closed or written to by the peer.
    bool StillUsable() {
        auto& sock = lowest().socket();
        if (!sock.is_open()) return false;
        char c;
        // The peek leaves any data in place. A result of 0 means the peer has closed, and a
        // positive one means bytes nobody asked for, which would be taken for the next answer;
        // only "would block" shows a quiet, open connection.
        const ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Errors are dropped, so closing twice does no harm. An operation still pending on the socket
    // completes with an error, which is how a cancellation wakes a waiting coroutine.
    void Close() {
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().socket().close(ec);
    }
    // Runs f on the stream in use. Both calls must yield the same type, and the awaitable returned
    // refers to the stream, so the connection must stay alive until it has completed.
    template <class F>
    auto With(F&& f) {
        return tls ? f(*tls) : f(*plain);
    }
};

// Ids are handed out once and not reused, as an object's address could be. A new client therefore
// cannot pick up connections that a destroyed one left in the pool.
uint64_t NextClientId() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

// Idle connections live with the event loop that owns their sockets: the pool is a service of
// that loop, so it is emptied when the loop shuts down and never outlives it.
class IdlePool final : public asio::execution_context::service {
public:
    using key_type = IdlePool;
    // use_service finds the pool by this id and creates it on a loop's first use.
    static inline asio::execution_context::id id;
    explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    // Setting closed under the lock that PutIdle also takes keeps a connection handed back during
    // teardown from entering the emptied pool.
    void shutdown() override {
        std::lock_guard lock(mu);
        closed = true;
        idle.clear();
    }

    std::mutex mu;
    bool closed = false;
    // Keyed by client id and Exchange::key. Connections are added and taken at the back, so the
    // one used last is reused first.
    std::map<std::pair<uint64_t, std::string>, std::deque<std::unique_ptr<Connection>>> idle;
};

}  // namespace

// Shared ownership lets a response body outlive its Client: each ClientBody holds a reference and
// can still hand its connection back through PutIdle.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    explicit Impl(ClientOptions o) : opts(o), ssl(asio::ssl::context::tls_client) {
        ssl.set_default_verify_paths();
        // Makes the certificate chain count for every connection; the host name is checked
        // separately, by the callback that Dial sets on each stream.
        ssl.set_verify_mode(asio::ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ssl.native_handle(), TLS1_2_VERSION);
        // The ALPN list is a length byte followed by the name: \x08 stands for the eight
        // characters of "http/1.1". The size passed on leaves out the literal's closing null.
        static const unsigned char kAlpn[] = "\x08http/1.1";
        SSL_CTX_set_alpn_protos(ssl.native_handle(), kAlpn, sizeof kAlpn - 1);
    }

    ClientOptions opts;
    asio::ssl::context ssl;
    const uint64_t id = NextClientId();

    // A request that can simply be sent again skips the liveness probe (a system call): if the
    // server closed the connection meanwhile, the exchange fails before any answer and is retried.
    std::unique_ptr<Connection> TakeIdle(asio::execution_context& loop, const std::string& key, bool retryable) {
        auto& pool = asio::use_service<IdlePool>(loop);
        std::lock_guard lock(pool.mu);
        auto it = pool.idle.find({id, key});
        if (it == pool.idle.end()) return nullptr;
        auto& q = it->second;
        // Each candidate is popped before it is tested, so one that fails is destroyed and closed
        // at the end of its round and the search goes on with the next older one.
        while (!q.empty()) {
            auto c = std::move(q.back());
            q.pop_back();
            // The order keeps the probe last: it runs only for a connection that is young enough
            // and open, and only when the request is not retryable.
            if (Clock::now() - c->idle_since < opts.idle_timeout && c->lowest().socket().is_open() &&
                (retryable || c->StillUsable())) {
                c->reused = true;
                return c;
            }
        }
        return nullptr;
    }

    void PutIdle(asio::execution_context& loop, const std::string& key, std::unique_ptr<Connection> c) {
        c->idle_since = Clock::now();
        // Drops the finished exchange's deadline, which must not apply while the connection waits.
        c->lowest().expires_never();
        auto& pool = asio::use_service<IdlePool>(loop);
        std::lock_guard lock(pool.mu);
        if (pool.closed) return;
        auto& q = pool.idle[{id, key}];
        // The limit counts per key, which is per client, scheme, address and proxy. With a limit
        // of 2, a third connection handed back is not queued.
        if (q.size() >= opts.max_idle_per_host) return;  // dropping it closes it
        q.push_back(std::move(c));
    }

    // One exchange as the steps of RoundTrip share it.
    struct Exchange {
        // A reference, so the request must outlive the exchange. The response body takes its own
        // copies of the key, deadline and cancellation, because it is read after the exchange has
        // ended.
        ClientRequest& req;
        std::optional<Clock::time_point> deadline;
        asio::execution_context* loop = nullptr;
        std::optional<url::URL> proxy{};
        std::string key{};   // pool key: scheme, address, proxy
        std::string head{};  // request line and header
        bool replayable = false;
    };
    struct SendOutcome {
        Status status;
        // False only when a failed write moved no byte of the request; RoundTrip then knows the
        // server cannot have acted on it.
        bool wrote_any = false;
    };

    asio::awaitable<Result<ClientResponse>> RoundTrip(ClientRequest& req, std::optional<Clock::time_point> deadline);
    asio::awaitable<Result<std::unique_ptr<Connection>>> Connect(Exchange& x, int attempt);
    asio::awaitable<Result<std::unique_ptr<Connection>>> Dial(const url::URL& target, const std::optional<url::URL>& proxy,
                                                              std::optional<Clock::time_point> deadline);
    asio::awaitable<Status> OpenTunnel(Connection& conn, const url::URL& target, const url::URL& proxy,
                                       std::optional<Clock::time_point> deadline);
    asio::awaitable<SendOutcome> SendRequest(Exchange& x, Connection& conn);
    asio::awaitable<error_code> ReadResponseHeader(Exchange& x, Connection& conn, std::unique_ptr<Parser>& parser);
    std::string ResponseHeaderError(const error_code& ec) const;
    ClientResponse MakeResponse(Exchange& x, std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser);
};

namespace {

// Beast's own timeout code gets the i/o timeout text; other errors read like "dial tcp host:80:
// connect: connection refused".
std::string DialError(const std::string& addr, const error_code& ec) {
    if (ec == beast::error::timeout) return "dial tcp " + addr + ": i/o timeout";
    return "dial tcp " + addr + ": connect: " + LowerFirst(ec.message());
}

// The response body: reads through the parser and gives the connection back for reuse once
// the message is complete.
class ClientBody final : public Reader {
public:
    ClientBody(std::shared_ptr<Client::Impl> client, asio::execution_context* loop, std::string key, std::unique_ptr<Connection> conn,
               std::unique_ptr<Parser> parser, std::optional<Clock::time_point> deadline, bool reusable,
               std::shared_ptr<ClientGone> cancel)
        : client_(std::move(client)), loop_(loop), key_(std::move(key)), conn_(std::move(conn)),
          parser_(std::move(parser)), deadline_(deadline), reusable_(reusable), cancel_(std::move(cancel)) {
        // The callback holds a bare pointer, so each path that gives up conn_ has to clear it: a
        // failed Read, MaybeRelease and the destructor.
        if (cancel_) {
            Connection* raw = conn_.get();
            cancel_->OnFire([raw] { raw->Close(); });
        }
        // A message without a body may be complete once its header is parsed, and its connection
        // is then released before any Read. This has to follow OnFire, since the release clears
        // the callback.
        MaybeRelease();
    }
    // The callback is cleared before the members are destroyed. A body dropped midway closes its
    // connection along with conn_, as the unread rest would be mistaken for the next answer.
    ~ClientBody() override {
        if (cancel_) cancel_->Clear();
    }

    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
        // After the connection is gone, done_ separates a complete message from an earlier
        // failure, so repeated calls keep giving the same result.
        if (!conn_) {
            co_return ReadResult{0, done_ ? error_code(asio::error::eof) : error_code(asio::error::connection_reset)};
        }
        // A round may consume only framing, such as a chunk size, and deliver no data. It then
        // repeats, so that a result of 0 bytes comes only with an error or eof.
        for (;;) {
            error_code ec;
            size_t n = 0;
            const size_t normal = conn_->buffer_cap;
            // A cap of 0 fails the read without touching the socket. Any other value limits the
            // buffer for this round only.
            if (const size_t cap = parser_->ReadCapFor(Unparsed(), normal); cap == 0) {
                ec = bhttp::error::bad_chunk_extension;
            } else {
                conn_->buffer.max_size(cap);
                parser_->SetBodyBuffer(buf.data(), buf.size());
                conn_->Deadline(deadline_);
                // Bytes that arrived together with the header are parsed first; the socket is read
                // only when they do not get the parser further.
                if (!ParseSomeBuffered(*parser_, conn_->buffer, ec)) {
                    size_t ignored = 0;
                    std::tie(ec, ignored) = co_await conn_->With([&](auto& s) {
                        return bhttp::async_read_some(s, conn_->buffer, *parser_, asio::as_tuple(asio::use_awaitable));
                    });
                }
                // What the parser left free gives the count: 4096 bytes offered and 1000 left make
                // n = 3096. The pointer is withdrawn afterwards because buf belongs to the caller.
                n = buf.size() - parser_->BodyBufferLeft();
                parser_->SetBodyBuffer(nullptr, 0);
                conn_->buffer.max_size(normal);
            }
            // need_buffer only says that buf is full, and an end of stream is no failure once the
            // message is complete.
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec == bhttp::error::end_of_stream && parser_->is_done()) ec = {};
            if (ec) {
                // After an error the position in the message is unknown, so the connection is
                // closed and not pooled. Bytes decoded before the error are still reported through
                // n.
                conn_->Close();
                conn_.reset();
                if (cancel_) cancel_->Clear();
                if (ec == beast::error::timeout) ec = asio::error::timed_out;
                co_return ReadResult{n, ec};
            }
            MaybeRelease();
            // Data goes first: the last piece is returned without eof. The connection has been
            // released by then, so the next Read reports the end from done_.
            if (n > 0) co_return ReadResult{n, {}};
            if (done_) co_return ReadResult{0, asio::error::eof};
        }
    }

private:
    std::string_view Unparsed() const {
        auto d = conn_->buffer.data();
        return {static_cast<const char*>(d.data()), d.size()};
    }

    // Runs from the constructor and after each successful round, and does nothing until the
    // message is complete. The connection is then pooled if the parser allows keep-alive, else
    // closed; the callback is cleared first, so a late cancellation cannot close a connection that
    // another exchange is using.
    void MaybeRelease() {
        if (!parser_->is_done()) return;
        done_ = true;
        if (!conn_) return;
        if (cancel_) cancel_->Clear();
        if (reusable_ && parser_->keep_alive()) {
            client_->PutIdle(*loop_, key_, std::move(conn_));
        } else {
            conn_->Close();
            conn_.reset();
        }
    }

    std::shared_ptr<Client::Impl> client_;
    asio::execution_context* loop_;
    std::string key_;
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<Parser> parser_;
    std::optional<Clock::time_point> deadline_;
    bool reusable_;
    std::shared_ptr<ClientGone> cancel_;
    bool done_ = false;
};

// The raw byte stream that follows a 101 answer. It owns the connection for good, so an upgraded
// connection does not return to the pool.
class UpgradedConn final : public Conn {
public:
    // The exchange's deadline must not end a stream that may stay open indefinitely.
    UpgradedConn(std::unique_ptr<Connection> c) : c_(std::move(c)) { c_->lowest().expires_never(); }
    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
        // The peer may have sent data right behind the header. Those bytes already sit in the
        // buffer and have to be handed out before the socket is read, or they would be lost.
        if (c_->buffer.size() > 0) {
            const size_t n = std::min(buf.size(), c_->buffer.size());
            asio::buffer_copy(asio::buffer(buf.data(), n), c_->buffer.data());
            c_->buffer.consume(n);
            co_return ReadResult{n, {}};
        }
        auto [ec, n] = co_await c_->With([&](auto& s) {
            return s.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
        });
        co_return ReadResult{n, ec};
    }
    // async_write goes on until all of data is sent or an error occurs, so n is below data.size()
    // only on failure.
    asio::awaitable<WriteResult> Write(std::string_view data) override {
        auto [ec, n] = co_await c_->With([&](auto& s) {
            return asio::async_write(s, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
        });
        co_return WriteResult{n, ec};
    }
    void Close() override { c_->Close(); }
    // Ends the sending direction of a plain connection while Read can go on. Over TLS it does
    // nothing, and the peer sees the end only with Close.
    void CloseWrite() override {
        error_code ec;
        if (!c_->tls) c_->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    std::unique_ptr<Connection> c_;
};

std::string BasicCredentials(const url::Userinfo& user) {
    const std::string cred = user.username + ":" + user.password;
    // The encoder writes into memory that must already have the right size. Each started group of
    // 3 bytes becomes 4 characters: 5 bytes make (5 + 2) / 3 = 2 groups, so 8 characters.
    std::string b64(4 * ((cred.size() + 2) / 3), '\0');
    boost::beast::detail::base64::encode(b64.data(), cred.data(), cred.size());
    return b64;
}

// Calls f with every field the request sends, in wire order (see ClientRequest::inherited).
template <class F>
void ForEachSentField(const ClientRequest& req, F&& f) {
    if (req.inherited == nullptr) {
        for (const auto& field : req.header.fields()) f(field);
        return;
    }
    auto skipped = [&req](std::string_view name) { return req.inherited_skip && req.inherited_skip(name); };
    // Inherited fields set the order, and an own field takes the place of the inherited one it
    // overrides: inherited A, B with own B, C sends A, own B, C.
    for (const auto& field : req.inherited->fields()) {
        if (skipped(field.name)) continue;
        const Headers::Field* own = req.header.Find(field.name);
        f(own != nullptr ? *own : field);
    }
    // Adds the own fields that the first loop did not send: those with no inherited counterpart
    // and those whose inherited counterpart is skipped.
    for (const auto& field : req.header.fields()) {
        const Headers::Field* theirs = req.inherited->Find(field.name);
        if (theirs == nullptr || skipped(theirs->name)) f(field);
    }
}

// Makes the request's header hold every field it sends, so that it no longer depends on the
// inherited map and can be edited as a whole.
void OwnAllFields(ClientRequest& req) {
    if (req.inherited == nullptr) return;
    // Collected in a separate map because ForEachSentField reads req.header while it runs.
    Headers all;
    ForEachSentField(req, [&all](const Headers::Field& f) {
        for (const auto& v : f.values) all.Add(f.name, v);
    });
    req.header = std::move(all);
    // If the inherited map stayed set, a field deleted from the header afterwards would be sent
    // again from there.
    req.inherited = nullptr;
    req.inherited_skip = nullptr;
}

// Fields whose values the client writes itself, from the request's own description.
constexpr std::array<std::string_view, 3> kWrittenByClient{"Host", "Content-Length", "Transfer-Encoding"};

// Built once per RoundTrip and reused by its retry. The absolute form, with scheme and host before
// the path, tells a proxy where to send a plain HTTP request.
std::string RequestHead(const ClientRequest& req, bool absolute_form, const std::optional<url::URL>& proxy) {
    std::string target;
    if (absolute_form) {
        target = req.url.Scheme + "://" + req.url.Host + req.url.RequestURI();
    } else {
        target = req.url.RequestURI();
    }
    std::string out;
    // A browser's header set passed on by a proxy fits without the text growing.
    out.reserve(1024);
    out += req.method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\nHost: ";
    // req.host overrides the name sent to the server without changing the address that is dialled.
    out += req.host.empty() ? req.url.Host : req.host;
    out += "\r\n";
    ForEachSentField(req, [&out](const Headers::Field& f) {
        // Copies of these in the header map are left out, since a second value could contradict
        // the framing written below.
        if (text::IsOneOf(f.name, kWrittenByClient)) return;
        for (const auto& v : f.values) {
            out += f.name;
            out += std::string_view(": ");
            AppendValueOnOneLine(out, v);
            out += std::string_view("\r\n");
        }
    });
    // For an https target the credentials go into OpenTunnel's CONNECT instead; written here they
    // would travel through the tunnel to the target.
    if (absolute_form && proxy && proxy->User) {
        // Basic credentials for the proxy itself.
        out += "Proxy-Authorization: Basic " + BasicCredentials(*proxy->User) + "\r\n";
    }
    // This choice must agree with SendRequest, which sends chunks when the length is negative.
    // Without a body, methods that usually carry one state a length of 0, so the server does not
    // wait for more.
    if (req.content_length > 0) {
        out += "Content-Length: " + std::to_string(req.content_length) + "\r\n";
    } else if (req.content_length < 0 && req.body) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        out += "Content-Length: 0\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace

// The order is fixed: look up, connect, open a tunnel if an https target lies behind a proxy, then
// start TLS on the same socket. hop is the machine dialled, while the certificate is checked
// against the target.
asio::awaitable<Result<std::unique_ptr<Connection>>> Client::Impl::Dial(const url::URL& target,
                                                                        const std::optional<url::URL>& proxy,
                                                                        std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    const url::URL& hop = proxy ? *proxy : target;
    const std::string addr = HostPort(hop);
    const std::string host = hop.Hostname();
    const std::string port = hop.Port().empty() ? DefaultPort(hop) : hop.Port();
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail("dial tcp: lookup " + host + ": no such host");
    auto conn = std::make_unique<Connection>(Parser::BufferCap(opts.max_response_header_bytes));
    conn->plain = std::make_unique<beast::tcp_stream>(ex);
    // One limit covers the whole connect step, even when the name resolved to several addresses
    // that are tried in turn.
    conn->Deadline(Earliest(deadline, Clock::now() + kDialTimeout));
    auto [cec, ep] = co_await conn->plain->async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Fail(DialError(addr, cec));
    error_code ignored;
    // Small writes go out at once instead of waiting to be merged. Failing to set the option does
    // not fail the dial.
    conn->plain->socket().set_option(tcp::no_delay(true), ignored);

    if (proxy && target.Scheme == "https") {
        // Must come before the handshake, which has to reach the target and not the proxy.
        if (auto tunnel = co_await OpenTunnel(*conn, target, *proxy, deadline); !tunnel) co_return Fail(tunnel.error());
    }
    if (target.Scheme != "https") co_return conn;

    const std::string server_name = target.Hostname();
    // Until tls is set two lines' work later, both streams are null, so no Connection method that
    // uses lowest() may be called in between.
    auto plain = std::move(conn->plain);
    conn->tls = std::make_unique<TlsStream>(std::move(*plain), ssl);
    // The server name extension carries host names only, so an IP address is not sent.
    if (!IsIPLiteral(server_name)) SSL_set_tlsext_host_name(conn->tls->native_handle(), server_name.c_str());
    // Without this callback, a valid certificate issued for some other host would be accepted.
    conn->tls->set_verify_callback(asio::ssl::host_name_verification(server_name));
    const auto handshake_limit = Clock::now() + kTLSHandshakeTimeout;
    conn->Deadline(Earliest(deadline, handshake_limit));
    auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
        // Looked at before hec, because a rejected certificate surfaces there only as a general
        // handshake error, while the verify result names the cause.
        const long verify = SSL_get_verify_result(conn->tls->native_handle());
        if (verify != X509_V_OK) {
            co_return Fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
        }
        if (hec == beast::error::timeout) {
            // Tells which limit ran out: an exchange deadline 5 s away comes before the 10 s
            // handshake limit, so the message names the deadline.
            if (deadline && *deadline <= handshake_limit) co_return Fail("context deadline exceeded");
            co_return Fail("net/http: TLS handshake timeout");
        }
        co_return Fail("tls: " + LowerFirst(hec.message()));
    }
    co_return conn;
}

// Asks an HTTP proxy for a tunnel to the target (CONNECT); TLS to the target follows.
asio::awaitable<Status> Client::Impl::OpenTunnel(Connection& conn, const url::URL& target, const url::URL& proxy,
                                                 std::optional<Clock::time_point> deadline) {
    const std::string authority = HostPort(target);
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.User) connect += "Proxy-Authorization: Basic " + BasicCredentials(*proxy.User) + "\r\n";
    connect += "\r\n";
    // Replaces the dial limit: the proxy's answer is awaited for as long as the exchange allows.
    conn.Deadline(deadline);
    auto [wec, wn] = co_await asio::async_write(*conn.plain, asio::buffer(connect), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Fail("proxyconnect tcp: " + LowerFirst(wec.message()));
    Parser p(opts.max_response_header_bytes);
    // A successful CONNECT answer has no body; what follows its header belongs to the tunnel.
    p.skip(true);
    auto [rec, rn] = co_await bhttp::async_read_header(*conn.plain, conn.buffer, p, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Fail("proxyconnect tcp: " + LowerFirst(rec.message()));
    // Only 200 opens the tunnel. For another status the proxy's reason phrase alone becomes the
    // error text.
    if (p.status != 200) co_return Fail(p.reason);
    co_return Status{};
}

// A connection for one attempt: an idle one from the pool on the first attempt, else a new one.
asio::awaitable<Result<std::unique_ptr<Connection>>> Client::Impl::Connect(Exchange& x, int attempt) {
    // A retry skips the pool, since another idle connection may be just as stale as the first.
    if (attempt == 0) {
        if (auto idle = TakeIdle(*x.loop, x.key, x.replayable)) co_return idle;
    }
    co_return co_await Dial(x.req.url, x.proxy, x.deadline);
}

// Writes the request line, the header and the body. The header goes out together with the
// body's first piece (all of a body already in memory), in one gather write. On failure,
// reports whether any byte reached the connection (a request never written may always be sent
// again).
asio::awaitable<Client::Impl::SendOutcome> Client::Impl::SendRequest(Exchange& x, Connection& conn) {
    ClientRequest& req = x.req;
    const bool chunked = req.content_length < 0;
    CopyBuffer buf(req.content_length);
    std::string_view head = x.head;
    // Without a body the loop runs once and sends the header alone. With one, more turns false at
    // eof or on an error, and data returned together with eof still goes out in that round.
    for (bool more = req.body != nullptr;;) {
        ReadResult rr;
        if (more) {
            rr = co_await req.body->Read(buf.Span());
            more = !rr.ec;
        }
        const bool failed = rr.ec && rr.ec != asio::error::eof;
        // The pieces of one write: what is left of the header, the chunk framing, the data,
        // and the last chunk once the body has ended.
        char size[20];
        // The pieces only refer to head, size and buf, which therefore must not change until the
        // write has completed.
        std::array<asio::const_buffer, 5> pieces;
        size_t count = 0;
        if (!head.empty()) pieces[count++] = asio::buffer(head.data(), head.size());
        if (rr.n > 0) {
            if (chunked) {
                // Chunk sizes are hexadecimal: 300 bytes give "12c" and a line break. An empty
                // read must not get here, since a chunk of size 0 would end the body.
                const int k = snprintf(size, sizeof size, "%zx\r\n", rr.n);
                pieces[count++] = asio::buffer(size, static_cast<size_t>(k));
            }
            pieces[count++] = asio::buffer(buf.data(), rr.n);
            if (chunked) pieces[count++] = asio::buffer("\r\n", 2);
        }
        // Left out when reading the body failed, so that the server does not take a truncated body
        // for a complete one.
        if (req.body && chunked && !more && !failed) pieces[count++] = asio::buffer("0\r\n\r\n", 5);
        if (count > 0) {
            conn.Deadline(x.deadline);
            auto [ec, n] = co_await conn.With([&](auto& s) {
                return asio::async_write(s, std::span<const asio::const_buffer>(pieces.data(), count),
                                         asio::as_tuple(asio::use_awaitable));
            });
            if (ec) {
                // A limit reached before the whole header was out counts against the exchange.
                const bool in_header = n < head.size();
                if (in_header && ec == beast::error::timeout) co_return SendOutcome{Fail("context deadline exceeded"), n > 0};
                co_return SendOutcome{Fail("write: " + LowerFirst(ec.message())), !head.empty() ? n > 0 : true};
            }
            // An empty head also tells the error path above that an earlier write succeeded, so a
            // later failure counts as written.
            head = {};
        }
        buf.Used(rr.n);
        // Checked after the write, so the header and any data returned with the error have gone
        // out, and wrote_any is true.
        if (failed) co_return SendOutcome{Fail("read request body: " + LowerFirst(rr.ec.message())), true};
        if (!more) break;
    }
    co_return SendOutcome{Status{}, true};
}

// Reads the answer's header, skipping interim 1xx answers other than 101.
asio::awaitable<error_code> Client::Impl::ReadResponseHeader(Exchange& x, Connection& conn, std::unique_ptr<Parser>& parser) {
    for (;;) {
        // A parser handles one message, so each interim answer needs a new one. conn.buffer is
        // kept, because it may already hold the start of the next answer.
        parser = std::make_unique<Parser>(opts.max_response_header_bytes);
        // The answer to HEAD may announce a length, but no body follows; without this the parser
        // would wait for one.
        if (x.req.method == "HEAD") parser->skip(true);
        conn.Deadline(x.deadline);
        error_code ec;
        if (!ParseHeaderBuffered(*parser, conn.buffer, ec)) {
            size_t ignored = 0;
            std::tie(ec, ignored) = co_await conn.With([&](auto& s) {
                return bhttp::async_read_header(s, conn.buffer, *parser, asio::as_tuple(asio::use_awaitable));
            });
        }
        if (ec) co_return ec;
        const int st = parser->status;
        if (st >= 100 && st < 200 && st != 101) continue;
        co_return error_code{};
    }
}

std::string Client::Impl::ResponseHeaderError(const error_code& ec) const {
    if (ec == beast::error::timeout) return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    // The same errors count as nothing_received in RoundTrip; they become this text when no retry
    // is possible.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return "EOF";
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return "net/http: server response headers exceeded " + std::to_string(opts.max_response_header_bytes) +
               " bytes; aborted";
    }
    return "malformed HTTP response: " + LowerFirst(ec.message());
}

ClientResponse Client::Impl::MakeResponse(Exchange& x, std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser) {
    ClientResponse resp;
    resp.status = parser->status;
    resp.reason = std::move(parser->reason);
    // The version holds both parts in one number: 11 gives minor 1, and 10 gives 0.
    resp.proto_minor = parser->version % 10;
    resp.header = std::move(parser->header);
    if (resp.status == 101) {
        resp.content_length = 0;
        resp.body = std::make_shared<EmptyBody>();
        resp.upgraded = std::make_unique<UpgradedConn>(std::move(conn));
        return resp;
    }
    // HEAD, 204 and 304 have no body whatever the header says; -1 means that the length is not
    // known in advance.
    if (x.req.method == "HEAD" || resp.status == 204 || resp.status == 304) resp.content_length = 0;
    else if (parser->content_length()) resp.content_length = static_cast<int64_t>(*parser->content_length());
    else resp.content_length = -1;
    // The body takes the cancellation over along with the connection.
    if (x.req.cancel) x.req.cancel->Clear();
    resp.body = std::make_shared<ClientBody>(shared_from_this(), x.loop, x.key, std::move(conn), std::move(parser), x.deadline,
                                             true, x.req.cancel);
    return resp;
}

asio::awaitable<Result<ClientResponse>> Client::Impl::RoundTrip(ClientRequest& req,
                                                                std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    Exchange x{req, deadline};
    // The loop whose IdlePool is used. Sockets are bound to their loop, so a client running on
    // several loops keeps separate idle connections on each.
    x.loop = &asio::query(ex, asio::execution::context);
    x.proxy = ProxyForURL(req.url);
    const bool absolute_form = x.proxy && req.url.Scheme == "http";
    x.key = req.url.Scheme + "|" + HostPort(req.url) + "|" + (x.proxy ? x.proxy->String() : "");
    x.head = RequestHead(req, absolute_form, x.proxy);
    // A request may be sent again on a fresh connection when the pooled one turns out to be
    // closed, but only if that cannot repeat its effect: it has no body to resend and its
    // method is idempotent, or none of it was written.
    x.replayable = !req.body && IsIdempotent(req.method);

    // Until the answer's body takes the connection over, a cancellation closes it under us.
    struct CancelScope {
        // Null when the request has no cancellation. On a failed exit it clears the callback,
        // which points at a connection that lives only inside the loop below.
        ClientGone* gone;
        ~CancelScope() {
            if (gone) gone->Clear();
        }
    } cancel_scope{req.cancel.get()};
    // Runs at most twice: both continue statements need a reused connection, and the second
    // attempt dials a new one.
    for (int attempt = 0;; ++attempt) {
        if (req.cancel) {
            // A retry dials anew: the callback must not point at the connection just dropped.
            req.cancel->Clear();
            if (req.cancel->fired()) co_return Fail(req.cancel->reason());
        }
        auto connected = co_await Connect(x, attempt);
        if (!connected) co_return Fail(connected.error());
        std::unique_ptr<Connection> conn = std::move(*connected);
        if (req.cancel) {
            // Asked again because a cancellation during the dial found no callback to run.
            if (req.cancel->fired()) co_return Fail(req.cancel->reason());
            Connection* raw = conn.get();
            req.cancel->OnFire([raw] { raw->Close(); });
        }
        const bool reused = conn->reused;
        auto sent = co_await SendRequest(x, *conn);
        if (!sent.status) {
            conn->Close();
            // A request without a body is also repeated when its method is not idempotent,
            // provided no byte was written. One with a body is not, as the body may already be
            // partly read.
            if (reused && !req.body && (x.replayable || !sent.wrote_any)) continue;
            co_return Fail(sent.status.error());
        }
        std::unique_ptr<Parser> parser;
        if (auto ec = co_await ReadResponseHeader(x, *conn, parser)) {
            conn->Close();
            const bool nothing_received = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                                          ec == asio::error::connection_reset;
            // The request is out by now, so only an idempotent one may be repeated, and only when
            // the connection simply ended; a timeout or a malformed answer is reported.
            if (reused && x.replayable && nothing_received) continue;
            co_return Fail(ResponseHeaderError(ec));
        }
        cancel_scope.gone = nullptr;
        co_return MakeResponse(x, std::move(conn), std::move(parser));
    }
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(options)) {}
Client::~Client() = default;

asio::awaitable<Result<ClientResponse>> Client::Do(ClientRequest req) {
    std::optional<Clock::time_point> deadline;
    // One deadline covers all redirects and the reading of the final body, not each hop. A timeout
    // of 0 or less sets no limit.
    if (impl_->opts.timeout.count() > 0) deadline = Clock::now() + impl_->opts.timeout;
    for (int redirects = 0;; ++redirects) {
        auto resp = co_await impl_->RoundTrip(req, deadline);
        if (!resp || !impl_->opts.follow_redirects) co_return resp;
        const int st = resp->status;
        if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) co_return resp;
        const std::string location = resp->header.Get("Location");
        if (location.empty()) co_return resp;
        // With a maximum of 10, ten redirects are followed and the eleventh fails.
        if (redirects >= impl_->opts.max_redirects) co_return Fail("stopped after " + std::to_string(impl_->opts.max_redirects) + " redirects");
        auto ref = url::Parse(location);
        if (!ref) co_return resp;
        std::string drain;
        // Reading the old body to its end lets its connection return to the pool for the next hop.
        // Beyond 2 << 20 bytes (2 MiB) that is not worth it, and the connection is closed with the
        // response.
        co_await ReadAll(*resp->body, drain, 2 << 20);
        // A relative Location counts from the URL just requested, not from the first one.
        url::URL next = req.url.ResolveReference(*ref);
        if (next.Hostname() != req.url.Hostname()) {
            // Credentials are only for the host they were given to.
            OwnAllFields(req);
            req.header.Del("Authorization");
            req.header.Del("Cookie");
        }
        // 301, 302 and 303 go on as a GET without a body, except that HEAD stays HEAD; 307 and 308
        // keep the method.
        if (st != 307 && st != 308) {
            if (req.method != "HEAD") req.method = "GET";
            req.body.reset();
            req.content_length = 0;
        } else if (req.body) {
            co_return resp;  // the body cannot be sent again
        }
        req.url = std::move(next);
        // The override was meant for the previous URL; the Host field now follows the new one.
        req.host.clear();
    }
}

}  // namespace platform::http
