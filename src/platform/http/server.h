#pragma once
// HTTP/1.1 and HTTP/2 (over TLS, by ALPN) server with fixed time limits and graceful drain.
// Connections are coroutines spread over one event loop per thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/http.h"

namespace platform::http {

struct TLSFiles {
    std::string cert_file;
    std::string key_file;
    // PEM bundle of client authorities; empty = no client certificate is asked for. With a
    // bundle a client certificate is verified when presented, but not required.
    std::string client_ca_file;
};

struct ServerOptions {
    std::string addr;  // host:port
    Handler handler;
    std::chrono::milliseconds read_header_timeout{5000};
    std::chrono::milliseconds read_timeout{30000};   // whole request, body included
    std::chrono::milliseconds write_timeout{30000};  // from the end of the request header to the end of the response
    std::chrono::milliseconds idle_timeout{60000};   // keep-alive wait for the next request
    size_t max_header_bytes = 1 << 20;
    std::optional<TLSFiles> tls;
    int threads = 0;  // 0: one per core
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, then serves until Shutdown is called (returns kServerClosed) or serving fails
    // (bind error, certificate load error).
    Status ListenAndServe();
    // Stops accepting, closes idle connections, and waits for active ones to finish until
    // the deadline; fails with "context deadline exceeded" when connections remain.
    Status Shutdown(std::chrono::steady_clock::time_point deadline);

    // The address actually bound (useful with port 0); empty before binding.
    std::string BoundAddress() const;

    static constexpr std::string_view kServerClosed = "http: Server closed";

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
