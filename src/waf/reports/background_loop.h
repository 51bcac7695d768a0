#pragma once
// One event loop on one background thread, for the WAF's own outbound work (reports to the
// coordinator, rule synchronisation). It is kept apart from the server's loops so that a slow
// or silent coordinator never holds up a request, and so that its owner can end it and wait
// for it at shutdown.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"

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

// What a background task that talks to the coordinator needs, the same for the rule
// synchronisation and the block reports: its own loop, one HTTP client for the loop's life (the
// coordinator connection is reused between exchanges), timers, the cancellation of every exchange
// under way, and one way to stop all of it.
//
// The owner keeps it in a unique_ptr and releases it first when it goes, while everything the
// tasks refer to is still alive: a task a forced stop abandoned is destroyed with the loop.
class CoordinatorLoop {
public:
    CoordinatorLoop(const std::string& name, platform::http::ClientOptions clientOptions);
    // Stop with a one-second grace, then the timers, the loop and the client go, in that order.
    ~CoordinatorLoop();
    CoordinatorLoop(const CoordinatorLoop&) = delete;
    CoordinatorLoop& operator=(const CoordinatorLoop&) = delete;

    boost::asio::io_context& context() { return loop_->context(); }
    platform::http::Client& client() { return *client_; }

    // A timer on the loop that a stop request cancels; made before the tasks start.
    boost::asio::steady_timer& AddTimer();

    // One exchange's cancellation, fired by a stop request while the exchange is under way.
    // Loop thread only; it unregisters itself when it goes.
    class Exchange {
    public:
        explicit Exchange(CoordinatorLoop& loop);
        ~Exchange();
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;
        const std::shared_ptr<platform::http::ClientGone>& gone() const { return gone_; }

    private:
        CoordinatorLoop& loop_;
        std::shared_ptr<platform::http::ClientGone> gone_;
    };

    // Loop thread only: whether a stop was requested; tasks look after every wait.
    bool stopping() const { return stopping_; }

    // Any thread: the tasks see stopping() at their next step, exchanges under way are cut
    // short ("context canceled"), the timers are cancelled.
    void RequestStop();
    // RequestStop, then waits up to `grace` for the tasks to end and abandons the rest.
    // Idempotent.
    void Stop(std::chrono::milliseconds grace);

private:
    std::unique_ptr<platform::http::Client> client_;
    std::unique_ptr<BackgroundLoop> loop_;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers_;
    // Loop thread only.
    std::vector<std::shared_ptr<platform::http::ClientGone>> exchanges_;
    bool stopping_ = false;
    std::atomic<bool> stopped_{false};
};

}  // namespace brivel::waf
