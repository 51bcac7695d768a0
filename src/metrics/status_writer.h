#pragma once
// A response writer that remembers the status the handler chose, for the request metrics.
#include "platform/http/http.h"

namespace brivel::metrics {

class StatusWriter final : public platform::http::ResponseWriter {
public:
    explicit StatusWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}

    // The status the handler set with WriteHeader; 200 when it set none.
    int Status() const { return status_; }

    platform::http::Headers& Header() override { return inner_.Header(); }
    void WriteHeader(int code) override {
        status_ = code;
        inner_.WriteHeader(code);
    }
    boost::asio::awaitable<platform::http::WriteResult> Write(std::string_view data) override;
    boost::asio::awaitable<platform::http::error_code> Flush() override;
    std::unique_ptr<platform::http::Conn> Hijack() override { return inner_.Hijack(); }
    platform::http::ResponseWriter* Unwrap() override { return &inner_; }

private:
    platform::http::ResponseWriter& inner_;
    int status_ = 200;
};

}  // namespace brivel::metrics
