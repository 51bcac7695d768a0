#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

#include "platform/netaddr.h"
#include "platform/text.h"
#include "server/server.h"

namespace brivel::server {

std::string newRequestID() {
    // Random bytes are drawn in blocks: a call into the generator costs about as much for 4 KiB
    // as for 512 bytes, so one call serves 256 identifiers.
    thread_local unsigned char pool[4096];
    thread_local size_t used = sizeof pool;
    if (used + 16 > sizeof pool) {
        if (RAND_bytes(pool, sizeof pool) != 1) {
            // Without a working secure random source nothing the service hands out can be
            // trusted; stop instead of issuing predictable identifiers.
            std::fputs("fatal: secure random source failed\n", stderr);
            std::abort();
        }
        used = 0;
    }
    const unsigned char* bytes = pool + used;
    used += 16;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        id[2 * i] = kHex[bytes[i] >> 4];
        id[2 * i + 1] = kHex[bytes[i] & 15];
    }
    return id;
}

std::string RequestIDFromContext(const platform::http::Context* ctx) {
    if (ctx == nullptr || !ctx->request_id) return {};
    return *ctx->request_id;
}

bool IsLoopbackRemote(std::string_view remoteAddr) {
    std::string host;
    if (auto hp = platform::net::SplitHostPort(remoteAddr)) host = hp->first;
    else host = std::string(remoteAddr);
    std::string_view h = platform::text::TrimSpace(host);
    if (h.empty() || platform::text::AsciiEqualFold(h, "localhost")) return true;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto addr = platform::net::ParseAddr(h);
    if (!addr) return false;
    return addr->Unmap().IsLoopback();
}

}  // namespace brivel::server
