#pragma once
// An in-memory response writer and a synchronous runner for handler coroutines, so handlers
// can be tested without a server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>

#include "platform/http/http.h"

namespace brivel::testing {

class FakeWriter final : public platform::http::ResponseWriter {
public:
    platform::http::Headers headers;
    int status = 0;  // 0 until the header is sent
    std::string body;
    bool failWrites = false;  // every Write reports a broken connection
    int flushes = 0;

    platform::http::Headers& Header() override { return headers; }
    void WriteHeader(int code) override {
        if (status == 0) status = code;
    }
    boost::asio::awaitable<platform::http::WriteResult> Write(std::string_view data) override {
        if (status == 0) status = 200;
        if (failWrites) co_return platform::http::WriteResult{0, boost::asio::error::broken_pipe};
        body.append(data);
        co_return platform::http::WriteResult{data.size(), {}};
    }
    boost::asio::awaitable<platform::http::error_code> Flush() override {
        ++flushes;
        co_return platform::http::error_code{};
    }
};

// Runs a coroutine to completion on a private io_context; its exception, if any, is rethrown.
inline void RunSync(boost::asio::awaitable<void> a) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(a), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

inline platform::http::Request MakeRequest(std::string method, std::string path, std::string remote = "127.0.0.1:5000") {
    platform::http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.request_uri = r.path;
    r.remote_addr = std::move(remote);
    r.body = std::make_shared<platform::http::EmptyBody>();
    return r;
}

}  // namespace brivel::testing
