#pragma once
// Splits a request-target into the decoded path, the raw (escaped) path and the raw query.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

struct Target {
    std::string path;
    std::string raw_path;   // set only when the target's path is not the default escaping of path
    std::string raw_query;
    std::string host;       // absolute-form targets only
};

// Accepts origin-form ("/a%20b?x=1"), absolute-form ("http://h/p") and "*". Fails on a
// malformed percent escape in the path.
Result<Target> ParseTarget(std::string_view target);

// ParseTarget for a request of `method`: a CONNECT names the host it wants a tunnel to in
// authority form ("host:443"), which is read as the authority of an absolute URL, leaving the
// path empty.
Result<Target> ParseRequestTarget(std::string_view method, std::string_view target);

// The default escaping of a decoded path (what a URL path looks like when nothing was
// escaped beyond the required minimum).
std::string EscapePath(std::string_view path);

}  // namespace platform::http
