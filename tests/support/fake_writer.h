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
        NoteStatus(code);
        if (wire_status == 0) wire_status = code;
    }
    boost::asio::awaitable<platform::http::WriteResult> Write(std::string_view data) override {
        if (wire_status == 0) wire_status = 200;
        if (fail_writes) {
            NoteWrite(0);
            co_return platform::http::WriteResult{0, boost::asio::error::broken_pipe};
        }
        body.append(data);
        NoteWrite(data.size());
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
    bool fail_writes = false;  // every Write reports a broken connection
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

// Runs a coroutine to completion on a private event loop; rethrows what it threw.
inline void RunSync(boost::asio::awaitable<void> a) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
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

}  // namespace testsupport
