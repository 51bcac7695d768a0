#pragma once
// Lexical operations on slash-separated paths (URL paths, names in a file tree), with the
// results of Go's package path: no file system is consulted.
#include <string>
#include <string_view>

namespace platform::path {

// The shortest equivalent path: repeated slashes collapsed, "." elements removed, ".." elements
// resolved against the element before them ("/.." stays "/"), trailing slash dropped; an empty
// result is ".".
std::string Clean(std::string_view p);

// The last element, trailing slashes ignored: "/a/b/" -> "b", "/" -> "/", "" -> ".".
std::string_view Base(std::string_view p);

// The suffix from the last dot of the last element (".js"), or empty.
std::string_view Ext(std::string_view p);

// The path split after its last slash: {"/a/", "b"} for "/a/b", {"", "b"} for "b".
struct Parts {
    std::string_view dir;
    std::string_view file;
};
Parts Split(std::string_view p);

}  // namespace platform::path
