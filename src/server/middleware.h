#pragma once
// The wrappers every request passes once the WAF has let it through: failure recovery,
// baseline security headers, and the per-request log record with its request ID.
#include "platform/http/http.h"
#include "server/logger.h"

namespace brivel::server {

platform::http::Handler WrapHandlerWithLogging(LoggerPtr logger, platform::http::Handler next);
platform::http::Handler WrapHandlerWithSecurityHeaders(platform::http::Handler next);
platform::http::Handler WrapHandlerWithRecovery(LoggerPtr logger, platform::http::Handler next);

// Records the status and counts body bytes of the writer it wraps; every other call goes
// straight through.
class responseWriter final : public platform::http::ResponseWriter {
public:
    explicit responseWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}
    platform::http::Headers& Header() override { return inner_.Header(); }
    void WriteHeader(int code) override {
        status = code;
        inner_.WriteHeader(code);
    }
    boost::asio::awaitable<platform::http::WriteResult> Write(std::string_view data) override;
    boost::asio::awaitable<platform::http::error_code> Flush() override;
    std::unique_ptr<platform::http::Conn> Hijack() override { return inner_.Hijack(); }
    platform::http::ResponseWriter* Unwrap() override { return &inner_; }

    int status = 200;
    int64_t bytes = 0;

private:
    platform::http::ResponseWriter& inner_;
};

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
