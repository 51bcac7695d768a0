#pragma once
// One event loop on one background thread, for the WAF's own outbound work (reports to the
// coordinator, rule synchronisation). It is kept apart from the server's loops so that a slow
// or silent coordinator never holds up a request, and so that its owner can end it and wait
// for it at shutdown.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brivel::waf {

class BackgroundLoop {
public:
    // Starts the thread; `name` (at most 15 bytes) is the thread's name in process listings.
    explicit BackgroundLoop(const std::string& name);
    // Joins (with a one-second grace) when the owner has not done so.
    ~BackgroundLoop();
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

    boost::asio::io_context& context() { return ioc_; }

    // Lets the loop end once it has no work left and waits for its thread. The owner first
    // tells its tasks to end; a task that cannot end by itself within `grace` (a connection
    // attempt or a name lookup, which nothing can interrupt) is abandoned by stopping the loop,
    // and its frame is destroyed with the loop. Idempotent.
    void Join(std::chrono::milliseconds grace);

private:
    boost::asio::io_context ioc_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::mutex mu_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace brivel::waf
