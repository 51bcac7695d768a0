// HTTP/1.1 over plain TCP and over TLS.
#include "platform/http/http1_connection.h"

namespace platform::http {

// Each coroutine keeps its connection in its own frame and runs the request loop to its end, so
// srv, held by reference, must outlive both.
asio::awaitable<void> ServeHttp1Plain(Server::Impl& srv, tcp::socket socket) {
    // Taken first, because the socket is moved from on the next line.
    std::string remote = RemoteOf(socket);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // Needs stream before conn takes the pointer; declared earlier, it is also destroyed after
    // conn.
    TrackedConnection tracked(srv, stream);
    http1::Connection<beast::tcp_stream> conn(srv, tracked.tracker(), std::move(stream), std::move(remote), std::nullopt);
    co_await conn.Run();
}

asio::awaitable<void> ServeHttp1Tls(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker,
                                    std::shared_ptr<TlsSocket> stream, std::string remote, TLSState tls) {
    http1::Connection<TlsSocket> conn(srv, std::move(tracker), std::move(stream), std::move(remote), std::move(tls));
    co_await conn.Run();
}

}  // namespace platform::http
