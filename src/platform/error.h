#pragma once
// Errors are values: a message text, optionally wrapping the cause it was built from.
// Wrap("parse mtu", cause) reads "parse mtu: <cause>" and keeps the cause reachable.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace platform {

class Error {
public:
    Error() = default;
    // Out of line: inlining the string move here trips a false -Warray-bounds in GCC 12.
    explicit Error(std::string message);

    // "context: cause" with the cause kept attached.
    static Error Wrap(std::string_view context, Error cause) {
        Error e(std::string(context) + ": " + cause.message_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

std::unexpected<Error> Fail(std::string_view message);
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
