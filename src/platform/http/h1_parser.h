#pragma once
// HTTP/1.x message parser on Beast's incremental parser: the start line and the fields go
// straight into our own types (no intermediate field container, whose storage cannot hold
// long values), and the body is copied into whatever buffer the reader offers.
//
// Every limit is checked here and reported as a parse error, never thrown:
//  - the header block, trailers included, against the configured size (header_limit);
//  - one field name or value against kMaxFieldBytes (header_limit);
//  - a chunk-size line with its extensions against kMaxChunkLineBytes (bad_chunk_extension).
// A connection's read buffer must also be capped (BufferCap, and ReadCapFor while a chunk-size
// line is awaited) so that a line that never ends cannot grow it.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/limits.h"

namespace platform::http {

template <bool isRequest>
class H1Parser final : public boost::beast::http::basic_parser<isRequest> {
    using base = boost::beast::http::basic_parser<isRequest>;
    using field = boost::beast::http::field;
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

public:
    // block_limit: the configured header block size (without the slack).
    explicit H1Parser(size_t block_limit) : block_limit_(block_limit + kHeaderBlockSlack) {
        base::header_limit(static_cast<std::uint32_t>(std::min<size_t>(block_limit_, UINT32_MAX)));
        base::body_limit(boost::none);
    }

    // The read buffer of a connection never needs more than a whole header block, one read
    // and one chunk line.
    static size_t BufferCap(size_t block_limit) { return block_limit + kHeaderBlockSlack + 65536 + kMaxChunkLineBytes; }

    // Start line.
    std::string method;   // requests
    std::string target;   // requests
    int status = 0;       // responses
    std::string reason;   // responses
    int version = 11;     // 10 or 11

    // Fields in arrival order. For requests, Host and Transfer-Encoding are kept apart (the
    // server treats them specially); for responses every field is in `header`.
    Headers header;
    std::vector<std::string> hosts;
    std::vector<std::string> transfer_encoding;

    // Where the next body bytes go; the parser reports need_buffer when it is full.
    void SetBodyBuffer(char* data, size_t size) {
        body_data_ = data;
        body_size_ = size;
    }
    size_t BodyBufferLeft() const { return body_size_; }

    // How large the connection's read buffer may grow for the next read of the body. The
    // parser only looks at a chunk-size line once it is complete, and a read keeps going until
    // it is, so while a line is awaited the buffer is capped just above the longest allowed
    // line; otherwise `normal` applies. Zero: the awaited line is already too long.
    size_t ReadCapFor(std::string_view unparsed, size_t normal) const {
        if (!expect_chunk_line_) return normal;
        // The line ending the previous chunk's data comes first.
        if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
        const size_t window = std::min(unparsed.size(), kMaxChunkLineBytes + 2);
        if (std::memchr(unparsed.data(), '\n', window) != nullptr) return normal;  // complete: trailers may follow
        if (unparsed.size() > kMaxChunkLineBytes + 2) return 0;
        return kMaxChunkLineBytes + 4;  // the line, its end, and the end of the previous chunk
    }

private:
    void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str, int v,
                         error_code&) override {
        method.assign(method_str.data(), method_str.size());
        target.assign(target_str.data(), target_str.size());
        version = v;
        used_ = method_str.size() + target_str.size() + 11;
    }

    void on_response_impl(int code, string_view reason_str, int v, error_code&) override {
        status = code;
        reason.assign(reason_str.data(), reason_str.size());
        version = v;
        used_ = reason_str.size() + 15;
    }

    void on_field_impl(field f, string_view name, string_view value, error_code& ec) override {
        // Trailers arrive through here too and count against the same block.
        used_ += name.size() + value.size() + 4;
        if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes || used_ > block_limit_) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        if (base::is_header_done()) return;  // trailers are checked, not kept
        if constexpr (isRequest) {
            if (f == field::host) {
                hosts.emplace_back(value.data(), value.size());
                return;
            }
            if (f == field::transfer_encoding) {
                transfer_encoding.emplace_back(value.data(), value.size());
                return;
            }
        }
        const std::string_view v(value.data(), value.size());
        // The parser has already told a known name by its spelling; that name's canonical form
        // is looked up instead of being worked out byte by byte.
        if (f != field::unknown) {
            header.AddCanonical(KnownFieldName(f), v);
            return;
        }
        // The canonical name is built only for a name not seen before, in the field's own string.
        header.Add(std::string_view(name.data(), name.size()), v);
    }

    // The canonical form of a field name the parser knows (every one is a token).
    static std::string_view KnownFieldName(field f) {
        static const auto kNames = [] {
            constexpr size_t kCount = static_cast<size_t>(field::xref) + 1;
            std::vector<std::string> names(kCount);
            for (size_t i = 1; i < kCount; ++i) {
                const auto spelled = boost::beast::http::to_string(static_cast<field>(i));
                names[i] = CanonicalHeaderKey(std::string_view(spelled.data(), spelled.size()));
            }
            return names;
        }();
        const auto i = static_cast<size_t>(f);
        return i < kNames.size() ? std::string_view(kNames[i]) : std::string_view();
    }

    void on_header_impl(error_code&) override { expect_chunk_line_ = base::chunked(); }
    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

    size_t CopyBody(string_view body, error_code& ec) {
        if (body_size_ == 0) {
            ec = boost::beast::http::error::need_buffer;
            return 0;
        }
        const size_t n = std::min(body_size_, body.size());
        std::memcpy(body_data_, body.data(), n);
        body_data_ += n;
        body_size_ -= n;
        if (n < body.size()) ec = boost::beast::http::error::need_buffer;
        return n;
    }

    size_t on_body_impl(string_view body, error_code& ec) override { return CopyBody(body, ec); }

    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
        expect_chunk_line_ = false;
        if (extensions.size() > kMaxChunkLineBytes) ec = boost::beast::http::error::bad_chunk_extension;
    }

    size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override {
        const size_t n = CopyBody(body, ec);
        if (n == remain) expect_chunk_line_ = true;
        return n;
    }

    void on_finish_impl(error_code&) override {}

    const size_t block_limit_;
    size_t used_ = 0;
    bool expect_chunk_line_ = false;
    char* body_data_ = nullptr;
    size_t body_size_ = 0;
};

// Beast's read operations complete through the event loop (a posted handler) whenever the
// buffer already holds what they need, which is the usual case: a request or an answer mostly
// arrives in one read. These parse the buffered bytes first, making the same calls on the
// parser as the read operation would, so that the operation is started only when more bytes
// are needed. Each returns true when the bytes at hand settled the outcome (`ec` holds it)
// and false when a read is needed.

// As http::async_read_some does before it reads.
template <bool isRequest, class DynamicBuffer>
bool ParseSomeBuffered(boost::beast::http::basic_parser<isRequest>& parser, DynamicBuffer& buffer,
                       boost::beast::error_code& ec) {
    if (buffer.size() == 0) return false;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec != boost::beast::http::error::need_more) return true;
    ec = {};
    return false;
}

// As http::async_read_header does before it reads.
template <bool isRequest, class DynamicBuffer>
bool ParseHeaderBuffered(boost::beast::http::basic_parser<isRequest>& parser, DynamicBuffer& buffer,
                         boost::beast::error_code& ec) {
    while (!parser.is_header_done()) {
        const size_t before = buffer.size();
        if (!ParseSomeBuffered(parser, buffer, ec)) return false;
        if (ec) return true;
        if (buffer.size() == before) return false;  // nothing taken: leave it to the read
    }
    return true;
}

}  // namespace platform::http
