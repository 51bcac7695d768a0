#pragma once
// A request router with the conventions of a standard library server's multiplexer:
//  - a pattern ending in "/" names a whole subtree, any other pattern one exact path;
//  - the longest matching pattern wins, an exact pattern before a subtree of the same text;
//  - a path that is not in clean form (repeated slashes, "." or ".." elements) is redirected
//    (301) to its cleaned form, query kept, before any handler runs;
//  - a request for "/tree" when only "/tree/" is registered is redirected (301) to "/tree/";
//  - an unmatched path gets 404 "404 page not found".
// Matching looks at the decoded request path only (no host patterns, no methods).
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http {

class ServeMux {
public:
    // Registers h for pattern; an empty pattern, one not starting with "/", a null handler or a
    // pattern registered twice is a programming error and throws std::logic_error.
    void Handle(std::string pattern, Handler h);

    // The handler for a path that is already clean, or null.
    const Handler* Match(std::string_view path) const;

    asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) const;

private:
    std::map<std::string, Handler, std::less<>> exact_;
    std::map<std::string, Handler, std::less<>> subtrees_;
};

// A handler that routes through mux and keeps it alive.
Handler MuxHandler(std::shared_ptr<const ServeMux> mux);

// The canonical form of a request path: a leading "/" added, then cleaned, with a trailing
// slash kept ("a//b/./c/" -> "/a/b/c/", "" -> "/").
std::string CleanRequestPath(std::string_view p);

}  // namespace platform::http
