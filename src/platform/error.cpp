/*
 * Turns a message and a kind into an Error, or into a failing result.
 */
#include "platform/error.h"

namespace platform {

Error::Error(std::string message, ErrorKind kind) : kind_(kind), message_(std::move(message)) {}

std::unexpected<Error> Fail(std::string_view message, ErrorKind kind) {
    return std::unexpected<Error>(Error(std::string(message), kind));
}

}  // namespace platform
