#pragma once
// An HTTP/2 server session over any byte transport: TLS connections after ALPN "h2", or an
// in-memory transport in tests and fuzzing.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/server_impl.h"

namespace platform::http {

class H2Transport {
public:
    virtual ~H2Transport() = default;
    virtual asio::awaitable<ReadResult> Read(std::span<char> buf) = 0;
    // True when Read writes into buf only as it completes (it waits for readiness, not for
    // data in the buffer): the session may then lend it a buffer shared by its thread.
    virtual bool FillsOnCompletion() const { return false; }
    // Writes all of data.
    virtual asio::awaitable<WriteResult> Write(std::string_view data) = 0;
    // Ends a pending Read with an error, leaving the transport open for a last write.
    virtual void CancelRead() = 0;
    virtual void Close() = 0;
};

asio::awaitable<void> ServeHttp2Session(Server::Impl& srv, std::shared_ptr<ConnTracker> tracker,
                                        std::unique_ptr<H2Transport> transport, std::string remote, TLSState tls);

}  // namespace platform::http
