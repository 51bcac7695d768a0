#include "server/middleware.h"

#include <boost/asio/error.hpp>

#include <chrono>
#include <exception>

#include "server/server.h"

namespace brivel::server {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

boost::asio::awaitable<platform::http::ReadResult> countingReadCloser::Read(std::span<char> buf) {
    if (!rc_) co_return platform::http::ReadResult{0, boost::asio::error::eof};
    auto r = co_await rc_->Read(buf);
    n += static_cast<int64_t>(r.n);
    co_return r;
}

Handler WrapHandlerWithLogging(LoggerPtr logger, Handler next) {
    if (!logger) return next;
    return [logger = std::move(logger), next = std::move(next)](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        std::string id = r.header.Get("X-Request-Id");
        if (id.empty()) id = newRequestID();
        r.ctx.request_id = id;
        w.Header().SetCanonical("X-Request-Id", id);
        std::shared_ptr<countingReadCloser> counter;
        if (r.body) {
            counter = std::make_shared<countingReadCloser>(r.body);
            r.body = counter;
        }
        const auto start = std::chrono::steady_clock::now();
        co_await next(w, r);
        const auto& done = w.record();
        // A response ended as broken was never a whole exchange; it leaves no record.
        if (done.aborted) co_return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        logger->Info("http_request", {{"method", r.method},
                                      {"path", r.path},
                                      {"status", done.last_status != 0 ? done.last_status : 200},
                                      {"latency_ms", static_cast<int64_t>(elapsed.count())},
                                      {"bytes_in", counter ? counter->n : 0},
                                      {"bytes_out", done.bytes},
                                      {"request_id", id}});
    };
}

Handler WrapHandlerWithSecurityHeaders(Handler next) {
    // Not a coroutine of its own: the headers are set before the next handler starts, whose
    // awaitable is handed straight back (one frame less on every request).
    return [next = std::move(next)](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        auto& h = w.Header();
        h.SetCanonical("X-Content-Type-Options", "nosniff");
        h.SetCanonical("X-Frame-Options", "DENY");
        h.SetCanonical("Referrer-Policy", "no-referrer");
        if (r.tls) h.SetCanonical("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
        return next(w, r);
    };
}

Handler WrapHandlerWithRecovery(LoggerPtr logger, Handler next) {
    return [logger = std::move(logger), next = std::move(next)](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
        const std::string method = r.method;
        const std::string path = r.path;
        std::string failure;
        bool failed = false;
        try {
            co_await next(w, r);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure = "unknown failure";
        }
        if (!failed) co_return;
        if (logger) {
            // The logging layer inside this one has attached the request ID to the shared
            // request by now; showing it lets the failure be matched to its request record.
            logger->Error("panic_recovered", {{"error", failure},
                                              {"method", method},
                                              {"path", path},
                                              {"request_id", RequestIDFromContext(&r.ctx)}});
        }
        w.WriteHeader(500);
    };
}

}  // namespace brivel::server
