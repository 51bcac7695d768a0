#pragma once
// An in-memory ResponseWriter and a helper that runs a handler to completion, for testing
// handlers and middleware without a socket.
#include <boost/asio.hpp>

#include <exception>

#include "platform/http/http.h"

namespace testsupport {

class FakeWriter : public platform::http::ResponseWriter {
public:
    platform::http::Headers& Header() override { return header; }
    void WriteHeader(int code) override {
        if (wire_status == 0) wire_status = code;
    }
    boost::asio::awaitable<platform::http::WriteResult> Write(std::string_view data) override {
        if (wire_status == 0) wire_status = 200;
        body.append(data);
        co_return platform::http::WriteResult{data.size(), {}};
    }
    boost::asio::awaitable<platform::http::error_code> Flush() override {
        ++flushes;
        co_return platform::http::error_code{};
    }

    platform::http::Headers header;
    int wire_status = 0;  // what a client would have seen
    std::string body;
    int flushes = 0;
};

// A body that hands out a fixed text.
inline std::shared_ptr<platform::http::Reader> StringBody(std::string text) {
    return std::make_shared<platform::http::PrefixedReader>(std::move(text), nullptr);
}

// Runs handler(w, r) on a private event loop; rethrows what the handler threw.
inline void Serve(const platform::http::Handler& handler, platform::http::ResponseWriter& w, platform::http::Request& r) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, handler(w, r), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace testsupport
