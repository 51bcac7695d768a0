#include "platform/http/mime_types.h"

#include <algorithm>
#include <string>

namespace platform::http {
namespace {

struct Entry {
    std::string_view ext;
    std::string_view type;
};

// The types a standard library server knows built in, plus the web types a console build
// produces (fonts, icon, manifest, text) as the system's media-types list names them.
constexpr Entry kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string_view Find(std::string_view ext) {
    for (const Entry& e : kTypes) {
        if (e.ext == ext) return e.type;
    }
    return {};
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
    if (auto t = Find(ext); !t.empty()) return t;
    std::string lower(ext);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return Find(lower);
}

}  // namespace platform::http
