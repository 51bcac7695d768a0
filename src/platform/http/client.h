#pragma once
// Outbound HTTP/1.1 client for coroutines: connection reuse per event loop, HTTPS verified
// against the system trust store with the target's server name, the standard proxy
// environment variables, an optional whole-exchange time limit, and streamed bodies both ways.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/url.h"

namespace platform::http {

struct ClientRequest {
    std::string method = "GET";
    url::URL url;               // absolute: scheme, host, path, query
    std::string host;           // Host field to send; empty = the URL's host
    Headers header;
    // Fields of another map sent with `header`, for a proxy passing a request's fields on without
    // copying them; the caller keeps the map alive and unchanged until Do returns. Each inherited
    // field goes on the wire in its own place unless inherited_skip says it must not, carrying
    // header's values instead when header has a field of that name (a field there with no value
    // drops it); the rest of header follows in its own order.
    const Headers* inherited = nullptr;
    std::function<bool(std::string_view name)> inherited_skip;
    std::shared_ptr<Reader> body;  // null = no body
    int64_t content_length = 0;    // -1 = unknown (sent chunked)
    // When set and fired (the party we fetch for has left), the exchange is abandoned at once:
    // the connection is closed and the call or body read fails.
    std::shared_ptr<ClientGone> cancel;
};

struct ClientResponse {
    int status = 0;
    std::string reason;
    int proto_minor = 1;
    Headers header;
    int64_t content_length = -1;
    std::shared_ptr<Reader> body;    // never null; reading it to the end frees the connection for reuse
    std::unique_ptr<Conn> upgraded;  // set for 101 Switching Protocols
};

struct ClientOptions {
    // Limit for the whole exchange, body included; zero = none.
    std::chrono::milliseconds timeout{0};
    // Follow redirects (GET/HEAD only after a 301/302/303, same method after 307/308).
    bool follow_redirects = false;
    int max_redirects = 10;
    size_t max_idle_per_host = 64;
    std::chrono::seconds idle_timeout{90};
    size_t max_response_header_bytes = 1 << 20;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and returns once the response header has arrived. Errors carry the
    // transport's message ("dial tcp 127.0.0.1:9: connect: connection refused").
    asio::awaitable<Result<ClientResponse>> Do(ClientRequest req);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The proxy to use for a target URL, from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (upper or lower
// case); requests to localhost and loopback addresses never use a proxy.
std::optional<url::URL> ProxyForURL(const url::URL& target);

}  // namespace platform::http
