/*
 * Runs an io_context on one thread, held open by a work guard; Join drops the guard, waits for the
 * finished flag, stops the loop if the grace runs out, then joins the thread.
 */
#include "waf/background_loop.h"

#include <pthread.h>

namespace brivel::waf {

BackgroundLoop::BackgroundLoop(const std::string& name) : work_(boost::asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] {
        for (;;) {
            try {
                // A run() left by an exception has not stopped the context, so it can be called
                // again without restart().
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
    pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

BackgroundLoop::~BackgroundLoop() { Join(std::chrono::seconds(1)); }

void BackgroundLoop::Join(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    work_.reset();
    {
        std::unique_lock lock(mu_);
        if (!ended_.wait_for(lock, grace, [this] { return finished_; })) ioc_.stop();
    }
    thread_.join();
}

}  // namespace brivel::waf
