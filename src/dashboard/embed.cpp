/*
 * Holds a read-only tree of files in memory and answers lookups by slash-separated path. A tree is
 * filled once, from a map or from embedded bytes, and sub-trees share the same storage, differing
 * only in their prefix. The other lookups go through Stat, which infers directories from the file
 * paths, as none are stored.
 */
#include "dashboard/embed.h"

#include <stdexcept>

namespace brivel::dashboard {

struct FileTree::Storage {
    std::map<std::string, std::string, std::less<>> owned;       // bytes of a tree built at run time
    std::map<std::string, std::string_view, std::less<>> files;  // every file, by full path
};

// Refuses empty, "." and ".." elements, and with them leading, trailing and doubled slashes. A
// valid name therefore cannot climb out of a sub-tree's prefix.
bool ValidPath(std::string_view name) {
    if (name == ".") return true;
    for (;;) {
        const size_t slash = name.find('/');
        const std::string_view elem = name.substr(0, slash);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        name.remove_prefix(slash + 1);
    }
}

FileTree::FileTree(std::shared_ptr<const Storage> storage, std::string prefix)
    : storage_(std::move(storage)), prefix_(std::move(prefix)) {}

FileTree FileTree::FromMap(std::map<std::string, std::string> files) {
    auto storage = std::make_shared<Storage>();
    for (auto& [path, bytes] : files) {
        if (path == "." || !ValidPath(path)) throw std::invalid_argument("file tree: invalid path \"" + path + "\"");
        auto [it, _] = storage->owned.emplace(path, std::move(bytes));
        // The view points into the string held by owned; map nodes do not move, so it stays valid
        // as more files are added.
        storage->files.emplace(it->first, it->second);
    }
    return FileTree(std::move(storage), "");
}

FileTree FileTree::FromEmbedded(std::span<const EmbeddedFile> files) {
    auto storage = std::make_shared<Storage>();
    for (const EmbeddedFile& f : files) {
        // Only a view is stored, so the embedded bytes must outlive the tree.
        storage->files.emplace(std::string(f.path), std::string_view(f.begin, static_cast<size_t>(f.end - f.begin)));
    }
    return FileTree(std::move(storage), "");
}

FileTree FileTree::Sub(std::string_view dir) const {
    if (!ValidPath(dir)) throw std::invalid_argument("file tree: invalid directory \"" + std::string(dir) + "\"");
    if (dir == ".") return *this;
    // The directory need not exist. The prefix ends in a slash, so "ui/dist/" plus "index.html"
    // gives the full path.
    return FileTree(storage_, prefix_ + std::string(dir) + "/");
}

std::optional<platform::http::FileInfo> FileTree::Stat(std::string_view name) const {
    if (!ValidPath(name)) return std::nullopt;
    // The root of a sub-tree is its directory; the root of the whole tree always exists.
    std::string full = name == "." ? prefix_ : prefix_ + std::string(name);
    if (full.empty()) return platform::http::FileInfo{true, {}};
    if (full.back() == '/') full.pop_back();
    if (auto it = storage_->files.find(full); it != storage_->files.end()) return platform::http::FileInfo{false, it->second};
    full += '/';
    // In sorted order, the first path not below "ui/dist/" lies under it if any does. The added
    // slash keeps "ui/distant" from counting as a child of "ui/dist".
    auto below = storage_->files.lower_bound(full);
    if (below != storage_->files.end() && below->first.starts_with(full)) return platform::http::FileInfo{true, {}};
    return std::nullopt;
}

std::optional<std::string_view> FileTree::Read(std::string_view name) const {
    auto info = Stat(name);
    if (!info || info->is_dir) return std::nullopt;
    return info->content;
}

bool FileTree::IsDir(std::string_view name) const {
    auto info = Stat(name);
    return info && info->is_dir;
}

const FileTree& FS() {
    static const FileTree tree = FileTree::FromEmbedded(EmbeddedFiles());
    return tree;
}

bool embeddedFileExists(const FileTree& tree, std::string_view name) {
    if (name.empty() || name == ".") return false;
    auto info = tree.Stat(name);
    return info && !info->is_dir;
}

}  // namespace brivel::dashboard
