#pragma once
// A server-side TLS connection straight on its socket. OpenSSL reads and writes the descriptor
// itself through a small socket BIO, waits are readiness waits on the socket, and the library's
// record buffers are released whenever nothing is in flight: an idle connection holds its
// session keys and no buffer (a stream over a BIO pair keeps four 17 KB buffers for its whole
// life). One read and one write may be outstanding at a time, as on a socket.
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Owned by a shared_ptr: its stream-form operations and its timer hold on to it.
class TlsSocket : public std::enable_shared_from_this<TlsSocket> {
public:
    using executor_type = asio::any_io_executor;
    using Clock = std::chrono::steady_clock;

    // The SSL object is made from ctx (which must outlive nothing: OpenSSL counts its
    // references). A failure to make it leaves the stream closed; every operation then fails.
    TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* ctx);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    asio::ip::tcp::socket& socket() { return socket_; }
    SSL* native_handle() { return ssl_; }

    // A time limit for the operations that wait from now on: a wait still pending at t ends
    // with beast::error::timeout and closes the socket (as beast's tcp_stream does). An
    // operation that completes without waiting is not limited.
    void expires_at(Clock::time_point t);
    void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
    void expires_never() { expires_at(Clock::time_point::max()); }

    // Closes the socket; pending waits end with operation_aborted (or timeout after expiry).
    void close();

    // The server side of the handshake, under the current time limit.
    asio::awaitable<error_code> Handshake();

    // Coroutine forms for callers that are coroutines: a read or write that needs no wait
    // completes without a trip through the event loop (but every so many in a row yield to
    // it). ReadSome writes into buf only just before it returns, never while it waits.
    asio::awaitable<std::pair<error_code, size_t>> ReadSome(std::span<char> buf);
    asio::awaitable<std::pair<error_code, size_t>> WriteAll(std::string_view data);

    // Stream forms, for Asio and Beast algorithms (AsyncReadStream / AsyncWriteStream).
    // They read into and write from the first non-empty buffer of the sequence.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, size_t)>(
            StreamOp(shared_from_this(), Kind::Read, First<asio::mutable_buffer>(buffers)), token, socket_);
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        const auto b = First<asio::const_buffer>(buffers);
        return asio::async_compose<Token, void(error_code, size_t)>(
            StreamOp(shared_from_this(), Kind::Write, asio::mutable_buffer(const_cast<void*>(b.data()), b.size())), token,
            socket_);
    }

private:
    enum class Kind { Read, Write, Handshake };
    // What one attempt of an OpenSSL call came to: done (with a byte count), failed, or a wait
    // for the socket to become readable or writable.
    struct Attempt {
        enum State { Done, Failed, WantRead, WantWrite } state = Done;
        size_t n = 0;
        error_code ec;
        bool Finished() const { return state == Done || state == Failed; }
        asio::socket_base::wait_type Wait() const {
            return state == WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
        }
    };
    Attempt Try(Kind kind, void* data, size_t size);
    // A read (or handshake) and a write wait independently, each under the time limit that
    // held when it started. BeginWait returns the error that ends the operation instead of a
    // wait (closed, timed out).
    static int SlotOf(Kind kind) { return kind == Kind::Write ? 1 : 0; }
    error_code BeginWait(int slot);
    void EndWait(int slot);
    error_code WaitError(error_code ec) const;
    void Rearm();
    void OnTimer();
    asio::awaitable<error_code> WaitFor(int slot, const Attempt& a);
    // True every so many reads or writes done without a wait in a row: the caller then lets
    // the event loop run first.
    bool YieldDue();
    static constexpr unsigned kYieldEvery = 16;  // coroutine reads and writes done without a wait in a row

    struct StreamOp {
        StreamOp(std::shared_ptr<TlsSocket> s, Kind k, asio::mutable_buffer b) : self(std::move(s)), kind(k), buf(b) {}
        // The stream lives until its operation has completed: a wait cancelled by closing the
        // socket still completes, possibly after its owner has let go of the stream.
        std::shared_ptr<TlsSocket> self;
        Kind kind;
        asio::mutable_buffer buf;
        bool waiting = false;
        bool posted = false;
        error_code result_ec;
        size_t result_n = 0;

        template <class Self>
        void operator()(Self& op, error_code ec = {}) {
            if (posted) return op.complete(result_ec, result_n);
            const bool first = !waiting;
            if (waiting) {
                waiting = false;
                self->EndWait(SlotOf(kind));
                if (ec) return op.complete(self->WaitError(ec), 0);
            }
            Attempt a = self->Try(kind, buf.data(), buf.size());
            if (!a.Finished()) {
                if (error_code e = self->BeginWait(SlotOf(kind))) {
                    a.state = Attempt::Failed;
                    a.ec = e;
                } else {
                    waiting = true;
                    return self->socket_.async_wait(a.Wait(), std::move(op));
                }
            }
            if (!first) return op.complete(a.ec, a.n);
            // Never complete inside the initiating call: the result goes through the event
            // loop, as a socket's own would.
            posted = true;
            result_ec = a.ec;
            result_n = a.n;
            auto ex = self->socket_.get_executor();
            asio::post(ex, std::move(op));
        }
    };

    // The first non-empty buffer of a sequence (Buffer: asio::mutable_buffer or const_buffer).
    template <class Buffer, class Seq>
    static Buffer First(const Seq& seq) {
        for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
            Buffer b(*it);
            if (b.size() != 0) return b;
        }
        return {};
    }

    struct Slot {
        bool waiting = false;
        Clock::time_point limit = Clock::time_point::max();
    };

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();  // for waits that start from now on
    Clock::time_point armed_ = Clock::time_point::max();     // the timer's expiry while armed
    Slot slots_[2];
    bool timed_out_ = false;
    // The descriptor's last error seen by the BIO, for an SSL_ERROR_SYSCALL.
    int last_errno_ = 0;
    unsigned without_wait_ = 0;
    friend struct TlsSocketBio;
};

}  // namespace platform::http
