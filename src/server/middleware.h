#pragma once
// The wrappers every request passes once the WAF has let it through: failure recovery,
// baseline security headers, and the per-request log record with its request ID.
#include "platform/http/http.h"
#include "server/logger.h"

namespace brivel::server {

platform::http::Handler WrapHandlerWithLogging(LoggerPtr logger, platform::http::Handler next);
platform::http::Handler WrapHandlerWithSecurityHeaders(platform::http::Handler next);
platform::http::Handler WrapHandlerWithRecovery(LoggerPtr logger, platform::http::Handler next);

// Counts the body bytes that inner handlers actually read.
class countingReadCloser final : public platform::http::Reader {
public:
    explicit countingReadCloser(std::shared_ptr<platform::http::Reader> rc) : rc_(std::move(rc)) {}
    boost::asio::awaitable<platform::http::ReadResult> Read(std::span<char> buf) override;
    int64_t n = 0;

private:
    std::shared_ptr<platform::http::Reader> rc_;
};

}  // namespace brivel::server
