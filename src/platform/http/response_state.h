#pragma once
// The protocol-independent rules of a response, shared by the HTTP/1.1 and HTTP/2 writers:
// which statuses carry a body, the Content-Length a handler declares and what it may write
// against it, the start of the body held back so that a short answer goes out with a
// Content-Length, and the fields the server adds when the header is committed (a sniffed
// Content-Type, Date, the computed Content-Length).
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http {

bool BodyAllowedForStatus(int status);

// A Content-Length value: decimal digits only, no sign, no overflow.
std::optional<int64_t> ParseContentLength(std::string_view text);

class ResponseState {
public:
    // Body bytes held back before the header is committed: a handler that finishes within
    // this many bytes gets a Content-Length instead of a streamed body.
    static constexpr size_t kBufferBeforeCommit = 2048;

    explicit ResponseState(bool head) : head_(head) {}

    Headers header;

    // Records the status (the first call wins). Codes outside 100-999 become 500.
    // Informational codes other than 101 are not final and are dropped; 101 is kept only
    // where the protocol can switch (HTTP/1.1).
    void WriteHeader(int status, bool allow_switching);

    enum class WriteStep {
        Fail,    // error() says why; nothing was kept
        Drop,    // accepted but not sent (HEAD)
        Hold,    // kept in held(); the header is not committed yet
        Commit,  // kept in held(), which is now over the limit: commit the header
        Send,    // the header is committed: send the bytes
    };
    // Accounts for body bytes about to be written (the header is implied with 200 first).
    WriteStep Write(std::string_view data);
    boost::system::error_code error() const { return error_; }

    // The fields the server adds at commit time. Fields not allowed for the status
    // (Content-Length, Transfer-Encoding) are removed from `header` here.
    struct Added {
        std::string content_type;    // sniffed, when the handler set none
        std::string content_length;  // computed, when the whole body is known
        bool date = false;           // the handler set no Date
    };
    Added Commit(bool handler_done);

    int status() const { return status_; }
    bool wrote_header() const { return wrote_header_; }
    bool committed() const { return committed_; }
    bool head() const { return head_; }
    bool body_allowed() const { return BodyAllowedForStatus(status_); }
    int64_t declared_length() const { return declared_length_; }
    uint64_t written() const { return written_; }
    // The body promised by a Content-Length was not written in full.
    bool ShortOfDeclared() const {
        return declared_length_ >= 0 && !head_ && body_allowed() && written_ != static_cast<uint64_t>(declared_length_);
    }
    std::string& held() { return held_; }

private:
    int status_ = 200;
    bool wrote_header_ = false;
    bool committed_ = false;
    const bool head_;
    int64_t declared_length_ = -1;
    uint64_t written_ = 0;
    std::string held_;
    boost::system::error_code error_;
};

}  // namespace platform::http
