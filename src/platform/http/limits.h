#pragma once
// Size limits that hold alike for HTTP/1.1 and HTTP/2 requests and for answers read by the
// outbound client. Whatever a peer sends, these bound what one message can make us hold.
#include <cstddef>

namespace platform::http {

// The configured limit of a header block (request line and fields) by default.
inline constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;

// Allowance above the configured limit for the request line and the framing bytes, so that
// a block of exactly the configured size is accepted.
inline constexpr size_t kHeaderBlockSlack = 4096;

// One field's name or value. Longer ones are refused as "header fields too large" (431);
// HPACK decoders refuse literals of this size too.
inline constexpr size_t kMaxFieldBytes = 65535;

// A chunk-size line with its extensions.
inline constexpr size_t kMaxChunkLineBytes = 4096;

// A header field counts its name, its value and this much on top toward the block limit
// (the accounting of HTTP/2 header lists; HTTP/1 trailers use it too).
inline constexpr size_t kFieldOverhead = 32;

}  // namespace platform::http
