#pragma once
// Internals shared by the listener and the HTTP/1 and HTTP/2 connection code.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/http/server.h"
#include "platform/http/tls_socket.h"

namespace platform::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One live connection as the drain sees it.
class ConnTracker {
public:
    explicit ConnTracker(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    std::atomic<bool> idle{true};
    // Run on the connection's executor when the drain starts: closes the transport if the
    // connection is idle; an active one finishes its request and then closes.
    std::function<void()> on_shutdown;
};

struct Server::Impl {
    explicit Impl(ServerOptions o) : opts(std::move(o)) {}

    ServerOptions opts;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::thread> threads;
    std::unique_ptr<asio::ssl::context> ssl;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::string bound;

    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<std::shared_ptr<ConnTracker>> conns;
    std::atomic<bool> shutting_down{false};
    bool serve_ended = false;
    std::optional<platform::Error> serve_error;

    void Track(const std::shared_ptr<ConnTracker>& t);
    void Untrack(const std::shared_ptr<ConnTracker>& t);
    asio::awaitable<void> AcceptLoop();
    asio::awaitable<void> ServeConnection(tcp::socket socket);
    asio::awaitable<void> ServeTlsConnection(tcp::socket socket);
};

// A connection on the drain's list for as long as this lives (made at the start of the
// connection's coroutine): the drain closes the stream while the connection is idle.
class TrackedConnection {
public:
    template <class Stream>
    TrackedConnection(Server::Impl& srv, const std::shared_ptr<Stream>& stream)
        : srv_(srv), tracker_(std::make_shared<ConnTracker>(stream->get_executor())) {
        tracker_->on_shutdown = [w = std::weak_ptr<Stream>(stream)] {
            if (auto s = w.lock()) s->close();
        };
        srv_.Track(tracker_);
    }
    ~TrackedConnection() { srv_.Untrack(tracker_); }
    TrackedConnection(const TrackedConnection&) = delete;
    TrackedConnection& operator=(const TrackedConnection&) = delete;
    const std::shared_ptr<ConnTracker>& tracker() const { return tracker_; }

private:
    Server::Impl& srv_;
    std::shared_ptr<ConnTracker> tracker_;
};

// The peer as host:port (empty when the socket cannot tell); turns off Nagle's delay.
std::string RemoteOf(tcp::socket& socket);

// Connection entry points (one coroutine per connection).
asio::awaitable<void> ServeHttp1Plain(Server::Impl& srv, tcp::socket socket);
asio::awaitable<void> ServeHttp1Tls(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker,
                                    std::shared_ptr<TlsSocket> stream, std::string remote, TLSState tls);
asio::awaitable<void> ServeHttp2(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker, std::shared_ptr<TlsSocket> stream,
                                 std::string remote, TLSState tls);

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread: the text stays as it is until
// the thread asks again.
const std::string& HttpDate();
void AppendHttpDate(std::string& out);

// Formats a peer address as host:port, with brackets around IPv6 hosts.
std::string FormatEndpoint(const tcp::endpoint& ep);

}  // namespace platform::http
