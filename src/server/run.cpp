/*
 * Runs the HTTP or HTTPS server on the calling thread until it is told to stop or fails. Run and
 * RunTLS log the start and call Serve, which blocks in ListenAndServe while a watcher thread waits
 * for cancellation and then starts the graceful shutdown. The two threads share the cancelled and
 * served flags under one mutex, and Serve returns only after the watcher has finished.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/server.h"
#include "server/server.h"

namespace brivel::server {
namespace {

using namespace std::chrono_literals;
constexpr auto kShutdownDeadline = 30s;

// A one-shot signal, closed once.
class Signal {
public:
    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mu_);
        // closed_ stays true, so a Wait that begins after Close returns at once.
        cv_.wait(lock, [&] { return closed_; });
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

platform::Status CheckClientCA(std::string_view caCertFile) {
    std::ifstream in{std::string(caCertFile), std::ios::binary};
    if (!in) {
        // errno must be read before another library call can overwrite it.
        std::string reason = std::strerror(errno);
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        return platform::Fail("read ca cert: open " + std::string(caCertFile) + ": " + reason);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string pem = ss.str();
    // The BIO reads straight from pem without copying, so pem has to outlive it. Only the first
    // certificate in the file is parsed, and just to prove that there is one.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    const bool found = cert != nullptr;
    X509_free(cert);
    BIO_free(bio);
    if (!found) return platform::Fail("invalid ca cert");
    return {};
}

platform::Status Serve(std::stop_token ctx, std::string_view addr, Handler handler, const LoggerPtr& logger,
                       std::optional<platform::http::TLSFiles> tls) {
    platform::http::ServerOptions opts;
    opts.addr = std::string(addr);
    opts.handler = std::move(handler);
    opts.tls = std::move(tls);
    platform::http::Server server(std::move(opts));

    Signal shutdown_done;
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    bool served = false;  // the serving routine has returned
    // If stop was already requested, the callback runs right here, before the watcher exists; the
    // flag keeps that from being lost. Declared after mu and cv, it is destroyed before them.
    std::stop_callback on_cancel(ctx, [&] {
        std::lock_guard lock(mu);
        cancelled = true;
        cv.notify_all();
    });
    std::thread watcher([&] {
        {
            std::unique_lock lock(mu);
            // Waking for served as well lets the watcher end when the server fails by itself;
            // without it, join would hang.
            cv.wait(lock, [&] { return cancelled || served; });
            if (!cancelled) {
                lock.unlock();
                shutdown_done.Close();
                return;
            }
        }
        // Runs with mu released, so the serving thread can set served meanwhile. A failed shutdown
        // is logged but does not change what Serve returns.
        auto result = server.Shutdown(std::chrono::steady_clock::now() + kShutdownDeadline);
        if (logger) {
            if (!result) {
                logger->Error("graceful_shutdown_failed", {{"error", result.error()}, {"addr", std::string(addr)}});
            } else {
                logger->Info("graceful_shutdown_complete", {{"addr", std::string(addr)}});
            }
        }
        shutdown_done.Close();
    });

    auto result = server.ListenAndServe();
    {
        std::lock_guard lock(mu);
        served = true;
        cv.notify_all();
    }
    // Holds Serve until the drain has ended and been logged, since the watcher uses these locals
    // by reference.
    shutdown_done.Wait();
    watcher.join();
    // ServerClosed is the normal end after a shutdown, so it is reported as success.
    if (!result && result.error().Is(platform::ErrorKind::ServerClosed)) return {};
    return result;
}

}  // namespace

platform::Status Run(std::stop_token ctx, std::string_view, std::string_view addr, Handler handler, LoggerPtr logger) {
    if (logger) logger->Info("http_listening", {{"addr", std::string(addr)}});
    return Serve(ctx, addr, std::move(handler), logger, std::nullopt);
}

platform::Status RunTLS(std::stop_token ctx, std::string_view, std::string_view addr, Handler handler, LoggerPtr logger,
                        std::string_view certFile, std::string_view keyFile, std::string_view caCertFile) {
    // Checked before anything listens, so an unreadable CA file ends the call without a listening
    // record.
    if (!caCertFile.empty()) {
        if (auto ok = CheckClientCA(caCertFile); !ok) return ok;
    }
    if (logger) logger->Info("https_listening", {{"addr", std::string(addr)}, {"mtls", !caCertFile.empty()}});
    return Serve(ctx, addr, std::move(handler), logger,
                 platform::http::TLSFiles{std::string(certFile), std::string(keyFile), std::string(caCertFile)});
}

}  // namespace brivel::server
