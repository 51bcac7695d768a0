#include "platform/http/client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string DefaultPort(const url::URL& u) { return u.Scheme == "https" ? "443" : "80"; }

std::string HostPort(const url::URL& u) {
    std::string host = u.Hostname();
    std::string port = u.Port().empty() ? DefaultPort(u) : u.Port();
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

bool IsIPLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

struct Connection {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    Clock::time_point idle_since;
    bool reused = false;

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
    void Deadline(std::optional<Clock::time_point> d) {
        if (d) lowest().expires_at(*d);
        else lowest().expires_never();
    }
    // True when an idle connection has not been closed or written to by the peer.
    bool StillUsable() {
        auto& sock = lowest().socket();
        if (!sock.is_open()) return false;
        char c;
        const ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    void Close() {
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().socket().close(ec);
    }
    template <class F>
    auto With(F&& f) {
        return tls ? f(*tls) : f(*plain);
    }
};

uint64_t NextClientId() {
    static std::atomic<uint64_t> next{1};
    return next++;
}

// Idle connections live with the event loop that owns their sockets: the pool is a service of
// that loop, so it is emptied when the loop shuts down and never outlives it.
class IdlePool final : public asio::execution_context::service {
public:
    using key_type = IdlePool;
    static inline asio::execution_context::id id;
    explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    void shutdown() override {
        std::lock_guard lock(mu);
        closed = true;
        idle.clear();
    }

    std::mutex mu;
    bool closed = false;
    std::map<std::pair<uint64_t, std::string>, std::deque<std::unique_ptr<Connection>>> idle;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    explicit Impl(ClientOptions o) : opts(o), ssl(asio::ssl::context::tls_client) {
        ssl.set_default_verify_paths();
        ssl.set_verify_mode(asio::ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ssl.native_handle(), TLS1_2_VERSION);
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
        while (!q.empty()) {
            auto c = std::move(q.back());
            q.pop_back();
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
        c->lowest().expires_never();
        auto& pool = asio::use_service<IdlePool>(loop);
        std::lock_guard lock(pool.mu);
        if (pool.closed) return;
        auto& q = pool.idle[{id, key}];
        if (q.size() >= opts.max_idle_per_host) return;  // dropping it closes it
        q.push_back(std::move(c));
    }

    asio::awaitable<Result<std::unique_ptr<Connection>>> Dial(const url::URL& target, const std::optional<url::URL>& proxy,
                                                              std::optional<Clock::time_point> deadline);
    asio::awaitable<Result<ClientResponse>> RoundTrip(ClientRequest& req, std::optional<Clock::time_point> deadline);
};

namespace {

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
        if (cancel_) {
            Connection* raw = conn_.get();
            cancel_->OnFire([raw] { raw->Close(); });
        }
        MaybeRelease();
    }
    ~ClientBody() override {
        if (cancel_) cancel_->Clear();
    }

    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
        if (!conn_) {
            co_return ReadResult{0, done_ ? error_code(asio::error::eof) : error_code(asio::error::connection_reset)};
        }
        for (;;) {
            auto& body = parser_->get().body();
            body.data = buf.data();
            body.size = buf.size();
            conn_->Deadline(deadline_);
            auto [ec, ignored] = co_await conn_->With([&](auto& s) {
                return bhttp::async_read_some(s, conn_->buffer, *parser_, asio::as_tuple(asio::use_awaitable));
            });
            const size_t n = buf.size() - body.size;
            body.data = nullptr;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec == bhttp::error::end_of_stream && parser_->is_done()) ec = {};
            if (ec) {
                conn_->Close();
                conn_.reset();
                if (cancel_) cancel_->Clear();
                if (ec == beast::error::timeout) ec = asio::error::timed_out;
                co_return ReadResult{n, ec};
            }
            MaybeRelease();
            if (n > 0) co_return ReadResult{n, {}};
            if (done_) co_return ReadResult{0, asio::error::eof};
        }
    }

private:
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

class UpgradedConn final : public Conn {
public:
    UpgradedConn(std::unique_ptr<Connection> c) : c_(std::move(c)) { c_->lowest().expires_never(); }
    asio::awaitable<ReadResult> Read(std::span<char> buf) override {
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
    asio::awaitable<WriteResult> Write(std::string_view data) override {
        auto [ec, n] = co_await c_->With([&](auto& s) {
            return asio::async_write(s, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
        });
        co_return WriteResult{n, ec};
    }
    void Close() override { c_->Close(); }
    void CloseWrite() override {
        error_code ec;
        if (!c_->tls) c_->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    std::unique_ptr<Connection> c_;
};

std::string RequestHead(const ClientRequest& req, bool absolute_form, const std::optional<url::URL>& proxy) {
    std::string target;
    if (absolute_form) {
        target = req.url.Scheme + "://" + req.url.Host + req.url.RequestURI();
    } else {
        target = req.url.RequestURI();
    }
    std::string out;
    out.reserve(512);
    out += req.method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\nHost: ";
    out += req.host.empty() ? req.url.Host : req.host;
    out += "\r\n";
    for (const auto& f : req.header.fields()) {
        if (f.name == "Host" || f.name == "Content-Length" || f.name == "Transfer-Encoding") continue;
        for (const auto& v : f.values) {
            out += f.name;
            out += ": ";
            for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
            out += "\r\n";
        }
    }
    if (absolute_form && proxy && proxy->User) {
        // Basic credentials for the proxy itself.
        const std::string cred = proxy->User->username + ":" + proxy->User->password;
        std::string b64(4 * ((cred.size() + 2) / 3), '\0');
        boost::beast::detail::base64::encode(b64.data(), cred.data(), cred.size());
        out += "Proxy-Authorization: Basic " + b64 + "\r\n";
    }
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
    auto conn = std::make_unique<Connection>();
    conn->plain = std::make_unique<beast::tcp_stream>(ex);
    conn->Deadline(deadline);
    auto [cec, ep] = co_await conn->plain->async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Fail(DialError(addr, cec));
    error_code ignored;
    conn->plain->socket().set_option(tcp::no_delay(true), ignored);

    if (proxy && target.Scheme == "https") {
        // Tunnel through the proxy with CONNECT, then speak TLS to the target.
        const std::string authority = HostPort(target);
        std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (proxy->User) {
            const std::string cred = proxy->User->username + ":" + proxy->User->password;
            std::string b64(4 * ((cred.size() + 2) / 3), '\0');
            boost::beast::detail::base64::encode(b64.data(), cred.data(), cred.size());
            connect += "Proxy-Authorization: Basic " + b64 + "\r\n";
        }
        connect += "\r\n";
        auto [wec, wn] = co_await asio::async_write(*conn->plain, asio::buffer(connect), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return Fail("proxyconnect tcp: " + LowerFirst(wec.message()));
        bhttp::response_parser<bhttp::empty_body> p;
        p.skip(true);
        auto [rec2, rn] = co_await bhttp::async_read_header(*conn->plain, conn->buffer, p, asio::as_tuple(asio::use_awaitable));
        if (rec2) co_return Fail("proxyconnect tcp: " + LowerFirst(rec2.message()));
        if (p.get().result_int() != 200) co_return Fail(std::string(p.get().reason()));
    }
    if (target.Scheme != "https") co_return conn;

    const std::string server_name = target.Hostname();
    auto plain = std::move(conn->plain);
    conn->tls = std::make_unique<TlsStream>(std::move(*plain), ssl);
    if (!IsIPLiteral(server_name)) SSL_set_tlsext_host_name(conn->tls->native_handle(), server_name.c_str());
    conn->tls->set_verify_callback(asio::ssl::host_name_verification(server_name));
    conn->Deadline(deadline);
    auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
        const long verify = SSL_get_verify_result(conn->tls->native_handle());
        if (verify != X509_V_OK) {
            co_return Fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
        }
        co_return Fail("tls: " + LowerFirst(hec.message()));
    }
    co_return conn;
}

asio::awaitable<Result<ClientResponse>> Client::Impl::RoundTrip(ClientRequest& req,
                                                                std::optional<Clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::execution_context& loop = asio::query(ex, asio::execution::context);
    const std::optional<url::URL> proxy = ProxyForURL(req.url);
    const bool absolute_form = proxy && req.url.Scheme == "http";
    const std::string key = req.url.Scheme + "|" + HostPort(req.url) + "|" + (proxy ? proxy->String() : "");
    const std::string head = RequestHead(req, absolute_form, proxy);

    // Until the answer's body takes the connection over, a cancellation closes it under us.
    struct CancelScope {
        ClientGone* gone;
        ~CancelScope() {
            if (gone) gone->Clear();
        }
    } cancel_scope{req.cancel.get()};
    for (int attempt = 0;; ++attempt) {
        if (req.cancel) {
            // A retry dials anew: the callback must not point at the connection just dropped.
            req.cancel->Clear();
            if (req.cancel->fired()) co_return Fail(req.cancel->reason());
        }
        std::unique_ptr<Connection> conn = attempt == 0 ? TakeIdle(loop, key, !req.body) : nullptr;
        if (!conn) {
            auto dialed = co_await Dial(req.url, proxy, deadline);
            if (!dialed) co_return Fail(dialed.error());
            conn = std::move(*dialed);
        }
        if (req.cancel) {
            if (req.cancel->fired()) co_return Fail(req.cancel->reason());
            Connection* raw = conn.get();
            req.cancel->OnFire([raw] { raw->Close(); });
        }
        // A reused connection that the server closed in the meantime fails before any byte of
        // the answer; such a request is sent again on a fresh connection when it has no body.
        const bool can_retry = conn->reused && !req.body;
        conn->Deadline(deadline);
        auto [wec, wn] = co_await conn->With([&](auto& s) {
            return asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        });
        if (wec) {
            conn->Close();
            if (can_retry) continue;
            co_return Fail(wec == beast::error::timeout ? "context deadline exceeded" : "write: " + LowerFirst(wec.message()));
        }
        if (req.body) {
            char buf[32768];
            for (;;) {
                auto rr = co_await req.body->Read(std::span<char>(buf, sizeof buf));
                if (rr.n > 0) {
                    std::string chunk;
                    if (req.content_length < 0) {
                        char size[20];
                        int k = snprintf(size, sizeof size, "%zx\r\n", rr.n);
                        chunk.append(size, static_cast<size_t>(k));
                        chunk.append(buf, rr.n);
                        chunk += "\r\n";
                    } else {
                        chunk.assign(buf, rr.n);
                    }
                    conn->Deadline(deadline);
                    auto [ec2, n2] = co_await conn->With([&](auto& s) {
                        return asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                    });
                    if (ec2) {
                        conn->Close();
                        co_return Fail("write: " + LowerFirst(ec2.message()));
                    }
                }
                if (rr.ec == asio::error::eof) break;
                if (rr.ec) {
                    conn->Close();
                    co_return Fail("read request body: " + LowerFirst(rr.ec.message()));
                }
            }
            if (req.content_length < 0) {
                std::string last = "0\r\n\r\n";
                auto [ec3, n3] = co_await conn->With([&](auto& s) {
                    return asio::async_write(s, asio::buffer(last), asio::as_tuple(asio::use_awaitable));
                });
                if (ec3) {
                    conn->Close();
                    co_return Fail("write: " + LowerFirst(ec3.message()));
                }
            }
        }

        // Read the answer's header, skipping interim 1xx answers other than 101.
        std::unique_ptr<Parser> parser;
        error_code rec;
        for (;;) {
            parser = std::make_unique<Parser>();
            parser->header_limit(static_cast<std::uint32_t>(opts.max_response_header_bytes));
            parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            if (req.method == "HEAD") parser->skip(true);
            conn->Deadline(deadline);
            auto [ec, n] = co_await conn->With([&](auto& s) {
                return bhttp::async_read_header(s, conn->buffer, *parser, asio::as_tuple(asio::use_awaitable));
            });
            rec = ec;
            if (rec) break;
            const int st = parser->get().result_int();
            if (st >= 100 && st < 200 && st != 101) continue;
            break;
        }
        if (rec) {
            conn->Close();
            const bool nothing_received = rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
                                          rec == asio::error::connection_reset;
            if (can_retry && nothing_received) continue;
            if (rec == beast::error::timeout) {
                co_return Fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
            }
            if (nothing_received) co_return Fail("EOF");
            co_return Fail("malformed HTTP response: " + LowerFirst(rec.message()));
        }

        ClientResponse resp;
        auto& msg = parser->get();
        resp.status = msg.result_int();
        resp.reason = std::string(msg.reason());
        resp.proto_minor = msg.version() % 10;
        for (const auto& f : msg) resp.header.AddCanonical(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
        if (resp.status == 101) {
            resp.content_length = 0;
            resp.body = std::make_shared<EmptyBody>();
            resp.upgraded = std::make_unique<UpgradedConn>(std::move(conn));
            co_return resp;
        }
        if (req.method == "HEAD" || resp.status == 204 || resp.status == 304) resp.content_length = 0;
        else if (parser->content_length()) resp.content_length = static_cast<int64_t>(*parser->content_length());
        else if (parser->chunked()) resp.content_length = -1;
        else resp.content_length = -1;
        // The body takes the cancellation over along with the connection.
        if (req.cancel) req.cancel->Clear();
        cancel_scope.gone = nullptr;
        resp.body = std::make_shared<ClientBody>(shared_from_this(), &loop, key, std::move(conn), std::move(parser), deadline,
                                                 true, req.cancel);
        co_return resp;
    }
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(options)) {}
Client::~Client() = default;

asio::awaitable<Result<ClientResponse>> Client::Do(ClientRequest req) {
    std::optional<Clock::time_point> deadline;
    if (impl_->opts.timeout.count() > 0) deadline = Clock::now() + impl_->opts.timeout;
    for (int redirects = 0;; ++redirects) {
        auto resp = co_await impl_->RoundTrip(req, deadline);
        if (!resp || !impl_->opts.follow_redirects) co_return resp;
        const int st = resp->status;
        if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) co_return resp;
        const std::string location = resp->header.Get("Location");
        if (location.empty()) co_return resp;
        if (redirects >= impl_->opts.max_redirects) co_return Fail("stopped after " + std::to_string(impl_->opts.max_redirects) + " redirects");
        auto ref = url::Parse(location);
        if (!ref) co_return resp;
        std::string drain;
        co_await ReadAll(*resp->body, drain, 2 << 20);
        url::URL next = req.url.ResolveReference(*ref);
        if (next.Hostname() != req.url.Hostname()) {
            // Credentials are only for the host they were given to.
            req.header.Del("Authorization");
            req.header.Del("Cookie");
        }
        if (st != 307 && st != 308) {
            if (req.method != "HEAD") req.method = "GET";
            req.body.reset();
            req.content_length = 0;
        } else if (req.body) {
            co_return resp;  // the body cannot be sent again
        }
        req.url = std::move(next);
        req.host.clear();
    }
}

}  // namespace platform::http
