#pragma once
// Bytes from the system's cryptographically secure random source.
#include <span>

namespace platform {

// Fills out with secure random bytes. When the source fails the process ends with a message on
// standard error: nothing drawn from a weaker source could stand in for keys, salts or
// identifiers that clients must not predict.
void SecureRandomBytes(std::span<unsigned char> out);

}  // namespace platform
