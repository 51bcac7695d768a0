/*
 * Fills the span from OpenSSL's generator, aborting on failure.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace platform {

void SecureRandomBytes(std::span<unsigned char> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int length, so a longer span is filled in pieces of at most INT_MAX
        // bytes.
        const size_t n = out.size() < static_cast<size_t>(INT_MAX) ? out.size() : static_cast<size_t>(INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
            std::fputs("fatal: secure random source failed\n", stderr);
            std::abort();
        }
        out = out.subspan(n);
    }
}

}  // namespace platform
