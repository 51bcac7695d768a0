/*
 * Checks two things about the dashboard's embedded assets: that the compiled-in files equal the
 * source tree, and that FileTree lookups follow strict path rules. The first test walks the
 * directories on disk and compares names and bytes with the embedded set, so it needs the source
 * tree at run time. The later tests build a small in-memory tree for themselves, which keeps them
 * independent of the real assets and of each other.
 */
#include "dashboard/embed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

using brivel::dashboard::FileTree;
namespace fs = std::filesystem;

// src/dashboard in the source tree this test was built from.
fs::path SourceDir() {
    if (const char* root = std::getenv("BRIVEL_TEST_SOURCE_DIR")) return fs::path(root) / "src" / "dashboard";
    // Without the variable the root is found by climbing from this source file: four parent steps
    // strip embed_test.cpp, dashboard, unit and tests. A relative __FILE__ therefore resolves
    // against the working directory.
    return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "src" / "dashboard";
}

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, not as
// an error.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file the build should have compiled in: scripts/ and ui/dist/, hidden files left out.
std::set<std::string> FilesOnDisk() {
    std::set<std::string> out;
    for (const char* dir : {"scripts", "ui/dist"}) {
        for (const auto& e : fs::recursive_directory_iterator(SourceDir() / dir)) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), SourceDir()).generic_string();
            // The walk still enters hidden directories, so the test looks for a dot at the start
            // of any path component: "ui/dist/.cache/x" is dropped because of its "/.".
            if (rel.starts_with('.') || rel.find("/.") != std::string::npos) continue;
            out.insert(rel);
        }
    }
    return out;
}

TEST(EmbeddedTree, HoldsEveryAssetByteForByte) {
    std::set<std::string> embedded;
    for (const auto& f : brivel::dashboard::EmbeddedFiles()) embedded.insert(std::string(f.path));
    EXPECT_EQ(embedded, FilesOnDisk());
    for (const std::string& name : embedded) {
        auto bytes = brivel::dashboard::FS().Read(name);
        ASSERT_TRUE(bytes) << name;
        EXPECT_EQ(*bytes, ReadFile(SourceDir() / name)) << name;
    }
    // Comparing the two sets alone would still pass if a script vanished from both sides, so the
    // essential names are pinned here.
    EXPECT_TRUE(embedded.contains("scripts/agent.sh"));
    EXPECT_TRUE(embedded.contains("scripts/relay-setup.sh"));
    EXPECT_TRUE(embedded.contains("ui/dist/index.html"));
}

// Directories are never listed; they exist through the file names below them. The empty file
// separates "present with no bytes" from "absent".
FileTree SampleTree() {
    return FileTree::FromMap({
        {"scripts/agent.sh", "#!/bin/sh\n"},
        {"ui/dist/index.html", "<html>"},
        {"ui/dist/assets/app.js", "js"},
        {"ui/dist/empty", ""},
    });
}

TEST(FileTree, LooksUpFilesAndDirectories) {
    const FileTree tree = SampleTree();
    struct Case {
        const char* name;
        bool exists;
        bool dir;
        const char* bytes;  // files only
    } cases[] = {
        {".", true, true, nullptr},
        {"ui", true, true, nullptr},
        {"ui/dist/assets", true, true, nullptr},
        {"ui/dist/assets/app.js", true, false, "js"},
        {"ui/dist/empty", true, false, ""},
        {"ui/di", false, false, nullptr},  // a prefix of a name is not a directory
        {"ui/dist/assets/app.js/x", false, false, nullptr},
        {"", false, false, nullptr},
        {"/ui/dist/index.html", false, false, nullptr},
        {"ui//dist/index.html", false, false, nullptr},
        {"ui/dist/../dist/index.html", false, false, nullptr},
        {"./ui", false, false, nullptr},
        {"ui/", false, false, nullptr},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(tree.Exists(tc.name), tc.exists) << tc.name;
        EXPECT_EQ(tree.IsDir(tc.name), tc.dir) << tc.name;
        auto bytes = tree.Read(tc.name);
        EXPECT_EQ(bytes.has_value(), tc.bytes != nullptr) << tc.name;
        // A mismatch has already been reported above; this guard avoids dereferencing an empty
        // optional or comparing with a null pointer.
        if (bytes && tc.bytes) {
            EXPECT_EQ(*bytes, tc.bytes) << tc.name;
        }
    }
}

TEST(FileTree, SubTreeSeesOnlyItsDirectory) {
    const FileTree dist = SampleTree().Sub("ui/dist");
    EXPECT_EQ(dist.Read("index.html"), "<html>");
    EXPECT_EQ(dist.Read("assets/app.js"), "js");
    EXPECT_TRUE(dist.IsDir("."));
    EXPECT_TRUE(dist.IsDir("assets"));
    EXPECT_FALSE(dist.Exists("scripts/agent.sh"));
    EXPECT_FALSE(dist.Exists("../../scripts/agent.sh"));
    EXPECT_EQ(dist.Sub("assets").Read("app.js"), "js");
    // A well-formed name that matches nothing gives a tree without even a root, while a malformed
    // name throws.
    EXPECT_FALSE(SampleTree().Sub("nowhere").Exists("."));
    EXPECT_THROW(SampleTree().Sub("../x"), std::invalid_argument);
}

// "." is valid in a lookup but cannot name a file.
TEST(FileTree, FromMapRejectsNamesATreeCannotHold) {
    for (const char* bad : {"", ".", "/abs", "a//b", "a/../b", "a/"}) {
        EXPECT_THROW(FileTree::FromMap({{bad, "x"}}), std::invalid_argument) << bad;
    }
}

// Directories and malformed names both answer false here, without an exception.
TEST(EmbeddedFileExists, OnlyFilesCount) {
    const FileTree dist = SampleTree().Sub("ui/dist");
    struct Case {
        const char* name;
        bool want;
    } cases[] = {
        {"index.html", true},  {"assets/app.js", true}, {"empty", true},       {"", false},
        {".", false},          {"assets", false},       {"missing", false},    {"../index.html", false},
        {"/index.html", false}, {"assets//app.js", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(brivel::dashboard::embeddedFileExists(dist, tc.name), tc.want) << tc.name;
}

}  // namespace
