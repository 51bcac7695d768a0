/*
 * Runs an io_context on its own thread and layers coordinator work on top. Stopping goes in two
 * steps: a posted handler flags the stop, fires the registered exchanges and cancels the timers,
 * then Join drops the work guard and waits, forcing the context to stop if the grace runs out.
 */
#include "waf/reports/background_loop.h"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>

namespace brivel::waf {

BackgroundLoop::BackgroundLoop(const std::string& name) : work_(boost::asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] {
        // run() passes a handler's exception on to here, and calling it again resumes with the
        // remaining handlers; only a normal return ends the thread.
        for (;;) {
            try {
                ioc_.run();
                break;
            } catch (...) {
                // A handler that throws must not end the loop for everyone else on it.
            }
        }
        std::lock_guard lock(mu_);
        finished_ = true;
        ended_.notify_all();
    });
    // Linux refuses names over 15 bytes plus the terminator, so longer ones are cut.
    pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

BackgroundLoop::~BackgroundLoop() { Join(std::chrono::seconds(1)); }

void BackgroundLoop::Join(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    // Without this, run() would keep waiting for work and every join would last the full grace.
    work_.reset();
    {
        std::unique_lock lock(mu_);
        if (!ended_.wait_for(lock, grace, [this] { return finished_; })) ioc_.stop();
    }
    thread_.join();
}

CoordinatorLoop::CoordinatorLoop(const std::string& name, platform::http::ClientOptions clientOptions)
    : client_(std::make_unique<platform::http::Client>(std::move(clientOptions))),
      loop_(std::make_unique<BackgroundLoop>(name)) {}

CoordinatorLoop::~CoordinatorLoop() {
    Stop(std::chrono::seconds(1));
    // Timers use the loop's context, and task frames destroyed with the loop may still refer to
    // the client.
    timers_.clear();
    loop_.reset();
    client_.reset();
}

boost::asio::steady_timer& CoordinatorLoop::AddTimer() {
    // Held by pointer, so returned references survive the vector's growth.
    timers_.push_back(std::make_unique<boost::asio::steady_timer>(loop_->context()));
    return *timers_.back();
}

CoordinatorLoop::Exchange::Exchange(CoordinatorLoop& loop)
    : loop_(loop), gone_(std::make_shared<platform::http::ClientGone>()) {
    if (loop_.stopping_) gone_->Fire("context canceled");  // a stop came first: never start
    loop_.exchanges_.push_back(gone_);
}

CoordinatorLoop::Exchange::~Exchange() { std::erase(loop_.exchanges_, gone_); }

void CoordinatorLoop::RequestStop() {
    // Posting keeps this state on the loop thread, so it needs no lock.
    boost::asio::post(loop_->context(), [this] {
        stopping_ = true;
        // Firing runs the exchange's own clean-up, which may end other exchanges: fire a copy.
        const auto under_way = exchanges_;
        for (const auto& gone : under_way) gone->Fire("context canceled");
        for (auto& timer : timers_) timer->cancel();
    });
}

void CoordinatorLoop::Stop(std::chrono::milliseconds grace) {
    if (stopped_.exchange(true)) return;
    RequestStop();
    loop_->Join(grace);
}

}  // namespace brivel::waf
