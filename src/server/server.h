#pragma once
// The service's HTTP(S) listener with graceful shutdown, request IDs, and the small address
// checks shared by start-up and the metrics guard.
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "server/logger.h"

namespace brivel::server {

using platform::http::Handler;

// Serves plain HTTP on addr until ctx is stopped (then drains for up to 30 s and returns no
// error) or serving fails (the error).
platform::Status Run(std::stop_token ctx, std::string_view service, std::string_view addr, Handler handler,
                     LoggerPtr logger);

// Serves HTTPS (TLS 1.3 or later, HTTP/2 by ALPN). A non-empty caCertFile makes the server ask
// for client certificates and verify those presented against it; none are required.
platform::Status RunTLS(std::stop_token ctx, std::string_view service, std::string_view addr, Handler handler,
                        LoggerPtr logger, std::string_view certFile, std::string_view keyFile,
                        std::string_view caCertFile);

// 32 lowercase hexadecimal digits from the system's secure random source.
std::string newRequestID();
std::string RequestIDFromContext(const platform::http::Context* ctx);

using config::ValidateCoordinatorURL;
bool IsLoopbackRemote(std::string_view remoteAddr);

}  // namespace brivel::server
