#pragma once
// Serving files from a read-only tree the way a standard library file server does: content
// type from the name's extension (else sniffed from the first 512 bytes), byte ranges (one
// range as 206 with Content-Range, several as multipart/byteranges), If-Match/If-None-Match
// against an ETag the caller set, HEAD without a body, and a redirect of ".../index.html" to
// ".../". The tree has no modification times, so no Last-Modified is sent and date
// preconditions never apply. Directories serve their index.html; they are never listed.
#include <optional>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http {

struct FileInfo {
    bool is_dir = false;
    std::string_view content;  // files only; valid as long as the tree
};

// A read-only tree of files. Names are slash-separated and relative ("assets/app.js"), "." is
// the root; a name with empty, "." or ".." elements or a leading slash is not in any tree.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Null when the name is not in the tree.
    virtual std::optional<FileInfo> Stat(std::string_view name) const = 0;
};

// Serves the file the request path names (the path is cleaned, so it cannot leave the tree).
// A missing file gets 404 "404 page not found"; a directory requested without a trailing slash
// and a file requested with one are redirected (301, relative Location) to the right form.
asio::awaitable<void> ServeFile(ResponseWriter& w, const Request& r, const FileSystem& root);

// Answers with content as the file called name (the name picks the content type).
asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                   std::string_view content);

}  // namespace platform::http
