#pragma once
// A handler chain written the way requests travel through it: outermost layer first.
#include <initializer_list>

#include "platform/http/http.h"

namespace platform::http {

// Wraps innermost in the layers, so that the first layer listed sees a request first.
inline Handler Chain(std::initializer_list<Middleware> outermostFirst, Handler innermost) {
    Handler h = std::move(innermost);
    for (auto it = std::rbegin(outermostFirst); it != std::rend(outermostFirst); ++it) h = (*it)(std::move(h));
    return h;
}

}  // namespace platform::http
