#include "platform/json/tree.h"

#include <algorithm>
#include <array>

#include "platform/utf8.h"

namespace platform::json {
namespace {

// Decoded strings can grow to three times their input (each invalid byte becomes U+FFFD);
// this bound keeps every offset within 32 bits.
constexpr size_t kMaxInput = size_t{1} << 30;
// The most text room taken before parsing.
constexpr size_t kMaxReservedText = size_t{1} << 20;

constexpr auto kSpace = [] {
    std::array<bool, 256> space{};
    for (const unsigned char c : {' ', '\t', '\n', '\r'}) space[c] = true;
    return space;
}();
bool isSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }

// The bytes that end a run of string bytes copied as they are: the closing quote, an escape,
// control bytes (not allowed) and non-ASCII bytes (checked as UTF-8).
constexpr auto kStringStop = [] {
    std::array<bool, 256> stop{};
    for (unsigned c = 0; c < 256; ++c) stop[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
    return stop;
}();
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using platform::utf8::SequenceLength;

}  // namespace

class TreeBuilder {
public:
    explicit TreeBuilder(std::string_view in) : in_(in) {
        // Room for the common case from the start spares the copies of growing: decoded text
        // is no longer than its input unless it holds invalid UTF-8, and API bodies spend eight
        // to a dozen bytes per value. Larger documents grow as they are read.
        tree_.strings_.reserve(std::min(in.size(), kMaxReservedText));
        tree_.nodes_.reserve(std::min(in.size(), kMaxReservedText / 16) / 8);
    }

    std::optional<Tree> Parse(size_t* end, ParseFailure* failure) {
        if (in_.size() > kMaxInput || !parse()) {
            if (failure != nullptr) *failure = {pos_, pos_ >= in_.size()};
            return std::nullopt;
        }
        if (end != nullptr) *end = pos_;
        return std::move(tree_);
    }

private:
    using Kind = Tree::Kind;
    using Index = Tree::Index;

    struct Open {
        Index node;
        Index lastChild;
    };

    // The grammar is walked with an explicit stack of open containers, never by recursion.
    bool parse() {
        skipSpace();
        for (;;) {
            // A value is expected at pos_.
            if (pos_ >= in_.size()) return false;
            const char c = in_[pos_];
            if (c == '{' || c == '[') {
                if (open_.size() >= Tree::kMaxDepth) return false;
                open_.push_back({add(c == '{' ? Kind::Object : Kind::Array), Tree::kNone});
                ++pos_;
                skipSpace();
                if (pos_ >= in_.size()) return false;
                if (in_[pos_] == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    open_.pop_back();
                } else {
                    if (c == '{' && !memberName()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value ended: close containers until one continues with another element.
            for (;;) {
                if (open_.empty()) return true;
                skipSpace();
                if (pos_ >= in_.size()) return false;
                const bool object = tree_.nodes_[open_.back().node].kind == Kind::Object;
                if (in_[pos_] == ',') {
                    ++pos_;
                    skipSpace();
                    if (object && !memberName()) return false;
                    break;
                }
                if (in_[pos_] != (object ? '}' : ']')) return false;
                ++pos_;
                open_.pop_back();
            }
        }
    }

    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
    }

    Index add(Kind kind) {
        const auto idx = static_cast<Index>(tree_.nodes_.size());
        tree_.nodes_.push_back(Tree::Node{.kind = kind});
        if (!open_.empty()) {
            Open& parent = open_.back();
            Tree::Node& p = tree_.nodes_[parent.node];
            if (parent.lastChild == Tree::kNone) {
                p.firstChild = idx;
            } else {
                tree_.nodes_[parent.lastChild].nextSibling = idx;
            }
            parent.lastChild = idx;
            ++p.childCount;
            if (p.kind == Kind::Object) {
                tree_.nodes_[idx].keyOffset = keyOffset_;
                tree_.nodes_[idx].keySize = keySize_;
            }
        }
        return idx;
    }

    // "name" : (with white space around the colon), remembered for the member's value.
    bool memberName() {
        if (pos_ >= in_.size() || in_[pos_] != '"') return false;
        if (!string(keyOffset_, keySize_)) return false;
        skipSpace();
        if (pos_ >= in_.size() || in_[pos_] != ':') return false;
        ++pos_;
        skipSpace();
        return true;
    }

    bool scalar() {
        const char c = in_[pos_];
        uint32_t offset = 0;
        uint32_t size = 0;
        Kind kind;
        if (c == '"') {
            if (!string(offset, size)) return false;
            kind = Kind::String;
        } else if (c == '-' || isDigit(c)) {
            if (!number(offset, size)) return false;
            kind = Kind::Number;
        } else if (literal("true")) {
            kind = Kind::True;
        } else if (literal("false")) {
            kind = Kind::False;
        } else if (literal("null")) {
            kind = Kind::Null;
        } else {
            return false;
        }
        Tree::Node& n = tree_.nodes_[add(kind)];
        n.textOffset = offset;
        n.textSize = size;
        return true;
    }

    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) {
            // "tr" at the end of the text is a cut-off "true", not a wrong word.
            if (word.starts_with(in_.substr(pos_))) pos_ = in_.size();
            return false;
        }
        pos_ += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? kept as written.
    bool number(uint32_t& offset, uint32_t& size) {
        const size_t start = pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
            return pos_ > from;
        };
        if (in_[pos_] == '-') ++pos_;
        if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
        if (in_[pos_] == '0') {
            ++pos_;
        } else {
            digits();
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            if (!digits()) return false;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        offset = static_cast<uint32_t>(tree_.strings_.size());
        tree_.strings_.append(in_.substr(start, pos_ - start));
        size = static_cast<uint32_t>(pos_ - start);
        return true;
    }

    // Four hex digits at in_[at..], or -1.
    int32_t hex4(size_t at) const {
        if (at + 4 > in_.size()) return -1;
        int32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int d = hexValue(in_[at + k]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    bool string(uint32_t& offset, uint32_t& size) {
        std::string& out = tree_.strings_;
        const size_t start = out.size();
        ++pos_;  // opening quote
        for (;;) {
            const size_t runStart = pos_;
            while (pos_ < in_.size() && !kStringStop[static_cast<unsigned char>(in_[pos_])]) ++pos_;
            if (pos_ > runStart) out.append(in_.data() + runStart, pos_ - runStart);
            if (pos_ >= in_.size()) return false;
            const auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const size_t len = SequenceLength(in_, pos_);
                if (len == 0) {
                    utf8::Append(out, 0xFFFD);
                    ++pos_;
                } else {
                    out.append(in_.substr(pos_, len));
                    pos_ += len;
                }
                continue;
            }
            if (!escape(out)) return false;
        }
        offset = static_cast<uint32_t>(start);
        size = static_cast<uint32_t>(out.size() - start);
        return true;
    }

    // A backslash escape at pos_.
    bool escape(std::string& out) {
        if (pos_ + 1 >= in_.size()) return false;
        const char e = in_[pos_ + 1];
        char plain = 0;
        switch (e) {
            case '"': case '\\': case '/': plain = e; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (e != 'u') {
            out += plain;
            pos_ += 2;
            return true;
        }
        int32_t cp = hex4(pos_ + 2);
        if (cp < 0) return false;
        pos_ += 6;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high surrogate followed by an escaped low one is one character; anything else
            // is a lone surrogate, read as U+FFFD (the following escape is read on its own).
            const int32_t low = (in_.substr(pos_, 2) == "\\u") ? hex4(pos_ + 2) : -1;
            if (cp < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                pos_ += 6;
            } else {
                cp = 0xFFFD;
            }
        }
        utf8::Append(out, static_cast<char32_t>(cp));
        return true;
    }

    std::string_view in_;
    size_t pos_ = 0;
    Tree tree_;
    std::vector<Open> open_;
    uint32_t keyOffset_ = 0;
    uint32_t keySize_ = 0;
};

std::optional<Tree> ParseFirstValue(std::string_view text, size_t* end, ParseFailure* failure) {
    return TreeBuilder(text).Parse(end, failure);
}

std::optional<Tree> ParseValue(std::string_view text) {
    size_t end = 0;
    auto tree = ParseFirstValue(text, &end);
    if (!tree) return std::nullopt;
    for (; end < text.size(); ++end) {
        if (!isSpace(text[end])) return std::nullopt;
    }
    return tree;
}

}  // namespace platform::json
