#pragma once
// Loopback stand-ins for the coordinator: one that answers every call with a configurable
// answer and records what it received, and one that accepts connections and never answers.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/log.h"

namespace brivel::waf::testing {

using namespace std::chrono_literals;

// Polls until pred holds or `limit` passes; the limit only keeps a broken build from hanging.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class FakeCoordinator {
public:
    struct Received {
        std::string method;
        std::string path;
        std::string authorization;
        bool hasAuthorization = false;
        std::string contentType;
        std::string body;
    };
    struct Answer {
        int status = 200;
        std::string body;
    };

    FakeCoordinator() {
        platform::http::ServerOptions o;
        o.addr = "127.0.0.1:0";
        o.threads = 1;
        o.handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) -> boost::asio::awaitable<void> {
            Received got;
            got.method = r.method;
            got.path = r.path;
            got.hasAuthorization = r.header.Values("Authorization") != nullptr;
            got.authorization = r.header.Get("Authorization");
            got.contentType = r.header.Get("Content-Type");
            co_await platform::http::ReadAll(*r.body, got.body);
            Answer answer;
            {
                std::lock_guard lock(mu_);
                received_.push_back(std::move(got));
                answer = answer_;
            }
            w.WriteHeader(answer.status);
            co_await w.Write(answer.body);
        };
        server_ = std::make_unique<platform::http::Server>(std::move(o));
        thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
        WaitFor([this] { return !server_->BoundAddress().empty(); });
    }
    ~FakeCoordinator() {
        (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
        thread_.join();
    }

    std::string URL() const { return "http://" + server_->BoundAddress(); }
    void SetAnswer(int status, std::string body) {
        std::lock_guard lock(mu_);
        answer_ = Answer{status, std::move(body)};
    }
    std::vector<Received> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return received_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<Received> received_;
    Answer answer_;
    std::unique_ptr<platform::http::Server> server_;
    std::thread thread_;
};

// Accepts every connection, reads what arrives and never writes a byte; counts the
// connections open at once and those the client gave up on (closed from its side).
class SilentCoordinator {
public:
    SilentCoordinator() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentCoordinator() {
        io_.stop();
        thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
        for (auto& s : sockets_) s->close(ec);
    }

    std::string URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    size_t accepted() const { return accepted_; }
    size_t closedByClient() const { return closed_; }
    size_t open() const { return accepted_ - closed_; }
    size_t maxOpen() const { return maxOpen_; }

private:
    using tcp = boost::asio::ip::tcp;
    void Accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            auto sock = std::make_shared<tcp::socket>(std::move(s));
            sockets_.push_back(sock);
            ++accepted_;
            maxOpen_ = std::max(maxOpen_.load(), accepted_ - closed_);
            Read(sock, std::make_shared<std::array<char, 4096>>());
            Accept();
        });
    }
    void Read(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<char, 4096>> buf) {
        s->async_read_some(boost::asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t) {
            if (ec) {
                ++closed_;
                boost::system::error_code ignored;
                s->close(ignored);
                std::erase(sockets_, s);
                return;
            }
            Read(s, buf);
        });
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::atomic<size_t> accepted_{0};
    std::atomic<size_t> closed_{0};
    std::atomic<size_t> maxOpen_{0};
    std::thread thread_;
};

// Captures the records of a logger.
struct CapturedLog {
    std::shared_ptr<platform::Logger> logger = std::make_shared<platform::Logger>("dashboard", [this](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    });
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu);
        return lines;
    }
    std::vector<std::string> With(std::string_view msg) const {
        std::vector<std::string> out;
        for (const auto& l : Lines()) {
            if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) out.push_back(l);
        }
        return out;
    }

    mutable std::mutex mu;
    std::vector<std::string> lines;
};

}  // namespace brivel::waf::testing
