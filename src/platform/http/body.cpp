#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

#include "platform/http/http.h"

namespace platform::http {

asio::awaitable<ReadResult> EmptyBody::Read(std::span<char>) {
    co_return ReadResult{0, asio::error::eof};
}

asio::awaitable<ReadResult> PrefixedReader::Read(std::span<char> buf) {
    if (offset_ < prefix_.size()) {
        const size_t n = std::min(buf.size(), prefix_.size() - offset_);
        std::memcpy(buf.data(), prefix_.data() + offset_, n);
        offset_ += n;
        if (offset_ == prefix_.size()) {
            std::string().swap(prefix_);  // release the buffered prefix once handed on
            offset_ = 0;
        }
        co_return ReadResult{n, {}};
    }
    if (!rest_) co_return ReadResult{0, asio::error::eof};
    co_return co_await rest_->Read(buf);
}

asio::awaitable<error_code> ReadAll(Reader& r, std::string& out, std::size_t max) {
    size_t got = 0;
    char buf[16384];
    while (got < max) {
        const size_t want = std::min(sizeof buf, max - got);
        ReadResult rr = co_await r.Read(std::span<char>(buf, want));
        out.append(buf, rr.n);
        got += rr.n;
        if (rr.ec == asio::error::eof) co_return error_code{};
        if (rr.ec) co_return rr.ec;
    }
    co_return error_code{};
}

}  // namespace platform::http

