#include "platform/http/mux.h"

#include <stdexcept>

#include "platform/http/redirect.h"
#include "platform/http/target.h"
#include "platform/path.h"

namespace platform::http {
namespace {

std::string WithQuery(std::string_view cleanPath, std::string_view rawQuery) {
    std::string u = EscapePath(cleanPath);
    if (!rawQuery.empty()) {
        u += '?';
        u += rawQuery;
    }
    return u;
}

// A rooted path without empty, "." or ".." elements (a final "/" aside) is already what
// CleanRequestPath makes of it; most requests carry one, and need no copy.
bool IsCleanRequestPath(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    size_t start = 1;
    while (start < p.size()) {
        const size_t slash = p.find('/', start);
        const std::string_view element = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (element.empty() || element == "." || element == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

std::string CleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
    std::string clean = path::Clean(rooted);
    if (rooted.back() == '/' && clean != "/") clean += '/';
    return clean;
}

void ServeMux::Handle(std::string pattern, Handler h) {
    if (pattern.empty() || pattern.front() != '/') throw std::logic_error("http: invalid pattern \"" + pattern + "\"");
    if (!h) throw std::logic_error("http: nil handler for \"" + pattern + "\"");
    auto& table = pattern.back() == '/' ? subtrees_ : exact_;
    if (!table.emplace(pattern, std::move(h)).second) {
        throw std::logic_error("http: multiple registrations for " + pattern);
    }
}

const Handler* ServeMux::Match(std::string_view path) const {
    if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
    const Handler* best = nullptr;
    size_t bestLen = 0;
    for (const auto& [pattern, h] : subtrees_) {
        if (pattern.size() >= bestLen && path.starts_with(pattern)) {
            best = &h;
            bestLen = pattern.size();
        }
    }
    return best;
}

asio::awaitable<void> ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
    if (r.request_uri == "*") {
        if (r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1)) w.Header().Set("Connection", "close");
        w.WriteHeader(400);
        co_return;
    }
    // CONNECT targets are authorities, not paths: they are matched as they are.
    std::string cleaned;
    std::string_view path = r.path;
    if (r.method != "CONNECT" && !IsCleanRequestPath(r.path)) {
        cleaned = CleanRequestPath(r.path);
        path = cleaned;
    }

    // "/tree" with only "/tree/" registered: send the client to the subtree.
    if (!path.empty() && path.back() != '/' && exact_.find(path) == exact_.end()) {
        if (const std::string tree = std::string(path) + '/'; subtrees_.contains(tree)) {
            co_await Redirect(w, r, WithQuery(tree, r.raw_query), 301);
            co_return;
        }
    }
    if (path != r.path) {
        co_await Redirect(w, r, WithQuery(path, r.raw_query), 301);
        co_return;
    }
    if (const Handler* h = Match(path)) {
        co_await (*h)(w, r);
        co_return;
    }
    co_await Error(w, "404 page not found", 404);
}

Handler MuxHandler(std::shared_ptr<const ServeMux> mux) {
    // The handler lives as long as the server that calls it, and with it the mux.
    return [mux = std::move(mux)](ResponseWriter& w, Request& r) { return mux->ServeHTTP(w, r); };
}

}  // namespace platform::http
