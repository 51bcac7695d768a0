#include "platform/error.h"

namespace platform {

Error::Error(std::string message) : message_(std::move(message)) {}

std::unexpected<Error> Fail(std::string_view message) { return std::unexpected<Error>(Error(std::string(message))); }

}  // namespace platform
