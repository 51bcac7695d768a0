#include "platform/http/file_server.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "platform/http/mime_types.h"
#include "platform/path.h"
#include "platform/strconv.h"

namespace platform::http {
namespace {

// Large files go out in pieces so that a slow client holds back the writer instead of the
// whole file being copied into the output buffer at once.
constexpr size_t kWriteChunk = 256 * 1024;


// --- Entity tags -----------------------------------------------------------------------

struct ETagScan {
    std::string_view etag;  // empty when the text does not start with a valid entity tag
    std::string_view rest;
};

// One entity tag, `"text"` or `W/"text"`, from the start of s.
ETagScan ScanETag(std::string_view s) {
    s = text::TrimChars(s, " \t\n\r");
    const size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool WeakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

enum class Cond { kNone, kTrue, kFalse };

// Walks a comma-separated list of entity tags: "*" or a tag for which match() holds gives
// onHit; a malformed list ends the walk.
template <class Match>
Cond ScanTagList(std::string_view list, Cond onHit, Match match) {
    for (;;) {
        list = text::TrimChars(list, " \t\n\r");
        if (list.empty()) break;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return onHit;
        const ETagScan scan = ScanETag(list);
        if (scan.etag.empty()) break;
        if (match(scan.etag)) return onHit;
        list = scan.rest;
    }
    return onHit == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfMatch(const Request& r, std::string_view etag) {
    const std::string im = r.header.Get("If-Match");
    if (im.empty()) return Cond::kNone;
    return ScanTagList(im, Cond::kTrue, [&](std::string_view t) { return StrongMatch(t, etag); });
}

Cond CheckIfNoneMatch(const Request& r, std::string_view etag) {
    const std::string inm = r.header.Get("If-None-Match");
    if (inm.empty()) return Cond::kNone;
    return ScanTagList(inm, Cond::kFalse, [&](std::string_view t) { return WeakMatch(t, etag); });
}

// If-Range holds an entity tag or a date; without modification times a date never matches.
Cond CheckIfRange(const Request& r, std::string_view etag) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
    const std::string ir = r.header.Get("If-Range");
    if (ir.empty()) return Cond::kNone;
    const ETagScan scan = ScanETag(ir);
    if (scan.etag.empty()) return Cond::kFalse;
    return StrongMatch(scan.etag, etag) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
    Headers& h = w.Header();
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (!h.Get("Etag").empty()) h.Del("Last-Modified");
    w.WriteHeader(304);
}

struct Preconditions {
    bool done = false;        // the answer (304 or 412) has been written
    std::string rangeHeader;  // the Range header to honour, or empty
};

Preconditions CheckPreconditions(ResponseWriter& w, const Request& r) {
    const std::string etag = w.Header().Get("Etag");
    if (CheckIfMatch(r, etag) == Cond::kFalse) {
        w.WriteHeader(412);
        return {true, {}};
    }
    if (CheckIfNoneMatch(r, etag) == Cond::kFalse) {
        if (r.method == "GET" || r.method == "HEAD") {
            WriteNotModified(w);
        } else {
            w.WriteHeader(412);
        }
        return {true, {}};
    }
    std::string range = r.header.Get("Range");
    if (!range.empty() && CheckIfRange(r, etag) == Cond::kFalse) range.clear();
    return {false, std::move(range)};
}

// --- Byte ranges -----------------------------------------------------------------------

struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;

    std::string ContentRange(int64_t size) const {
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
    }
};

struct ParsedRanges {
    enum { kOk, kInvalid, kNoOverlap } status = kOk;
    std::vector<ByteRange> ranges;
};

// A Range header ("bytes=0-99,200-,-50") against content of the given size. Ranges that begin
// past the end are dropped; when nothing is left the request cannot be satisfied. A suffix of
// zero bytes selects nothing and counts as such a range (a 206 for it would promise a range
// that ends before it starts).
ParsedRanges ParseRange(std::string_view s, int64_t size) {
    ParsedRanges out;
    constexpr std::string_view kUnit = "bytes=";
    if (!s.starts_with(kUnit)) return {ParsedRanges::kInvalid, {}};
    s.remove_prefix(kUnit.size());
    bool noOverlap = false;
    while (true) {
        const size_t comma = s.find(',');
        const std::string_view spec = text::TrimChars(s.substr(0, comma), " \t\n\r");
        if (!spec.empty()) {
            const size_t dash = spec.find('-');
            if (dash == std::string_view::npos) return {ParsedRanges::kInvalid, {}};
            const std::string_view first = text::TrimChars(spec.substr(0, dash), " \t\n\r");
            const std::string_view last = text::TrimChars(spec.substr(dash + 1), " \t\n\r");
            ByteRange r;
            if (first.empty()) {
                // "-N": the last N bytes.
                if (last.empty() || last.front() == '-') return {ParsedRanges::kInvalid, {}};
                auto n = strconv::ParseInt(last);
                if (!n || *n < 0) return {ParsedRanges::kInvalid, {}};
                const int64_t suffix = std::min(*n, size);
                if (suffix == 0) {
                    noOverlap = true;
                } else {
                    r.start = size - suffix;
                    r.length = suffix;
                    out.ranges.push_back(r);
                }
            } else {
                auto start = strconv::ParseInt(first);
                if (!start || *start < 0) return {ParsedRanges::kInvalid, {}};
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    r.start = *start;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto end = strconv::ParseInt(last);
                        if (!end || r.start > *end) return {ParsedRanges::kInvalid, {}};
                        r.length = std::min(*end, size - 1) - r.start + 1;
                    }
                    out.ranges.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    if (noOverlap && out.ranges.empty()) out.status = ParsedRanges::kNoOverlap;
    return out;
}

// Past this many ranges the whole content is sent instead of the parts.
constexpr size_t kMaxRanges = 16;

// Ranges that are better answered with the whole content: more of them than any real client
// asks for, ranges that overlap, or more bytes than the content holds. Each part of a
// multipart answer carries its own header, so such requests would otherwise make an answer
// many times the size of the content (and of the request) out of a short header.
bool WholeContentIsBetter(const std::vector<ByteRange>& ranges, int64_t size) {
    if (ranges.size() > kMaxRanges) return true;
    int64_t sum = 0;
    for (const ByteRange& r : ranges) {
        sum += r.length;
        if (sum > size) return true;
    }
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return true;
    }
    return false;
}

std::string RandomBoundary() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string b;
    b.reserve(60);
    for (int i = 0; i < 30; ++i) {
        const unsigned byte = rd() & 0xFF;
        b += kHex[byte >> 4];
        b += kHex[byte & 15];
    }
    return b;
}

// The multipart/byteranges body, produced part by part.
struct Multipart {
    std::string boundary;
    std::string contentType;
    int64_t size;

    std::string PartHeader(size_t index, const ByteRange& r) const {
        std::string h = index == 0 ? "--" : "\r\n--";
        h += boundary;
        h += "\r\nContent-Range: " + r.ContentRange(size) + "\r\nContent-Type: " + contentType + "\r\n\r\n";
        return h;
    }
    std::string Closing() const { return "\r\n--" + boundary + "--\r\n"; }

    int64_t EncodedSize(const std::vector<ByteRange>& ranges) const {
        int64_t n = static_cast<int64_t>(Closing().size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            n += static_cast<int64_t>(PartHeader(i, ranges[i]).size()) + ranges[i].length;
        }
        return n;
    }
};

// Writes data in pieces; false once the client is gone.
asio::awaitable<bool> WriteAll(ResponseWriter& w, std::string_view data) {
    while (!data.empty()) {
        const std::string_view piece = data.substr(0, kWriteChunk);
        if (auto res = co_await w.Write(piece); res.ec) co_return false;
        data.remove_prefix(piece.size());
    }
    co_return true;
}

asio::awaitable<void> LocalRedirect(ResponseWriter& w, const Request& r, std::string newPath) {
    if (!r.raw_query.empty()) newPath += "?" + r.raw_query;
    w.Header().Set("Location", newPath);
    w.WriteHeader(301);
    co_return;
}

// "/a/b" -> "a/b", "/" -> ".".
std::string_view TreeName(std::string_view cleanRooted) {
    return cleanRooted == "/" ? std::string_view(".") : cleanRooted.substr(1);
}

}  // namespace

asio::awaitable<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                   std::string_view content) {
    const Preconditions pre = CheckPreconditions(w, r);
    if (pre.done) co_return;

    Headers& h = w.Header();
    std::string ctype;
    if (const auto* given = h.Values("Content-Type")) {
        // A Content-Type set by the caller is kept, even an empty one (which turns sniffing off).
        if (!given->empty()) ctype = given->front();
    } else {
        ctype = TypeByExtension(path::Ext(name));
        if (ctype.empty()) ctype = DetectContentType(content);
        h.Set("Content-Type", ctype);
    }

    const int64_t size = static_cast<int64_t>(content.size());
    ParsedRanges parsed = pre.rangeHeader.empty() ? ParsedRanges{} : ParseRange(pre.rangeHeader, size);
    if (parsed.status == ParsedRanges::kNoOverlap && size == 0) {
        // Clients that put a Range on every request get an empty file whole, not a 416.
        parsed = {};
    }
    if (parsed.status == ParsedRanges::kNoOverlap) {
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        co_await Error(w, "invalid range: failed to overlap", 416);
        co_return;
    }
    if (parsed.status == ParsedRanges::kInvalid) {
        co_await Error(w, "invalid range", 416);
        co_return;
    }
    std::vector<ByteRange>& ranges = parsed.ranges;
    if (WholeContentIsBetter(ranges, size)) ranges.clear();

    int code = 200;
    int64_t sendSize = size;
    std::optional<Multipart> multipart;
    if (ranges.size() == 1) {
        code = 206;
        sendSize = ranges[0].length;
        h.Set("Content-Range", ranges[0].ContentRange(size));
    } else if (ranges.size() > 1) {
        code = 206;
        multipart = Multipart{RandomBoundary(), ctype, size};
        sendSize = multipart->EncodedSize(ranges);
        h.Set("Content-Type", "multipart/byteranges; boundary=" + multipart->boundary);
    }
    h.Set("Accept-Ranges", "bytes");
    // A caller that encodes on the fly (Content-Encoding set) cannot know the length; a range
    // answer always can.
    if (!ranges.empty() || h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(sendSize));
    w.WriteHeader(code);
    if (r.method == "HEAD") co_return;

    if (!multipart) {
        const ByteRange whole = ranges.empty() ? ByteRange{0, size} : ranges[0];
        co_await WriteAll(w, content.substr(static_cast<size_t>(whole.start), static_cast<size_t>(whole.length)));
        co_return;
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& part = ranges[i];
        if (!co_await WriteAll(w, multipart->PartHeader(i, part))) co_return;
        if (!co_await WriteAll(w, content.substr(static_cast<size_t>(part.start), static_cast<size_t>(part.length)))) {
            co_return;
        }
    }
    co_await WriteAll(w, multipart->Closing());
}

asio::awaitable<void> ServeFile(ResponseWriter& w, const Request& r, const FileSystem& root) {
    const std::string upath = r.path.starts_with('/') ? r.path : "/" + r.path;
    // The index page is only ever served under its directory's own URL.
    if (upath.ends_with("/index.html")) {
        co_await LocalRedirect(w, r, "./");
        co_return;
    }
    const std::string name = path::Clean(upath);
    std::optional<FileInfo> info = root.Stat(TreeName(name));
    if (!info) {
        co_await Error(w, "404 page not found", 404);
        co_return;
    }
    // One URL per resource: directories end in "/", files do not.
    if (info->is_dir && !upath.ends_with('/')) {
        co_await LocalRedirect(w, r, std::string(path::Base(upath)) + "/");
        co_return;
    }
    if (!info->is_dir && upath.ends_with('/')) {
        std::string_view base = path::Base(upath);
        if (base == "/" || base == ".") base = {};
        co_await LocalRedirect(w, r, "../" + std::string(base));
        co_return;
    }
    std::string_view servedName = path::Base(name);
    if (info->is_dir) {
        const std::string index = (name == "/" ? std::string() : name) + "/index.html";
        info = root.Stat(TreeName(index));
        if (!info || info->is_dir) {
            co_await Error(w, "404 page not found", 404);
            co_return;
        }
        servedName = "index.html";
    }
    co_await ServeContent(w, r, servedName, info->content);
}

}  // namespace platform::http
