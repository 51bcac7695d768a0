#pragma once
// Errors are values: a message text, optionally wrapping the cause it was built from.
// Wrap("parse mtu", cause) reads "parse mtu: <cause>" and keeps the cause reachable. Where a
// caller must tell one failure from another it asks for the kind (Is), never compares texts:
// the text is for people and logs and may carry context.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace platform {

// The failures callers act on; everything else is Other.
enum class ErrorKind : uint8_t {
    Other,
    Syntax,        // text that does not parse as the value asked for
    Range,         // a value that parses but does not fit
    ServerClosed,  // a server stopped on request, not by a failure
};

class Error {
public:
    Error() = default;
    // Out of line: inlining the string move here trips a false -Warray-bounds in GCC 12.
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

    // "context: cause" with the cause kept attached.
    static Error Wrap(std::string_view context, Error cause) {
        Error e(std::string(context) + ": " + cause.message_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    ErrorKind kind() const { return kind_; }
    // Whether this error or one of its causes is of `kind`.
    bool Is(ErrorKind kind) const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->kind_ == kind) return true;
        }
        return false;
    }

private:
    ErrorKind kind_ = ErrorKind::Other;
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

std::unexpected<Error> Fail(std::string_view message, ErrorKind kind = ErrorKind::Other);
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
