#include "platform/http/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

namespace platform::http {

// The BIO under the SSL object: the connection's descriptor, read and written without
// blocking; "would block" becomes OpenSSL's retry, so SSL_get_error reports the wait needed.
// Writes never raise SIGPIPE, whatever the process's signal settings.
struct TlsSocketBio {
    static TlsSocket* Owner(BIO* b) { return static_cast<TlsSocket*>(BIO_get_data(b)); }

    static int Write(BIO* b, const char* data, size_t len, size_t* written) {
        BIO_clear_retry_flags(b);
        TlsSocket* s = Owner(b);
        for (;;) {
            const ssize_t n = ::send(s->socket_.native_handle(), data, len, MSG_NOSIGNAL);
            if (n >= 0) {
                *written = static_cast<size_t>(n);
                return 1;
            }
            if (errno == EINTR) continue;
            s->last_errno_ = errno;
            if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
            return 0;
        }
    }

    static int Read(BIO* b, char* data, size_t len, size_t* read) {
        BIO_clear_retry_flags(b);
        TlsSocket* s = Owner(b);
        for (;;) {
            const ssize_t n = ::recv(s->socket_.native_handle(), data, len, 0);
            if (n > 0) {
                *read = static_cast<size_t>(n);
                return 1;
            }
            if (n == 0) {
                s->last_errno_ = 0;  // the peer closed
                return 0;
            }
            if (errno == EINTR) continue;
            s->last_errno_ = errno;
            if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
            return 0;
        }
    }

    static long Ctrl(BIO*, int cmd, long, void*) {
        // Writes go straight to the socket: there is never anything to flush or pending.
        return cmd == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static int Create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* Method() {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brivel socket");
            if (m == nullptr) return m;
            BIO_meth_set_write_ex(m, &Write);
            BIO_meth_set_read_ex(m, &Read);
            BIO_meth_set_ctrl(m, &Ctrl);
            BIO_meth_set_create(m, &Create);
            return m;
        }();
        return method;
    }
};

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {
    error_code ec;
    socket_.non_blocking(true, ec);
    BIO_METHOD* method = TlsSocketBio::Method();
    SSL* ssl = ec || method == nullptr ? nullptr : SSL_new(ctx);
    BIO* bio = ssl == nullptr ? nullptr : BIO_new(method);
    if (bio == nullptr) {
        SSL_free(ssl);
        socket_.close(ec);
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    // Whole records are written at once and a write may end after any of them; read-ahead
    // takes what the socket holds in one receive; the record buffers go back whenever they
    // are empty.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_accept_state(ssl);
    ssl_ = ssl;
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::close() {
    error_code ignored;
    socket_.close(ignored);
}

void TlsSocket::expires_at(Clock::time_point t) { deadline_ = t; }

TlsSocket::Attempt TlsSocket::Try(Kind kind, void* data, size_t size) {
    if (timed_out_) return {Attempt::Failed, 0, beast::error::timeout};
    if (ssl_ == nullptr || !socket_.is_open()) return {Attempt::Failed, 0, asio::error::bad_descriptor};
    ERR_clear_error();
    size_t n = 0;
    int r = 1;
    switch (kind) {
        case Kind::Read:
            if (size == 0) return {};
            r = SSL_read_ex(ssl_, data, size, &n);
            break;
        case Kind::Write:
            if (size == 0) return {};
            r = SSL_write_ex(ssl_, data, size, &n);
            break;
        case Kind::Handshake:
            r = SSL_do_handshake(ssl_);
            break;
    }
    if (r == 1) return {Attempt::Done, n, {}};
    switch (SSL_get_error(ssl_, r)) {
        case SSL_ERROR_WANT_READ:
            return {Attempt::WantRead, 0, {}};
        case SSL_ERROR_WANT_WRITE:
            return {Attempt::WantWrite, 0, {}};
        case SSL_ERROR_ZERO_RETURN:
            return {Attempt::Failed, 0, asio::error::eof};
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                if (last_errno_ != 0) return {Attempt::Failed, 0, error_code(last_errno_, asio::error::get_system_category())};
                return {Attempt::Failed, 0, asio::ssl::error::stream_truncated};
            }
            break;
        default:
            break;
    }
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return {Attempt::Failed, 0, asio::ssl::error::stream_truncated};
    if (e == 0) return {Attempt::Failed, 0, asio::ssl::error::unspecified_system_error};
    return {Attempt::Failed, 0, error_code(static_cast<int>(e), asio::error::get_ssl_category())};
}

error_code TlsSocket::BeginWait(int slot) {
    if (timed_out_) return beast::error::timeout;
    if (!socket_.is_open()) return asio::error::bad_descriptor;
    if (deadline_ != Clock::time_point::max() && deadline_ <= Clock::now()) {
        timed_out_ = true;
        close();
        return beast::error::timeout;
    }
    slots_[slot] = Slot{true, deadline_};
    Rearm();
    return {};
}

void TlsSocket::EndWait(int slot) {
    slots_[slot] = Slot{};
    Rearm();
}

error_code TlsSocket::WaitError(error_code ec) const { return timed_out_ ? error_code(beast::error::timeout) : ec; }

// One timer serves both waits: it is armed for the earlier limit of the two.
void TlsSocket::Rearm() {
    Clock::time_point next = Clock::time_point::max();
    for (const Slot& s : slots_) {
        if (s.waiting && s.limit < next) next = s.limit;
    }
    if (next == armed_) return;
    armed_ = next;
    if (next == Clock::time_point::max()) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(next);
    timer_.async_wait([w = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto s = w.lock()) s->OnTimer();
    });
}

void TlsSocket::OnTimer() {
    const Clock::time_point now = Clock::now();
    bool late = false;
    for (const Slot& s : slots_) late = late || (s.waiting && s.limit <= now);
    if (!late) {
        armed_ = Clock::time_point::max();
        Rearm();
        return;
    }
    // As a TCP stream does on a timeout: the socket closes and both waits end.
    timed_out_ = true;
    armed_ = Clock::time_point::max();
    close();
}

asio::awaitable<error_code> TlsSocket::WaitFor(int slot, const Attempt& a) {
    if (error_code e = BeginWait(slot)) co_return e;
    auto [ec] = co_await socket_.async_wait(a.Wait(), asio::as_tuple(asio::use_awaitable));
    EndWait(slot);
    co_return ec ? WaitError(ec) : error_code{};
}

asio::awaitable<error_code> TlsSocket::Handshake() {
    for (;;) {
        const Attempt a = Try(Kind::Handshake, nullptr, 0);
        if (a.Finished()) co_return a.ec;
        if (error_code e = co_await WaitFor(SlotOf(Kind::Handshake), a)) co_return e;
    }
}

bool TlsSocket::YieldDue() {
    // A peer that keeps the socket full would otherwise be served without end while the
    // loop's other connections (and this connection's writer) wait.
    if (++without_wait_ < kYieldEvery) return false;
    without_wait_ = 0;
    return true;
}

// The buffer is filled only by the last attempt, right before returning: the yield (when
// due) comes first, so a caller may lend a buffer it shares with other connections.
// The wait is made here rather than through WaitFor: a connection waiting for its peer keeps
// this one frame.
asio::awaitable<std::pair<error_code, size_t>> TlsSocket::ReadSome(std::span<char> buf) {
    if (YieldDue()) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    const int slot = SlotOf(Kind::Read);
    for (;;) {
        const Attempt a = Try(Kind::Read, buf.data(), buf.size());
        if (a.Finished()) co_return std::pair{a.ec, a.n};
        without_wait_ = 0;
        if (error_code e = BeginWait(slot)) co_return std::pair{e, size_t{0}};
        auto [ec] = co_await socket_.async_wait(a.Wait(), asio::as_tuple(asio::use_awaitable));
        EndWait(slot);
        if (ec) co_return std::pair{WaitError(ec), size_t{0}};
    }
}

asio::awaitable<std::pair<error_code, size_t>> TlsSocket::WriteAll(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const Attempt a = Try(Kind::Write, const_cast<char*>(data.data() + done), data.size() - done);
        if (a.state == Attempt::Failed) co_return std::pair{a.ec, done};
        if (a.state == Attempt::Done) {
            done += a.n;
            if (YieldDue()) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            continue;
        }
        without_wait_ = 0;
        if (error_code e = co_await WaitFor(SlotOf(Kind::Write), a)) co_return std::pair{e, done};
    }
    co_return std::pair{error_code{}, done};
}

}  // namespace platform::http
