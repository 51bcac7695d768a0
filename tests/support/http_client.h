/*
 * Drives a server over one plain TCP connection and cuts its answers out of the byte stream. The
 * constructor connects, and all calls are synchronous, so io_ is never run. Both read methods
 * switch the socket to non-blocking and poll it until a deadline; ReadResponse gathers bytes in
 * pending_ and asks Complete where the first response ends.
 */
#pragma once
// Blocking raw-socket helpers for driving the server in tests exactly byte for byte.
#include <boost/asio.hpp>

#include <chrono>
#include <string>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class RawClient {
public:
    // Splits at the last colon, so a host that contains colons still works. The host must be a
    // numeric address: make_address looks up no names and throws.
    explicit RawClient(const std::string& hostport) : socket_(io_) {
        const auto colon = hostport.rfind(':');
        tcp::endpoint ep(asio::ip::make_address(hostport.substr(0, colon)),
                         static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1))));
        socket_.connect(ep);
    }
    void Send(const std::string& data) { asio::write(socket_, asio::buffer(data)); }
    // For requests the server may refuse before it has read them whole: it may close while the
    // rest is still being written, which is not the test's failure.
    void SendMayBeCutOff(const std::string& data) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(data), ec);
    }

    // Reads until the peer closes or `timeout` passes; returns what arrived.
    std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        socket_.non_blocking(true);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            boost::system::error_code ec;
            size_t n = socket_.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // The peer's orderly end and any other read error both count as closed; running out of
            // time does not.
            if (ec) {
                closed_ = true;
                break;
            }
            out.append(buf, n);
        }
        return out;
    }

    // Reads one response (headers plus a Content-Length or chunked body).
    std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        socket_.non_blocking(true);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            // Asked before reading, since an earlier read may have brought in more than one
            // response.
            if (auto n = Complete(); n > 0) {
                std::string resp = pending_.substr(0, n);
                pending_.erase(0, n);
                return resp;
            }
            boost::system::error_code ec;
            size_t n = socket_.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (ec) {
                closed_ = true;
                break;
            }
            pending_.append(buf, n);
        }
        // On a close or a timeout the caller gets the unfinished bytes, possibly none, and the
        // buffer starts afresh.
        std::string rest = pending_;
        pending_.clear();
        return rest;
    }

    bool closed() const { return closed_; }

private:
    size_t Complete() const {
        const auto end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        const std::string head = pending_.substr(0, end + 4);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos) {
            // The searched text is 18 characters long, so the number starts at p + 18, and stoul
            // stops at the line's end. With end at 40 and a length of 5, the response is 49 bytes.
            const size_t len = std::stoul(lower.substr(p + 18));
            return pending_.size() >= end + 4 + len ? end + 4 + len : 0;
        }
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            // Starting at end lets the header's last line break count: an empty body matches at
            // end + 2, and adding the 7 characters of the mark gives end + 9.
            const auto term = pending_.find("\r\n0\r\n\r\n", end);
            if (term != std::string::npos) return term + 7;
            if (pending_.compare(end + 4, 5, "0\r\n\r\n") == 0) return end + 9;
            return 0;
        }
        return end + 4;
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::string pending_;
    bool closed_ = false;
};

}  // namespace testsupport
