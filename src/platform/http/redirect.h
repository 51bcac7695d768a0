#pragma once
// Redirect answers written the way browsers and standard library servers expect them.
#include <string_view>

#include "platform/http/http.h"

namespace platform::http {

// Answers with a redirect to url. A relative url is first made absolute against the request
// path and cleaned (a trailing slash kept); bytes outside ASCII in Location are %-escaped.
// Unless the handler already set a Content-Type, GET and HEAD get "text/html; charset=utf-8" and
// GET also a short body linking the target: <a href="url">Moved Permanently</a>.\n\n
asio::awaitable<void> Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace platform::http
