/*
 * Sends requests to the file server over a small in-memory tree and checks what reaches the
 * writer: status, headers and body. Most tests go through the local ServeFile helper, which fixes
 * the tree, so a case needs just a path, a method and headers. They follow the order of decisions
 * a request meets: redirect or not found, preconditions, then whole file, one range or several.
 * The expected bodies are short enough to work out range arithmetic by hand, as digits.txt holds
 * each digit at its own offset.
 */
#include "platform/http/file_server.h"

#include <gtest/gtest.h>

#include <map>

#include "../../support/fake_writer.h"
#include "platform/http/mime_types.h"

namespace {

using platform::http::FileInfo;
using platform::http::Request;
using testsupport::FakeWriter;

// A tree over a map, with directories implied by the paths.
class MapFS : public platform::http::FileSystem {
public:
    explicit MapFS(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
    // Looks for the root first, then for an exact file, then for a directory, which exists only as
    // a prefix of some file's key. The true flag in the result marks a directory.
    std::optional<FileInfo> Stat(std::string_view name) const override {
        if (name == ".") return FileInfo{true, {}};
        if (auto it = files_.find(name); it != files_.end()) return FileInfo{false, it->second};
        // The slash stops a name from matching a longer sibling: "sub" must not be found through a
        // key such as "subway.txt".
        const std::string dir = std::string(name) + "/";
        // Keys sharing a prefix sort together, starting at the first key not less than that
        // prefix. One check is therefore enough: "bare/" lands on "bare/file.js", while a missing
        // name lands on an unrelated key or the end.
        auto it = files_.lower_bound(dir);
        if (it != files_.end() && it->first.starts_with(dir)) return FileInfo{true, {}};
        return std::nullopt;
    }

private:
    // The transparent comparator lets find take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> files_;
};

// Both lengths are given because the second piece begins with zero bytes and would otherwise come
// out empty.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);

// Built on the first call and then shared by the tests, which is fine as it is const. "LOGO.PNG"
// and "noext" hold the same bytes, so one tests the extension and the other the content. "bare"
// has no index page on purpose.
const MapFS& Tree() {
    static const MapFS fs({
        {"index.html", "<!doctype html><p>root</p>"},
        {"style.css", "body{color:red}"},
        {"digits.txt", "0123456789"},
        {"letters.txt", "abcdefghijklmnopqrstuvwxyz"},
        {"LOGO.PNG", kPNG},
        {"noext", kPNG},
        {"readme", "plain words"},
        {"empty.txt", ""},
        {"sub/index.html", "<p>sub</p>"},
        {"bare/file.js", "x"},
    });
    return fs;
}

// The path is stored exactly as given, so dot segments and trailing slashes reach the server
// unchanged. Headers are added rather than set, so a repeated name keeps its values.
Request MakeRequest(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    r.body = std::make_shared<platform::http::EmptyBody>();
    return r;
}

void ServeFile(FakeWriter& w, Request& r) {
    // The lambda is generic because the support helper decides which writer and request types it
    // passes on.
    testsupport::Serve([](auto& w, auto& r) { return platform::http::ServeFile(w, r, Tree()); }, w, r);
}

TEST(ServeFile, ContentTypeByExtensionElseSniffed) {
    struct Case {
        const char* path;
        const char* type;
        // Unlike its neighbours this is a std::string, since the PNG bytes include zeros that
        // would cut a C string short.
        std::string body;
    } cases[] = {
        {"/style.css", "text/css; charset=utf-8", "body{color:red}"},
        {"/LOGO.PNG", "image/png", kPNG},            // extension matched without regard to case
        {"/noext", "image/png", kPNG},               // no extension: sniffed
        {"/readme", "text/plain; charset=utf-8", "plain words"},
        {"/", "text/html; charset=utf-8", "<!doctype html><p>root</p>"},  // the root's index page
        {"/sub/", "text/html; charset=utf-8", "<p>sub</p>"},
    };
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest("GET", tc.path);
        ServeFile(w, r);
        EXPECT_EQ(w.wire_status, 200) << tc.path;
        EXPECT_EQ(w.header.Get("Content-Type"), tc.type) << tc.path;
        EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(tc.body.size())) << tc.path;
        EXPECT_EQ(w.header.Get("Accept-Ranges"), "bytes") << tc.path;
        EXPECT_FALSE(w.header.Has("Last-Modified")) << tc.path;
        EXPECT_EQ(w.body, tc.body) << tc.path;
    }
}

TEST(ServeFile, HeadSendsHeadersOnly) {
    FakeWriter w;
    Request r = MakeRequest("HEAD", "/digits.txt");
    ServeFile(w, r);
    EXPECT_EQ(w.wire_status, 200);
    // The length is that of the body a GET would have sent, although none is written here.
    EXPECT_EQ(w.header.Get("Content-Length"), "10");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "");
}

TEST(ServeFile, RedirectsToCanonicalURLs) {
    struct Case {
        const char* path;
        const char* query;
        // Locations are relative to the request path. From "/sub" the text "sub/" resolves to
        // "/sub/", and from "/style.css/" the text "../style.css" resolves to "/style.css". A
        // query string is carried over, as the second row shows.
        const char* location;
    } cases[] = {
        {"/index.html", "", "./"},
        {"/sub/index.html", "a=1", "./?a=1"},
        {"/sub", "", "sub/"},          // a directory ends in a slash
        {"/style.css/", "", "../style.css"},  // a file does not
    };
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest("GET", tc.path, {}, tc.query);
        ServeFile(w, r);
        EXPECT_EQ(w.wire_status, 301) << tc.path;
        EXPECT_EQ(w.header.Get("Location"), tc.location) << tc.path;
        EXPECT_EQ(w.body, "") << tc.path;
    }
}

TEST(ServeFile, MissingNamesAreNotFound) {
    // "/bare/" is a real directory, but without an index page it gives 404 and no listing. The two
    // dotted paths try to climb above the root; "index.htm" lacks the final letter of a real file,
    // so it is missing wherever the dots lead.
    for (const char* path : {"/missing", "/bare/", "/../../etc/passwd", "/sub/../../index.htm"}) {
        FakeWriter w;
        Request r = MakeRequest("GET", path);
        ServeFile(w, r);
        EXPECT_EQ(w.wire_status, 404) << path;
        EXPECT_EQ(w.body, "404 page not found\n") << path;
    }
}

TEST(ServeContent, SingleRanges) {
    struct Case {
        const char* range;
        const char* contentRange;
        const char* body;
    } cases[] = {
        {"bytes=0-4", "bytes 0-4/10", "01234"},
        {"bytes=-3", "bytes 7-9/10", "789"},
        {"bytes=7-", "bytes 7-9/10", "789"},
        {"bytes=2-1000", "bytes 2-9/10", "23456789"},
        {"bytes=-1000", "bytes 0-9/10", "0123456789"},
        {"bytes= 3 - 3 ", "bytes 3-3/10", "3"},
        {"bytes=20-30,4-4", "bytes 4-4/10", "4"},  // a range past the end is dropped
    };
    // Both ends of a range are inclusive. For 10 bytes, "-3" starts at 10 - 3 = 7 and gives 7-9,
    // an end past the file is pulled back to 9, and a suffix longer than the file starts at 0. In
    // the last row one range survives, so the answer is a plain 206 and not multipart.
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest("GET", "/digits.txt", {{"Range", tc.range}});
        ServeFile(w, r);
        EXPECT_EQ(w.wire_status, 206) << tc.range;
        EXPECT_EQ(w.header.Get("Content-Range"), tc.contentRange) << tc.range;
        EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(std::string_view(tc.body).size())) << tc.range;
        EXPECT_EQ(w.body, tc.body) << tc.range;
    }
}

TEST(ServeContent, UnsatisfiableAndInvalidRanges) {
    struct Case {
        const char* range;
        const char* contentRange;  // empty: none
        const char* body;
    } cases[] = {
        {"bytes=10-20", "bytes */10", "invalid range: failed to overlap\n"},
        {"bytes=-0", "bytes */10", "invalid range: failed to overlap\n"},
        {"bytes=x-y", "", "invalid range\n"},
        {"bytes=5-2", "", "invalid range\n"},
        {"bytes=5", "", "invalid range\n"},
        {"bytes=--5", "", "invalid range\n"},
        {"items=0-1", "", "invalid range\n"},
    };
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest("GET", "/digits.txt", {{"Range", tc.range}});
        ServeFile(w, r);
        EXPECT_EQ(w.wire_status, 416) << tc.range;
        EXPECT_EQ(w.header.Get("Content-Range"), tc.contentRange) << tc.range;
        EXPECT_EQ(w.body, tc.body) << tc.range;
    }
}

TEST(ServeContent, RangesThatCannotHelpServeTheWholeFile) {
    std::string seventeen = "bytes=0-0";  // distinct single letters
    // Builds 0-0,1-1 and so on up to 16-16. These 17 single bytes fit in the 26 letters and do not
    // overlap, so the number of parts is the sole reason to fall back to the whole file.
    for (int i = 1; i < 17; ++i) seventeen += "," + std::to_string(i) + "-" + std::to_string(i);
    std::string thousandOverlapping = "bytes=0-0";
    for (int i = 1; i < 1000; ++i) thousandOverlapping += ",0-0";
    // Each row has its own reason to be served whole. "0-,0-" asks for 10 + 10 = 20 bytes of a
    // 10-byte file; "0-3,2-5" asks for just 8 but shares offsets 2 and 3; "-5" means 5-9 and so
    // covers 5-6.
    struct Case {
        const char* path;
        std::string range;
    } cases[] = {
        {"/digits.txt", "bytes=0-,0-"},  // more bytes than the file holds
        {"/empty.txt", "bytes=0-5"},     // nothing to cut from an empty file
        {"/digits.txt", "bytes=0-3,2-5"},  // overlapping, though within the size
        {"/digits.txt", "bytes=5-6,-5"},   // a suffix overlapping a range
        {"/letters.txt", seventeen},       // more parts than a client needs
        {"/digits.txt", thousandOverlapping},
    };
    for (const auto& tc : cases) {
        FakeWriter w;
        Request r = MakeRequest("GET", tc.path, {{"Range", tc.range}});
        ServeFile(w, r);
        EXPECT_EQ(w.wire_status, 200) << tc.range;
        EXPECT_FALSE(w.header.Has("Content-Range")) << tc.range;
        // For the other two files the status and the missing Content-Range are the check.
        if (std::string_view(tc.path) == "/digits.txt") {
            EXPECT_EQ(w.body, "0123456789") << tc.range;
        }
    }
    // Sixteen distinct ranges are still answered in parts.
    std::string sixteen = "bytes=0-0";
    // Ends at 15-15, one part fewer than above, which places the limit exactly between 16 and 17.
    for (int i = 1; i < 16; ++i) sixteen += "," + std::to_string(i) + "-" + std::to_string(i);
    FakeWriter w;
    Request r = MakeRequest("GET", "/letters.txt", {{"Range", sixteen}});
    ServeFile(w, r);
    EXPECT_EQ(w.wire_status, 206);
}

TEST(ServeContent, MultipleRangesAsMultipart) {
    FakeWriter w;
    Request r = MakeRequest("GET", "/digits.txt", {{"Range", "bytes=0-1,-2"}});
    ServeFile(w, r);
    ASSERT_EQ(w.wire_status, 206);
    const std::string ct = w.header.Get("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(ct.starts_with(prefix)) << ct;
    // The boundary is taken from the header, so the test depends on its length but not on its
    // value.
    const std::string b = ct.substr(prefix.size());
    EXPECT_EQ(b.size(), 60u);
    // The first delimiter has no line break before it, the later ones do, and the closing one ends
    // in two dashes. Content-Length must count this framing as well as the four file bytes, and
    // the ranges appear in the parts instead of the response header.
    const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                             "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89" +
                             "\r\n--" + b + "--\r\n";
    EXPECT_EQ(w.body, want);
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(want.size()));
    EXPECT_FALSE(w.header.Has("Content-Range"));
}

// If-None-Match compares weakly, so W/"v1" matches "v1"; a match gives 304 on GET but 412 on POST.
// If-Match fails with 412 when there is no ETag, unless it is "*". If-Range decides whether Range
// counts: a stale tag, or a date with no Last-Modified to compare, yields the full file with 200.
TEST(ServeContent, ConditionalRequests) {
    struct Case {
        const char* name;
        const char* method;
        const char* etag;  // set by the caller before serving; empty: none
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* body;
    } cases[] = {
        {"If-None-Match * on GET", "GET", "", {{"If-None-Match", "*"}}, 304, ""},
        {"If-None-Match * on POST", "POST", "", {{"If-None-Match", "*"}}, 412, ""},
        {"If-Match without an ETag", "GET", "", {{"If-Match", "\"v1\""}}, 412, ""},
        {"If-Match *", "GET", "", {{"If-Match", "*"}}, 200, "0123456789"},
        {"If-Match strong hit", "GET", "\"v1\"", {{"If-Match", "\"v0\", \"v1\""}}, 200, "0123456789"},
        {"If-None-Match weak hit", "GET", "\"v1\"", {{"If-None-Match", "W/\"v1\""}}, 304, ""},
        {"If-None-Match miss", "GET", "\"v1\"", {{"If-None-Match", "\"v2\""}}, 200, "0123456789"},
        {"If-None-Match malformed", "GET", "\"v1\"", {{"If-None-Match", ","}}, 200, "0123456789"},
        {"If-Range matching", "GET", "\"v1\"", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206, "0"},
        {"If-Range stale", "GET", "\"v1\"", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, 200, "0123456789"},
        {"If-Range date", "GET", "", {{"Range", "bytes=0-0"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 200,
         "0123456789"},
    };
    for (const auto& tc : cases) {
        FakeWriter w;
        // The tag must be on the writer before serving, because the preconditions are compared
        // with the response's own header.
        if (*tc.etag) w.header.Set("Etag", tc.etag);
        Request r = MakeRequest(tc.method, "/digits.txt", tc.headers);
        ServeFile(w, r);
        EXPECT_EQ(w.wire_status, tc.status) << tc.name;
        EXPECT_EQ(w.body, tc.body) << tc.name;
        if (tc.status == 304) {
            EXPECT_FALSE(w.header.Has("Content-Type")) << tc.name;
        }
    }
}

TEST(ServeContent, KeepsCallersContentType) {
    FakeWriter w;
    w.header.Set("Content-Type", "application/x-custom");
    Request r = MakeRequest("GET", "/");
    // Calls ServeContent directly with a name ending in .css, which would normally give text/css,
    // to show that a type already on the writer wins.
    testsupport::Serve([](auto& w, auto& r) { return platform::http::ServeContent(w, r, "a.css", "x"); }, w, r);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/x-custom");
    EXPECT_EQ(w.body, "x");
}

TEST(TypeByExtension, KnownAndUnknown) {
    using platform::http::TypeByExtension;
    EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(TypeByExtension(".WOFF2"), "font/woff2");
    EXPECT_EQ(TypeByExtension(".webmanifest"), "application/manifest+json");
    EXPECT_EQ(TypeByExtension(".ico"), "image/vnd.microsoft.icon");
    // An empty result means no known type, so a caller can tell when to fall back to the content.
    EXPECT_EQ(TypeByExtension(".unknown"), "");
    EXPECT_EQ(TypeByExtension(""), "");
}

}  // namespace
