// The server's TLS socket against Asio's own TLS client on a real loopback connection.
#include "platform/http/tls_socket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using platform::http::TlsSocket;
using namespace std::chrono_literals;

// A server context with a fresh self-signed P-256 certificate, made in memory.
std::unique_ptr<ssl::context> ServerContext() {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx->native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// One loopback connection: the server end wrapped in a TlsSocket, the client end an Asio TLS
// stream; both run on the same single-threaded loop.
struct Pair {
    asio::io_context io;
    std::unique_ptr<ssl::context> server_ctx = ServerContext();
    ssl::context client_ctx{ssl::context::tls_client};
    std::shared_ptr<TlsSocket> server;
    ssl::stream<tcp::socket> client{io, client_ctx};

    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.next_layer().connect(acceptor.local_endpoint());
        server = std::make_shared<TlsSocket>(acceptor.accept(), server_ctx->native_handle());
    }
    // Runs both sides' coroutines to completion (bounded, so a hang fails instead of blocking).
    void Run(asio::awaitable<void> server_side, asio::awaitable<void> client_side) {
        bool server_done = false, client_done = false;
        asio::co_spawn(io, std::move(server_side), [&](std::exception_ptr e) {
            server_done = true;
            if (e) std::rethrow_exception(e);
        });
        asio::co_spawn(io, std::move(client_side), [&](std::exception_ptr e) {
            client_done = true;
            if (e) std::rethrow_exception(e);
        });
        io.run_for(10s);
        EXPECT_TRUE(server_done);
        EXPECT_TRUE(client_done);
    }
    asio::awaitable<void> ClientHandshake() {
        auto [ec] = co_await client.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
    }
};

// A large answer goes out through many partial writes while the client reads slowly, in both
// the coroutine form and Asio's write algorithm over the stream form; reads see every byte.
TEST(TlsSocket, MovesLargeDataBothWaysThroughPartialWrites) {
    Pair p;
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    std::string got_by_server, got_by_client;
    p.Run(
        [&]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await p.server->Handshake());
            // Stream form: Asio's read algorithm over async_read_some.
            got_by_server.resize(big.size());
            auto [rec, rn] = co_await asio::async_read(*p.server, asio::buffer(got_by_server), asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(rec) << rec.message();
            EXPECT_EQ(rn, big.size());
            auto [wec, wn] = co_await p.server->WriteAll(big);
            EXPECT_FALSE(wec) << wec.message();
            EXPECT_EQ(wn, big.size());
            auto [w2ec, w2n] = co_await asio::async_write(*p.server, asio::buffer(big), asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(w2ec) << w2ec.message();
            EXPECT_EQ(w2n, big.size());
        }(),
        [&]() -> asio::awaitable<void> {
            co_await p.ClientHandshake();
            co_await asio::async_write(p.client, asio::buffer(big), asio::as_tuple(asio::use_awaitable));
            asio::steady_timer pause(p.io);
            std::string chunk(1000, '\0');
            while (got_by_client.size() < 2 * big.size()) {
                if (got_by_client.size() < 64 * 1024) {
                    // Slow at first, so the server's socket buffer fills and it must wait.
                    pause.expires_after(1ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                auto [ec, n] = co_await p.client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                got_by_client.append(chunk, 0, n);
            }
        }());
    EXPECT_TRUE(got_by_server == big);
    ASSERT_EQ(got_by_client.size(), 2 * big.size());
    EXPECT_TRUE(got_by_client.compare(0, big.size(), big) == 0);
    EXPECT_TRUE(got_by_client.compare(big.size(), big.size(), big) == 0);
}

// A wait past its limit ends with a timeout and closes the connection; a read that started
// without a limit is not cut by a later write's limit.
TEST(TlsSocket, TimeLimitsApplyPerWait) {
    Pair p;
    error_code late_read, open_read;
    std::string got;
    p.Run(
        [&]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await p.server->Handshake());
            // No limit: this read waits for the client's message, sent after 150 ms.
            std::array<char, 64> buf{};
            auto reader = [&]() -> asio::awaitable<void> {
                auto [ec, n] = co_await p.server->ReadSome(buf);
                open_read = ec;
                got.assign(buf.data(), n);
            };
            asio::co_spawn(p.io, reader(), asio::detached);
            // A write under a 20 ms limit that completes at once; its limit must not touch
            // the read.
            p.server->expires_after(20ms);
            auto [wec, wn] = co_await p.server->WriteAll("ping");
            EXPECT_FALSE(wec);
            asio::steady_timer t(p.io, 300ms);
            co_await t.async_wait(asio::use_awaitable);
            // Now a read with a limit, and a silent client.
            p.server->expires_after(50ms);
            auto [ec, n] = co_await p.server->ReadSome(buf);
            late_read = ec;
        }(),
        [&]() -> asio::awaitable<void> {
            co_await p.ClientHandshake();
            std::array<char, 16> buf{};
            co_await p.client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            asio::steady_timer t(p.io, 150ms);
            co_await t.async_wait(asio::use_awaitable);
            co_await asio::async_write(p.client, asio::buffer(std::string_view("pong")), asio::as_tuple(asio::use_awaitable));
            // Then silence until the server gives up and closes.
            auto [ec, n] = co_await p.client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            EXPECT_TRUE(ec);
        }());
    EXPECT_FALSE(open_read) << open_read.message();
    EXPECT_EQ(got, "pong");
    EXPECT_EQ(late_read, boost::beast::error::timeout);
    EXPECT_FALSE(p.server->socket().is_open());
}

// A stream-form read waiting when its owner closes the connection and lets go of the stream
// completes afterwards with operation_aborted, touching nothing freed.
TEST(TlsSocket, PendingReadOutlivesItsOwner) {
    Pair p;
    static std::array<char, 16> buf{};
    error_code got;
    bool done = false;
    p.Run(
        [&]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await p.server->Handshake());
            p.server->async_read_some(asio::buffer(buf), [&](error_code ec, size_t) {
                got = ec;
                done = true;
            });
            p.server->close();
            p.server.reset();
        }(),
        [&]() -> asio::awaitable<void> { co_await p.ClientHandshake(); }());
    EXPECT_TRUE(done);
    EXPECT_EQ(got, asio::error::operation_aborted);
}

// The peer's way of leaving decides the error: close_notify is the end of the stream, a bare
// TCP close is a truncation; bytes that are not TLS fail the handshake.
TEST(TlsSocket, EndsOfTheConversation) {
    struct Case {
        const char* name;
        bool close_notify;
        error_code want;
    } cases[] = {
        {"close_notify", true, asio::error::eof},
        {"tcp close", false, ssl::error::stream_truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        error_code got;
        p.Run(
            [&]() -> asio::awaitable<void> {
                EXPECT_FALSE(co_await p.server->Handshake());
                std::array<char, 64> buf{};
                auto [ec, n] = co_await p.server->ReadSome(buf);
                got = ec;
                p.server->close();  // the client's shutdown waits for the server's end
            }(),
            [&]() -> asio::awaitable<void> {
                co_await p.ClientHandshake();
                if (c.close_notify) {
                    co_await p.client.async_shutdown(asio::as_tuple(asio::use_awaitable));
                } else {
                    p.client.next_layer().close();
                }
            }());
        EXPECT_EQ(got, c.want) << got.message();
    }

    Pair p;
    error_code hs;
    p.Run([&]() -> asio::awaitable<void> { hs = co_await p.server->Handshake(); }(),
          [&]() -> asio::awaitable<void> {
              co_await asio::async_write(p.client.next_layer(), asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")),
                                         asio::as_tuple(asio::use_awaitable));
          }());
    EXPECT_TRUE(hs);
    EXPECT_NE(hs, boost::beast::error::timeout);
}

}  // namespace
