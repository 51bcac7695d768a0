/*
 * Binds the address, starts one event loop per thread and hands accepted sockets to the loops in
 * turn. A plain connection goes straight to the HTTP/1.1 code; with TLS configured, the handshake
 * comes first and its ALPN result picks HTTP/2 or HTTP/1.1. The mutex guards what callers' threads
 * and loops share: the live connections, the bound address and the end of serving, while one
 * condition variable wakes both ListenAndServe and Shutdown. The loops outlive ListenAndServe, so
 * that active requests can finish during a drain, and stop in the destructor.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/http/server_impl.h"

namespace platform::http {
namespace {

std::string LowerErrno(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Result<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": " + LowerErrno(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes this thread's oldest queued OpenSSL error and drops the rest, since a leftover entry could
// be blamed on a later, unrelated call.
std::string OpenSslError(std::string_view fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : std::string(fallback);
}

// Offers h2 first, then HTTP/1.1, to clients that advertise either.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
    // ALPN wire format: each name follows its length byte, and sizeof less one leaves out the
    // literal's closing zero (12 bytes remain). The server's order decides, so a client listing
    // http/1.1 before h2 still gets h2. Static storage keeps the selected name valid after the
    // return.
    static const unsigned char kPreferred[] = "\x02h2\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kPreferred, sizeof kPreferred - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        // The handshake goes on without a protocol, and ServeTlsConnection then falls back to
        // HTTP/1.1.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const TLSFiles& files) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle connection gives its record buffers back (some 30 KiB each).
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);

    auto cert = ReadFile(files.cert_file);
    if (!cert) return Fail(cert.error());
    auto key = ReadFile(files.key_file);
    if (!key) return Fail(key.error());
    boost::system::error_code ec;
    ctx->use_certificate_chain(asio::buffer(*cert), ec);
    if (ec) return Fail("tls: failed to find any PEM data in certificate input");
    ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
    if (ec) return Fail("tls: failed to find any PEM data in key input");
    // Both files can parse and still belong to different pairs; checking here turns that into a
    // start-up error instead of failing handshakes.
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        return Fail("tls: private key does not match public key");
    }
    if (!files.client_ca_file.empty()) {
        // Ask for a client certificate and verify one that is presented; a client without
        // a certificate is still served.
        auto ca = ReadFile(files.client_ca_file);
        if (!ca) return Fail(ca.error());
        ctx->add_certificate_authority(asio::buffer(*ca), ec);
        if (ec) return Fail("tls: " + OpenSslError("invalid client CA"));
        // These names are sent to clients as a hint for choosing a certificate; verification uses
        // the authorities added above. Each name is duplicated because the X509 owning it is freed
        // at once. The context takes ownership of the list.
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        BIO* bio = BIO_new_mem_buf(ca->data(), static_cast<int>(ca->size()));
        while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
            X509_free(x);
        }
        ERR_clear_error();
        BIO_free(bio);
        SSL_CTX_set_client_CA_list(native, names);
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

TLSState DescribeTls(SSL* ssl) {
    TLSState st;
    st.version = static_cast<uint16_t>(SSL_version(ssl));
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn) st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.server_name = sni;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        int len = i2d_X509(peer, nullptr);
        if (len > 0) {
            std::string der(static_cast<size_t>(len), '\0');
            // The encoder moves the pointer it is given past the bytes written, so it gets a
            // separate one; the earlier call with null only measured the length.
            auto* p = reinterpret_cast<unsigned char*>(der.data());
            i2d_X509(peer, &p);
            st.peer_certificates.push_back(std::move(der));
        }
        // Set only when a certificate is present, because OpenSSL also reports X509_V_OK for a
        // peer that sent none.
        st.verified = SSL_get_verify_result(ssl) == X509_V_OK;
        X509_free(peer);
    }
    return st;
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

const std::string& HttpDate() {
    thread_local time_t cached_sec = 0;
    thread_local std::string cached;
    const time_t now = time(nullptr);
    if (now != cached_sec) {
        struct tm tm {};
        gmtime_r(&now, &tm);
        char buf[64];
        size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_sec = now;
    }
    return cached;
}

void AppendHttpDate(std::string& out) { out += HttpDate(); }

void Server::Impl::Track(const std::shared_ptr<ConnTracker>& t) {
    std::lock_guard lock(mu);
    conns.insert(t);
}

void Server::Impl::Untrack(const std::shared_ptr<ConnTracker>& t) {
    std::lock_guard lock(mu);
    conns.erase(t);
    cv.notify_all();
}

std::string RemoteOf(tcp::socket& socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    std::string remote = ec ? std::string() : FormatEndpoint(peer);
    socket.set_option(tcp::no_delay(true), ec);
    return remote;
}

// Plain and TLS connections are separate coroutines, so that a plain connection's frame, which
// lives as long as the connection, holds nothing of TLS. A plain connection is one coroutine
// from its start to the request loop: frames it keeps while idle are memory per connection.
asio::awaitable<void> Server::Impl::ServeConnection(tcp::socket socket) {
    return ssl ? ServeTlsConnection(std::move(socket)) : ServeHttp1Plain(*this, std::move(socket));
}

asio::awaitable<void> Server::Impl::ServeTlsConnection(tcp::socket socket) {
    std::string remote = RemoteOf(socket);
    auto stream = std::make_shared<TlsSocket>(std::move(socket), ssl->native_handle());
    // Tracked before the handshake, with idle still true, so a drain can close a client that
    // stalls in it; read_header_timeout bounds the handshake as well. An early co_return takes the
    // connection off the list through the destructor.
    TrackedConnection tracked(*this, stream);
    stream->expires_after(opts.read_header_timeout);
    if (error_code hs_ec = co_await stream->Handshake()) co_return;
    TLSState tls = DescribeTls(stream->native_handle());
    if (tls.negotiated_protocol == "h2") {
        co_await ServeHttp2(*this, tracked.tracker(), stream, std::move(remote), std::move(tls));
    } else {
        co_await ServeHttp1Tls(*this, tracked.tracker(), stream, std::move(remote), std::move(tls));
    }
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
    size_t next = 0;
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        // The socket is created on the chosen loop and its coroutine is spawned there, so a
        // connection stays with one loop. With four loops, the first and fifth accepts both use
        // loop 0.
        auto& ctx = *contexts[next++ % contexts.size()];
        auto [ec, socket] = co_await acceptor->async_accept(ctx, asio::as_tuple(asio::use_awaitable));
        // Tested before ec, because closing the acceptor in Shutdown completes the pending accept
        // with an error that must count as a normal end.
        if (shutting_down) break;
        if (ec) {
            // Running out of descriptors is temporary: wait and try again, as a busy
            // server should, instead of giving up serving.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == ENOMEM) {
                // Waits 5, 10, 20 and so on up to 640 ms, then 1000 ms, until an accept succeeds.
                // A shutdown during the wait is noticed at the next accept, so at most about a
                // second later.
                backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
                asio::steady_timer t(acceptor->get_executor(), backoff);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            std::lock_guard lock(mu);
            serve_error = platform::Error("accept tcp " + bound + ": " + ec.message());
            serve_ended = true;
            cv.notify_all();
            co_return;
        }
        backoff = std::chrono::milliseconds(0);
        asio::co_spawn(socket.get_executor(), ServeConnection(std::move(socket)), asio::detached);
    }
    std::lock_guard lock(mu);
    serve_ended = true;
    cv.notify_all();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
    // Stopping the loops makes run() return even with work pending, and joining ensures that no
    // handler is running when the acceptor and the connection frames are destroyed below.
    for (auto& c : impl_->contexts) c->stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    // Destroy the loops (and with them any connection still parked in one) while the rest of
    // the server state they refer to is alive.
    impl_->acceptor.reset();
    impl_->contexts.clear();
}

std::string Server::BoundAddress() const {
    std::lock_guard lock(impl_->mu);
    return impl_->bound;
}

Status Server::ListenAndServe() {
    Impl& s = *impl_;
    // Bind first, then load the certificate pair, so that an address in use is reported
    // before a certificate problem.
    const std::string& addr = s.opts.addr;
    // The last colon splits host and port, since IPv6 hosts contain colons: "[::1]:8080" gives
    // "[::1]" and "8080", and the brackets come off before the lookup. ":8080" leaves the host
    // empty, which binds 0.0.0.0.
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    const int nthreads = s.opts.threads > 0 ? s.opts.threads : std::max(1u, std::thread::hardware_concurrency());
    for (int i = 0; i < nthreads; ++i) s.contexts.push_back(std::make_unique<asio::io_context>(1));

    boost::system::error_code ec;
    tcp::resolver resolver(*s.contexts[0]);
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        return Fail("listen tcp " + addr + ": lookup " + host + ": " + (ec ? ec.message() : "no such host"));
    }
    const tcp::endpoint ep = results.begin()->endpoint();
    auto acceptor = std::make_unique<tcp::acceptor>(*s.contexts[0]);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (ec) return Fail("listen tcp " + addr + ": bind: " + LowerErrno(ec.value()));
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail("listen tcp " + addr + ": listen: " + LowerErrno(ec.value()));

    if (s.opts.tls) {
        auto ctx = MakeTlsContext(*s.opts.tls);
        if (!ctx) return Fail(ctx.error());
        s.ssl = std::move(*ctx);
    }
    {
        std::lock_guard lock(s.mu);
        s.bound = FormatEndpoint(acceptor->local_endpoint());
        s.acceptor = std::move(acceptor);
    }
    // Shutdown sets the flag before it takes the mutex, and the acceptor was published under that
    // mutex just before this test. So either Shutdown finds the acceptor or this line sees the
    // flag; a shutdown during start-up is not lost.
    if (s.shutting_down) return Fail(kServerClosed, ErrorKind::ServerClosed);

    asio::co_spawn(*s.contexts[0], s.AcceptLoop(), asio::detached);
    for (auto& ctx : s.contexts) {
        s.threads.emplace_back([c = ctx.get()] {
            // Without the guard, run() would return at once on a loop that has no connection yet.
            auto guard = asio::make_work_guard(*c);
            c->run();
        });
    }
    std::unique_lock lock(s.mu);
    // Returns once accepting has ended, not when the connections are done; Shutdown waits for
    // those.
    s.cv.wait(lock, [&] { return s.serve_ended; });
    if (s.serve_error) return Fail(*s.serve_error);
    return Fail(kServerClosed, ErrorKind::ServerClosed);
}

Status Server::Shutdown(Clock::time_point deadline) {
    Impl& s = *impl_;
    s.shutting_down = true;
    {
        std::lock_guard lock(s.mu);
        if (s.acceptor) {
            // The acceptor is not safe for concurrent use, so it is closed on its own loop. The
            // raw pointer holds because the destructor joins the threads before resetting the
            // acceptor.
            asio::post(s.acceptor->get_executor(), [a = s.acceptor.get()] {
                boost::system::error_code ec;
                a->close(ec);
            });
        } else {
            s.serve_ended = true;
            s.cv.notify_all();
        }
    }
    // Close idle connections now and again while waiting: a connection that finishes its
    // request becomes idle and is closed by its own loop, which sees the drain flag.
    std::unique_lock lock(s.mu);
    for (;;) {
        // The callbacks are posted rather than called here: closing a stream can end its
        // connection, whose Untrack needs the mutex held by this loop.
        for (const auto& t : s.conns) {
            if (t->idle && t->on_shutdown) asio::post(t->executor, t->on_shutdown);
        }
        if (s.conns.empty()) return {};
        // The wait releases the mutex, letting Untrack remove connections and wake this thread.
        // With 1.2 s left and no wake-ups, sweeps run at 0, 0.5 and 1.0 s, and the call fails at
        // 1.2 s. A deadline already past still gets one sweep.
        if (s.cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(500))) ==
                std::cv_status::timeout &&
            Clock::now() >= deadline) {
            return s.conns.empty() ? Status{} : Fail("context deadline exceeded");
        }
    }
}

}  // namespace platform::http
