#include "platform/mime/multipart.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/mime/media_type.h"
#include "platform/text.h"

namespace platform::mime {
namespace {

// Read outcomes. Where the data ends matters (a part that ends with its boundary reports Eof, one
// cut off reports UnexpectedEof); other failures only need to stop the reading.
enum class Err { None, Eof, UnexpectedEof, BufferFull, NoProgress, Invalid, TooLarge };

std::string_view errText(Err e) {
    switch (e) {
        case Err::None: return "no error";
        case Err::Eof: return "EOF";
        case Err::UnexpectedEof: return "unexpected EOF";
        case Err::BufferFull: return "bufio: buffer full";
        case Err::NoProgress: return "multiple Read calls return no data or error";
        case Err::Invalid: return "malformed input";
        case Err::TooLarge: return "message too large";
    }
    return "";
}

struct ReadResult {
    size_t n = 0;
    Err err = Err::None;
};

class Source {
public:
    virtual ~Source() = default;
    virtual ReadResult Read(char* p, size_t n) = 0;
};

class StringSource final : public Source {
public:
    explicit StringSource(std::string_view data) : data_(data) {}
    ReadResult Read(char* p, size_t n) override {
        if (pos_ >= data_.size()) return {0, Err::Eof};
        const size_t k = std::min(n, data_.size() - pos_);
        std::memcpy(p, data_.data() + pos_, k);
        pos_ += k;
        return {k, Err::None};
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

// A buffered reader with a fixed 4096-byte window. Where lines and part data may be cut depends
// on this window (a boundary line longer than the window is an error, for instance), so it
// reproduces the exact fill and error-reporting rules of Go's bufio.Reader: a pending read
// error is reported once and then cleared. Returned views point into the window and are valid
// until the next call.
class BufReader {
public:
    static constexpr size_t kSize = 4096;

    explicit BufReader(Source& src) : src_(src) {}

    size_t Buffered() const { return w_ - r_; }

    std::pair<std::string_view, Err> Peek(size_t n) {
        lastByte_ = -1;
        while (w_ - r_ < n && w_ - r_ < kSize && err_ == Err::None) fill();
        if (n > kSize) return {window(r_, w_), Err::BufferFull};
        Err err = Err::None;
        if (const size_t avail = w_ - r_; avail < n) {
            n = avail;
            err = readErr();
            if (err == Err::None) err = Err::BufferFull;
        }
        return {window(r_, r_ + n), err};
    }

    ReadResult Read(char* p, size_t n) {
        if (n == 0) return {0, Buffered() > 0 ? Err::None : readErr()};
        if (r_ == w_) {
            if (err_ != Err::None) return {0, readErr()};
            if (n >= kSize) {  // large read into an empty window: straight from the source
                const ReadResult res = src_.Read(p, n);
                err_ = res.err;
                if (res.n > 0) lastByte_ = static_cast<unsigned char>(p[res.n - 1]);
                return {res.n, readErr()};
            }
            r_ = w_ = 0;
            const ReadResult res = src_.Read(buf_, kSize);
            err_ = res.err;
            if (res.n == 0) return {0, readErr()};
            w_ = res.n;
        }
        n = std::min(n, w_ - r_);
        std::memcpy(p, buf_ + r_, n);
        r_ += n;
        lastByte_ = static_cast<unsigned char>(buf_[r_ - 1]);
        return {n, Err::None};
    }

    std::pair<std::string_view, Err> ReadSlice(char delim) {
        size_t searched = 0;
        std::string_view line;
        Err err = Err::None;
        for (;;) {
            const void* hit = std::memchr(buf_ + r_ + searched, delim, w_ - r_ - searched);
            if (hit != nullptr) {
                const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - buf_) + 1;
                line = window(r_, end);
                r_ = end;
                break;
            }
            if (err_ != Err::None) {
                line = window(r_, w_);
                r_ = w_;
                err = readErr();
                break;
            }
            if (Buffered() >= kSize) {
                r_ = w_;
                line = window(0, kSize);
                err = Err::BufferFull;
                break;
            }
            searched = w_ - r_;
            fill();
        }
        if (!line.empty()) lastByte_ = static_cast<unsigned char>(line.back());
        return {line, err};
    }

    struct Line {
        std::string_view text;
        bool isPrefix = false;
        Err err = Err::None;
    };

    // One line without its "\n" or "\r\n"; isPrefix when the window filled before the line end.
    Line ReadLine() {
        auto [line, err] = ReadSlice('\n');
        if (err == Err::BufferFull) {
            // A "\r\n" may straddle the window: keep the '\r' for the next call to pair up.
            if (!line.empty() && line.back() == '\r') {
                --r_;
                line.remove_suffix(1);
            }
            return {line, true, Err::None};
        }
        if (line.empty()) return {line, false, err};
        if (line.back() == '\n') line.remove_suffix(line.size() > 1 && line[line.size() - 2] == '\r' ? 2 : 1);
        return {line, false, Err::None};
    }

    std::optional<char> ReadByte() {
        while (r_ == w_) {
            if (err_ != Err::None) {
                readErr();
                return std::nullopt;
            }
            fill();
        }
        const char c = buf_[r_++];
        lastByte_ = static_cast<unsigned char>(c);
        return c;
    }

    void UnreadByte() {
        if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) return;
        if (r_ > 0) {
            --r_;
        } else {
            w_ = 1;
        }
        buf_[r_] = static_cast<char>(lastByte_);
        lastByte_ = -1;
    }

private:
    std::string_view window(size_t from, size_t to) const { return {buf_ + from, to - from}; }

    void fill() {
        if (r_ > 0) {
            std::memmove(buf_, buf_ + r_, w_ - r_);
            w_ -= r_;
            r_ = 0;
        }
        for (int attempts = 100; attempts > 0; --attempts) {
            const ReadResult res = src_.Read(buf_ + w_, kSize - w_);
            w_ += res.n;
            if (res.err != Err::None) {
                err_ = res.err;
                return;
            }
            if (res.n > 0) return;
        }
        err_ = Err::NoProgress;
    }

    Err readErr() { return std::exchange(err_, Err::None); }

    Source& src_;
    char buf_[kSize];
    size_t r_ = 0;
    size_t w_ = 0;
    Err err_ = Err::None;
    int lastByte_ = -1;
};

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view skipLWSPChar(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    return s;
}

// ---- header block of a part -------------------------------------------------------------

constexpr int64_t kMaxHeaderBytes = 10 << 20;
constexpr int64_t kMaxHeaderLines = 10000;

bool validHeaderFieldByte(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view trimSpaceTab(std::string_view s) {
    s = skipLWSPChar(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "content-type" -> "Content-Type". Names holding a space are kept as written; any other
// byte outside the token set makes the name invalid.
std::optional<std::string> canonicalHeaderKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    bool keepAsWritten = false;
    for (const char c : key) {
        if (validHeaderFieldByte(static_cast<unsigned char>(c))) continue;
        if (c != ' ') return std::nullopt;
        keepAsWritten = true;
    }
    std::string out(key);
    if (keepAsWritten) return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

struct HeaderError {
    Err err;
    std::string message;
};

class HeaderReader {
public:
    explicit HeaderReader(BufReader& r) : r_(r) {}

    std::expected<PartHeader, HeaderError> Read() {
        PartHeader header;
        int64_t budget = kMaxHeaderBytes - 400;
        int64_t linesLeft = kMaxHeaderLines;
        constexpr int64_t kFieldOverhead = 200;
        if (auto [peek, err] = r_.Peek(1); err == Err::None && (peek[0] == ' ' || peek[0] == '\t')) {
            return std::unexpected(HeaderError{Err::Invalid, "malformed MIME header initial line"});
        }
        for (;;) {
            auto kv = readContinuedLine(budget);
            if (!kv) return std::unexpected(std::move(kv.error()));
            if (kv->empty()) return header;  // the blank line that ends the header block
            const size_t colon = kv->find(':');
            auto key = canonicalHeaderKey(std::string_view(*kv).substr(0, colon));
            const std::string_view value = std::string_view(*kv).substr(colon + 1);
            if (!key || !std::all_of(value.begin(), value.end(), [](char c) {
                    return validHeaderValueByte(static_cast<unsigned char>(c));
                })) {
                return std::unexpected(HeaderError{Err::Invalid, "malformed MIME header line: " + *kv});
            }
            if (--linesLeft < 0) return std::unexpected(HeaderError{Err::TooLarge, "message too large"});
            const std::string_view trimmed = skipLWSPChar(value);
            if (!header.Has(*key)) budget -= static_cast<int64_t>(key->size()) + kFieldOverhead;
            budget -= static_cast<int64_t>(trimmed.size());
            if (budget < 0) return std::unexpected(HeaderError{Err::TooLarge, "message too large"});
            header.Add(std::move(*key), std::string(trimmed));
        }
    }

private:
    std::expected<std::string, HeaderError> readLine(int64_t limit) {
        std::string line;
        for (;;) {
            const BufReader::Line l = r_.ReadLine();
            if (l.err != Err::None) return std::unexpected(HeaderError{l.err, std::string(errText(l.err))});
            if (static_cast<int64_t>(line.size() + l.text.size()) > limit) {
                return std::unexpected(HeaderError{Err::TooLarge, "message too large"});
            }
            line.append(l.text);
            if (!l.isPrefix) return line;
        }
    }

    // One field line with its continuation lines (those starting with a space or tab), joined
    // by single spaces. Empty for the blank line that ends the block.
    std::expected<std::string, HeaderError> readContinuedLine(int64_t limit) {
        auto first = readLine(limit);
        if (!first || first->empty()) return first;
        if (first->find(':') == std::string::npos) {
            return std::unexpected(HeaderError{Err::Invalid, "malformed MIME header: missing colon"});
        }
        std::string joined(trimSpaceTab(*first));
        limit -= static_cast<int64_t>(joined.size());
        while (skipSpace() > 0) {
            joined += ' ';
            if (static_cast<int64_t>(joined.size()) >= limit) {
                return std::unexpected(HeaderError{Err::TooLarge, "message too large"});
            }
            auto next = readLine(limit - static_cast<int64_t>(joined.size()));
            if (!next) break;
            joined += trimSpaceTab(*next);
        }
        return joined;
    }

    int skipSpace() {
        int n = 0;
        for (;;) {
            const auto c = r_.ReadByte();
            if (!c) break;
            if (*c != ' ' && *c != '\t') {
                r_.UnreadByte();
                break;
            }
            ++n;
        }
        return n;
    }

    BufReader& r_;
};

// ---- quoted-printable content -----------------------------------------------------------

int fromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Quoted-printable decoding as lenient mail software does it: "=\n" is a soft line break too,
// bare CR and LF pass through, a final "=" is ignored, and "=" not followed by two hex digits
// (but not at a line end) is a literal "=". Trailing white space of a line is dropped.
class QuotedPrintableReader {
public:
    explicit QuotedPrintableReader(Source& raw) : br_(raw) {}

    ReadResult Read(char* p, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (pos_ == line_.size()) {
                if (rerr_ != Err::None) return {done, rerr_};
                nextLine();
                continue;
            }
            char b = line_[pos_];
            const auto ub = static_cast<unsigned char>(b);
            if (b == '=') {
                const int hi = pos_ + 1 < line_.size() ? fromHex(line_[pos_ + 1]) : -2;
                const int lo = pos_ + 2 < line_.size() ? fromHex(line_[pos_ + 2]) : -2;
                if (hi >= 0 && lo >= 0) {
                    b = static_cast<char>(hi << 4 | lo);
                    pos_ += 2;
                } else if (!(line_.size() - pos_ >= 2 && line_[pos_ + 1] != '\r' && line_[pos_ + 1] != '\n')) {
                    return {done, (hi == -2 || lo == -2) ? Err::UnexpectedEof : Err::Invalid};
                }
            } else if (b != '\t' && b != '\r' && b != '\n' && ub < 0x80 && (ub < ' ' || ub > '~')) {
                return {done, Err::Invalid};
            }
            p[done++] = b;
            ++pos_;
        }
        return {done, Err::None};
    }

private:
    static bool isDiscardWhitespace(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

    void nextLine() {
        auto [whole, err] = br_.ReadSlice('\n');
        rerr_ = err;
        const bool hasLF = !whole.empty() && whole.back() == '\n';
        const bool hasCR = hasLF && whole.size() >= 2 && whole[whole.size() - 2] == '\r';
        std::string_view line = whole;
        while (!line.empty() && isDiscardWhitespace(line.back())) line.remove_suffix(1);
        const std::string_view stripped = whole.substr(line.size());
        line_.assign(line);
        pos_ = 0;
        if (!line_.empty() && line_.back() == '=') {
            line_.pop_back();
            const bool softBreak = hasPrefix(stripped, "\n") || hasPrefix(stripped, "\r\n");
            const bool finalEquals = stripped.empty() && !line_.empty() && rerr_ == Err::Eof;
            if (!softBreak && !finalEquals) rerr_ = Err::Invalid;
        } else if (hasLF) {
            line_ += hasCR ? "\r\n" : "\n";
        }
    }

    BufReader br_;
    Err rerr_ = Err::None;
    std::string line_;
    size_t pos_ = 0;
};

// Decides, for buf holding the data that starts at byte `total` of a part, how many bytes are
// part data and what follows them: Eof when the part's boundary comes next, readErr when the
// data ran out, None when more must be looked at. The boundary counts when "--boundary" is
// followed by white space, a line end, "--" or the end of the data.
int matchAfterPrefix(std::string_view buf, std::string_view prefix, Err readErr) {
    if (buf.size() == prefix.size()) return readErr != Err::None ? +1 : 0;
    const char c = buf[prefix.size()];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
    if (c == '-') {
        if (buf.size() == prefix.size() + 1) return readErr != Err::None ? -1 : 0;
        if (buf[prefix.size() + 1] == '-') return +1;
    }
    return -1;
}

std::pair<size_t, Err> scanUntilBoundary(std::string_view buf, std::string_view dashBoundary,
                                         std::string_view nlDashBoundary, int64_t total, Err readErr) {
    if (total == 0) {
        // At the very start of a part the boundary may come without a line end before it.
        if (hasPrefix(buf, dashBoundary)) {
            switch (matchAfterPrefix(buf, dashBoundary, readErr)) {
                case -1: return {dashBoundary.size(), Err::None};
                case 0: return {0, Err::None};
                default: return {0, Err::Eof};
            }
        }
        if (hasPrefix(dashBoundary, buf)) return {0, readErr};
    }
    if (const size_t i = buf.find(nlDashBoundary); i != std::string_view::npos) {
        switch (matchAfterPrefix(buf.substr(i), nlDashBoundary, readErr)) {
            case -1: return {i + nlDashBoundary.size(), Err::None};
            case 0: return {i, Err::None};
            default: return {i, Err::Eof};
        }
    }
    if (hasPrefix(nlDashBoundary, buf)) return {0, readErr};
    // Everything before the last line end is data; so is the tail when it cannot begin a boundary.
    const size_t i = buf.rfind(nlDashBoundary[0]);
    if (i != std::string_view::npos && hasPrefix(nlDashBoundary, buf.substr(i))) return {i, Err::None};
    return {buf.size(), readErr};
}

// The last element of a slash-separated path ("a/b/" -> "b", "///" -> "/").
std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.empty()) return "/";
    return std::string(path);
}

}  // namespace

// ---- reader and parts -------------------------------------------------------------------

struct MultipartReader::State {
    State(std::string_view body, std::string_view boundary)
        : source(body), buf(source), delimiters("\r\n--" + std::string(boundary) + "--") {
        const std::string_view d = delimiters;
        nl = d.substr(0, 2);
        nlDashBoundary = d.substr(0, d.size() - 2);
        dashBoundaryDash = d.substr(2);
        dashBoundary = d.substr(2, d.size() - 4);
    }

    // "--boundary--" with optional blanks, then the line end or nothing.
    bool isFinalBoundary(std::string_view line) const {
        if (!hasPrefix(line, dashBoundaryDash)) return false;
        const std::string_view rest = skipLWSPChar(line.substr(dashBoundaryDash.size()));
        return rest.empty() || rest == nl;
    }

    bool isBoundaryDelimiterLine(std::string_view line) {
        if (!hasPrefix(line, dashBoundary)) return false;
        const std::string_view rest = skipLWSPChar(line.substr(dashBoundary.size()));
        // Bodies whose first boundary line ends in a bare "\n" use bare "\n" throughout.
        if (partsRead == 0 && rest == "\n") {
            nl = nl.substr(1);
            nlDashBoundary = nlDashBoundary.substr(1);
        }
        return rest == nl;
    }

    StringSource source;
    BufReader buf;
    std::string delimiters;  // "\r\n--boundary--"; the views below point into it
    std::string_view nl;
    std::string_view nlDashBoundary;
    std::string_view dashBoundaryDash;
    std::string_view dashBoundary;
    int partsRead = 0;
};

struct Part::Impl final : Source {
    explicit Impl(MultipartReader::State& reader) : mr(reader) {}

    // The raw part data, up to (not including) the line end before the next boundary.
    ReadResult Read(char* d, size_t len) override {
        BufReader& br = mr.buf;
        while (pending == 0 && err == Err::None) {
            const std::string_view peek = br.Peek(br.Buffered()).first;
            std::tie(pending, err) = scanUntilBoundary(peek, mr.dashBoundary, mr.nlDashBoundary, total, readErr);
            if (pending == 0 && err == Err::None) {
                readErr = br.Peek(peek.size() + 1).second;  // make the window grow
                if (readErr == Err::Eof) readErr = Err::UnexpectedEof;
            }
        }
        if (pending == 0) return {0, err};
        const size_t n = br.Read(d, std::min(len, pending)).n;
        total += static_cast<int64_t>(n);
        pending -= n;
        return {n, pending == 0 ? err : Err::None};
    }

    ReadResult ReadDecoded(char* d, size_t len) { return qp ? qp->Read(d, len) : Read(d, len); }

    MultipartReader::State& mr;
    size_t pending = 0;  // data bytes known to be waiting in the window
    int64_t total = 0;   // data bytes handed out so far
    Err err = Err::None;      // reported once pending is used up
    Err readErr = Err::None;  // read error seen after the bytes in the window
    std::unique_ptr<QuotedPrintableReader> qp;
};

std::string_view PartHeader::Get(std::string_view name) const {
    auto it = fields_.find(name);
    return it == fields_.end() || it->second.empty() ? std::string_view() : std::string_view(it->second.front());
}

void PartHeader::Add(std::string name, std::string value) { fields_[std::move(name)].push_back(std::move(value)); }

void PartHeader::Del(std::string_view name) {
    if (auto it = fields_.find(name); it != fields_.end()) fields_.erase(it);
}

Part::Part(PartHeader header, std::unique_ptr<Impl> impl) : header_(std::move(header)), impl_(std::move(impl)) {}

Part::~Part() = default;

std::string Part::FormName() const {
    auto disposition = ParseMediaType(header_.Get("Content-Disposition"));
    if (!disposition || disposition->type != "form-data") return {};
    auto it = disposition->params.find("name");
    return it == disposition->params.end() ? std::string() : it->second;
}

std::string Part::FileName() const {
    auto disposition = ParseMediaType(header_.Get("Content-Disposition"));
    if (!disposition) return {};
    auto it = disposition->params.find("filename");
    if (it == disposition->params.end() || it->second.empty()) return {};
    return baseName(it->second);
}

bool Part::ReadContent(size_t max, std::string& out) {
    char chunk[4096];
    size_t read = 0;
    while (read < max) {
        const ReadResult r = impl_->ReadDecoded(chunk, std::min(sizeof chunk, max - read));
        out.append(chunk, r.n);
        read += r.n;
        if (r.err != Err::None) return r.err == Err::Eof;
    }
    return true;
}

void Part::Discard() {
    char chunk[8192];
    while (impl_->ReadDecoded(chunk, sizeof chunk).err == Err::None) {
    }
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : state_(std::make_unique<State>(body, boundary)) {}

MultipartReader::~MultipartReader() = default;

Part* MultipartReader::NextPart() {
    if (done_) return nullptr;
    if (current_) current_->Discard();
    current_.reset();
    auto stop = [this](std::string message) -> Part* {
        done_ = true;
        error_ = std::move(message);
        return nullptr;
    };
    State& st = *state_;
    if (st.dashBoundary == "--") return stop("multipart: boundary is empty");
    bool expectNewPart = false;
    for (;;) {
        auto [line, err] = st.buf.ReadSlice('\n');
        if (err == Err::Eof && st.isFinalBoundary(line)) return stop("");
        if (err != Err::None) return stop("multipart: NextPart: " + std::string(errText(err)));
        if (st.isBoundaryDelimiterLine(line)) {
            ++st.partsRead;
            auto header = HeaderReader(st.buf).Read();
            if (!header) return stop(std::move(header.error().message));
            auto impl = std::make_unique<Part::Impl>(st);
            if (text::AsciiEqualFold(header->Get("Content-Transfer-Encoding"), "quoted-printable")) {
                header->Del("Content-Transfer-Encoding");
                impl->qp = std::make_unique<QuotedPrintableReader>(*impl);
            }
            current_.reset(new Part(std::move(*header), std::move(impl)));
            return current_.get();
        }
        if (st.isFinalBoundary(line)) return stop("");
        if (expectNewPart) return stop("multipart: expecting a new Part");
        if (st.partsRead == 0) continue;  // preamble
        if (line == st.nl) {
            expectNewPart = true;
            continue;
        }
        return stop("multipart: unexpected line in Next()");
    }
}

}  // namespace platform::mime
