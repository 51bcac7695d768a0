// Content-Type sniffing over the first 512 bytes, in the signature order browsers and
// standard library servers use, so that a handler that forgets the header gets the same
// answer a browser would infer.
#include <array>
#include <cstring>

#include "platform/http/http.h"

namespace platform::http {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// One table row. A mask must be at least as long as its pattern, because MatchMasked indexes both
// with the same counter. HTML rows skip leading whitespace whatever skip_ws says.
struct Sig {
    enum Kind { kExact, kMasked, kHTML } kind;
    std::string_view pat;
    std::string_view mask;  // kMasked only
    bool skip_ws;           // kMasked only
    std::string_view ct;
};

using namespace std::string_view_literals;

// Tried from top to bottom, the first hit winning. Patterns with zero bytes need the sv suffix: as
// plain literals they would end at the first zero, and one starting with zero would become empty
// and, as an exact row, match all input. "AIFF" and "AVI " are separate literals because their
// leading A would otherwise be read as part of the preceding hex escape.
const Sig kSigs[] = {
    {Sig::kHTML, "<!DOCTYPE HTML", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<HTML", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<HEAD", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<SCRIPT", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<IFRAME", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<H1", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<DIV", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<FONT", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<TABLE", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<A", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<STYLE", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<TITLE", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<B", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<BODY", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<BR", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<P", {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<!--", {}, true, "text/html; charset=utf-8"},
    {Sig::kMasked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Sig::kExact, "%PDF-", {}, false, "application/pdf"},
    {Sig::kExact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Sig::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Sig::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Sig::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Sig::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "BM", {}, false, "image/bmp"},
    {Sig::kExact, "GIF87a", {}, false, "image/gif"},
    {Sig::kExact, "GIF89a", {}, false, "image/gif"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Sig::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Sig::kExact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Sig::kMasked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Sig::kMasked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Sig::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Sig::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    // (mp4 is handled separately)
    {Sig::kExact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    {Sig::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Sig::kExact, "OTTO", {}, false, "font/otf"},
    {Sig::kExact, "ttcf", {}, false, "font/collection"},
    {Sig::kExact, "wOFF", {}, false, "font/woff"},
    {Sig::kExact, "wOF2", {}, false, "font/woff2"},
    {Sig::kExact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Sig::kExact, "PK\x03\x04", {}, false, "application/zip"},
    {Sig::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
};

// Requires a space or '>' after the tag, hence the extra byte in the length test: "<html>"
// matches, "<html" at the end of the data does not. This also keeps the "<B" row from claiming
// "<BODY>".
bool MatchHTML(std::string_view data, size_t first_non_ws, std::string_view pat) {
    data = data.substr(first_non_ws);
    if (data.size() < pat.size() + 1) return false;
    for (size_t i = 0; i < pat.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        const unsigned char p = static_cast<unsigned char>(pat[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern
        // has a letter, so that '<', '!' and the 1 of "<H1" are compared exactly.
        if (p >= 'A' && p <= 'Z') b &= 0xDF;
        if (b != p) return false;
    }
    return IsTT(static_cast<unsigned char>(data[pat.size()]));
}

// Only the data is masked, so a pattern must hold zero wherever its mask does, as in the four size
// bytes after "RIFF". Masked-out bytes must still be present: a lone three-byte EF BB BF is too
// short for its four-byte row.
bool MatchMasked(std::string_view data, size_t first_non_ws, const Sig& s) {
    if (s.skip_ws) data = data.substr(first_non_ws);
    if (data.size() < s.pat.size()) return false;
    for (size_t i = 0; i < s.pat.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i]))
            return false;
    }
    return true;
}

bool MatchMP4(std::string_view data) {
    if (data.size() < 12) return false;
    // Big-endian box length; going through uint8_t keeps bytes above 0x7F from being
    // sign-extended.
    const uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                         (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
    // The whole box must lie within the sniffed bytes, so a length of 600 is refused. Together
    // with the multiple of four this keeps the four-byte steps below in range.
    if (data.size() < box || box % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Looks at the brands at offsets 8, 16, 20 and so on; a length of 24 gives exactly those
    // three. A length of 8 or less leaves nothing to look at and ends in false.
    for (size_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

// Works on at most 512 bytes. Empty input matches no signature and has no binary byte, so it comes
// out as plain text.
std::string DetectContentType(std::string_view data) {
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
    size_t first_non_ws = 0;
    while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
    for (const Sig& s : kSigs) {
        bool hit = false;
        switch (s.kind) {
            case Sig::kHTML: hit = MatchHTML(data, first_non_ws, s.pat); break;
            case Sig::kMasked: hit = MatchMasked(data, first_non_ws, s); break;
            case Sig::kExact: hit = data.substr(0, s.pat.size()) == s.pat; break;
        }
        if (hit) return std::string(s.ct);
        // The MP4 test has no row of its own and hangs on the "audio/wave" one, running after that
        // row misses and before "video/webm". Changing that row's type text would switch the test
        // off.
        if (s.ct == "audio/wave" && MatchMP4(data)) return "video/mp4";
    }
    for (size_t i = first_non_ws; i < data.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(data[i]);
        // Control bytes that mark binary data. Tab, line feed, form feed, carriage return and
        // escape (0x1B) are let through, as are bytes from 0x80 up, so UTF-8 text stays text.
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

}  // namespace platform::http
