/*
 * Works on paths purely as text, splitting at slashes. Clean builds a new string, while Base, Ext
 * and Split return views into the caller's text, which must outlive them.
 */
#include "platform/path.h"

#include <vector>

namespace platform::path {

std::string Clean(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t dotdots = 0;  // leading ".." elements a relative path keeps
    size_t start = 0;
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        const std::string_view part = p.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Only elements after the kept ".." ones may be popped: "a/../../b" pops "a", keeps
            // the second ".." and gives "../b", whereas a rooted path drops that "..".
            if (parts.size() > dotdots) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
                ++dotdots;
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string_view Base(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (const size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
    return p.empty() ? std::string_view("/") : p;
}

std::string_view Ext(std::string_view p) {
    // The scan ends at the last slash, so "a.b/c" has no extension; a name like ".js" is all
    // extension.
    for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
        if (p[i - 1] == '.') return p.substr(i - 1);
    }
    return {};
}

Parts Split(std::string_view p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return {{}, p};
    return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

}  // namespace platform::path
