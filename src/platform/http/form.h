#pragma once
// Form values of a request, read the way standard library servers read them.
#include <cstddef>

#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/url.h"

namespace platform::http {

// The largest URL-encoded body ParseForm reads.
inline constexpr size_t kMaxFormBytes = 10 << 20;

// The request's form: for POST, PUT and PATCH with Content-Type
// application/x-www-form-urlencoded the body's fields, then the query string's fields. Other
// bodies are left unread. Errors: a malformed Content-Type, a body read failure, a body larger
// than kMaxFormBytes ("http: POST too large"), or a malformed body or query (the values that
// did parse are dropped along with it).
asio::awaitable<Result<url::Values>> ParseForm(Request& r);

}  // namespace platform::http
