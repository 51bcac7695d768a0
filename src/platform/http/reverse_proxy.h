#pragma once
// A reverse proxy in the manner of the standard library's: hop-by-hop headers removed (and
// those the Connection header names), protocol upgrades passed through, the answer streamed
// back with a flush after every write.
#include <functional>
#include <memory>

#include "platform/http/client.h"

namespace platform::http {

class ReverseProxy {
public:
    // Fills in the outbound request (target, Host, forwarding headers). The inbound fields are
    // passed on through out.inherited, without the hop-by-hop and forwarding ones and those
    // Connection names; out.header holds what replaces them by name or is added after them.
    std::function<void(ClientRequest& out, const Request& in)> rewrite;
    // Answers when the exchange with the backend failed before the answer started.
    std::function<asio::awaitable<void>(ResponseWriter&, Request&, const platform::Error&)> error_handler;
    std::shared_ptr<Client> transport = std::make_shared<Client>();

    asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) const;
};

// Removes the hop-by-hop fields and every field named in Connection.
void RemoveHopByHopHeaders(Headers& h);

}  // namespace platform::http
