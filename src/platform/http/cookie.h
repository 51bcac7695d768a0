#pragma once
// Reading the Cookie request header and writing Set-Cookie response fields the way browsers
// and standard library servers expect them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::optional<std::chrono::system_clock::time_point> expires;
    int max_age = 0;  // > 0: Max-Age=n; < 0: Max-Age=0 (delete now); 0: no attribute
    bool http_only = false;
    bool secure = false;
    SameSite same_site = SameSite::Default;

    // The Set-Cookie value: name=value; Path=..; Expires=..; Max-Age=..; HttpOnly; Secure;
    // SameSite=... Bytes a cookie value or path cannot hold are dropped; a value with a space or
    // comma is sent quoted. Empty when the name is no token.
    std::string String() const;
};

// Adds a Set-Cookie field; a cookie whose name is no token is not sent.
void SetCookie(Headers& h, const Cookie& c);

// The value of the first cookie called name over all Cookie lines of the request, with one
// pair of surrounding double quotes removed. Pairs whose name is no token or whose value holds
// a byte a cookie value cannot hold are skipped.
std::optional<std::string> ReadCookie(const Headers& h, std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT" (always English names, always UTC).
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace platform::http
