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

// Reads straight into out, in room of the expected length or else growing with what has come
// (4 KiB first, then doubling): no copy buffer in the frame, and a small body costs one small
// allocation.
asio::awaitable<error_code> ReadAll(Reader& r, std::string& out, std::size_t max, std::size_t expected) {
    const size_t base = out.size();
    size_t got = 0;
    while (got < max) {
        if (expected > 0 && got >= expected) co_return error_code{};
        const size_t room = expected > got ? expected - got : std::max<size_t>(4096, got);
        const size_t want = std::min(room, max - got);
        out.resize(base + got + want);
        ReadResult rr = co_await r.Read(std::span<char>(out.data() + base + got, want));
        got += std::min(rr.n, want);
        out.resize(base + got);
        if (rr.ec == asio::error::eof) co_return error_code{};
        if (rr.ec) co_return rr.ec;
    }
    co_return error_code{};
}

}  // namespace platform::http

