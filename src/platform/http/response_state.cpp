/*
 * Keeps the state of one response and does no I/O: the caller acts on the returned steps.
 * WriteHeader fixes the status and declared length, Write counts bytes against that length, and
 * Commit settles the added fields. Write and Commit imply status 200 if none was recorded.
 */
#include "platform/http/response_state.h"

#include <boost/asio/error.hpp>

#include <charconv>

#include "platform/http/http.h"

namespace platform::http {

bool BodyAllowedForStatus(int status) {
    if (status >= 100 && status <= 199) return false;
    return status != 204 && status != 304;
}

std::optional<int64_t> ParseContentLength(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    int64_t v = 0;
    // Parsing stops at the first non-digit, so "12a" leaves end short of the text and is refused;
    // overflow shows in ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

void ResponseState::WriteHeader(int status, bool allow_switching) {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    // Informational answers would need to go out on their own; we have no use for them.
    if (status >= 100 && status <= 199 && !(status == 101 && allow_switching)) return;
    // Set only past the informational check, so a 200 after a dropped 103 still counts.
    wrote_header_ = true;
    status_ = status;
    if (const std::string_view cl = header.GetView("Content-Length"); !cl.empty()) {
        if (auto n = ParseContentLength(cl)) declared_length_ = *n;
        else header.Del("Content-Length");
    }
}

ResponseState::WriteStep ResponseState::Write(std::string_view data) {
    if (!wrote_header_) WriteHeader(200, false);
    if (data.empty()) return WriteStep::Drop;
    if (!body_allowed()) {
        error_ = boost::asio::error::operation_not_supported;
        return WriteStep::Fail;
    }
    // Counted before the HEAD check, because Commit needs the total although HEAD holds no bytes.
    written_ += data.size();
    if (declared_length_ >= 0 && written_ > static_cast<uint64_t>(declared_length_)) {
        error_ = boost::asio::error::message_size;
        return WriteStep::Fail;
    }
    if (head_) return WriteStep::Drop;
    if (committed_) return WriteStep::Send;
    held_.append(data);
    // Exactly 2048 held bytes still wait; one more asks for the commit.
    return held_.size() > kBufferBeforeCommit ? WriteStep::Commit : WriteStep::Hold;
}

ResponseState::Added ResponseState::Commit(bool handler_done) {
    if (!wrote_header_) WriteHeader(200, false);
    committed_ = true;
    Added added;
    const bool allowed = body_allowed();
    if (allowed && !header.Has("Content-Type") && header.GetView("Content-Encoding").empty() && !held_.empty()) {
        added.content_type = DetectContentType(held_);
    }
    if (!allowed) {
        header.Del("Content-Length");
        header.Del("Transfer-Encoding");
    } else if (declared_length_ < 0 && handler_done && (!head_ || written_ > 0)) {
        // The total is known only once the handler is done. HEAD reports the bytes counted; if it
        // wrote none, the field is left out rather than claiming 0, while an empty GET answer gets
        // "0".
        added.content_length = std::to_string(head_ ? written_ : held_.size());
    }
    added.date = !header.Has("Date");
    return added;
}

}  // namespace platform::http
