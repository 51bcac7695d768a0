#pragma once
// A JSON document decoded with the rules of Go's encoding/json decoder, for code that must
// see a body exactly as a Go service would: strict RFC 8259 grammar, nesting up to 10000
// levels, invalid UTF-8 in strings read as U+FFFD (one per byte), \u escapes with surrogate
// pairs combined and lone surrogates read as U+FFFD, and numbers kept as the literal text
// they were written with (no rounding, no range limit). Parsing and walking never recurse,
// so any nesting the grammar allows is safe on a small stack; work and memory are linear.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

class Tree {
public:
    enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };
    using Index = uint32_t;
    static constexpr Index kNone = UINT32_MAX;
    static constexpr size_t kMaxDepth = 10000;

    // Nodes are stored in document order; the first is the root. Children of an array or
    // object are linked through nextSibling, in document order (an object may repeat a name).
    struct Node {
        Kind kind = Kind::Null;
        Index firstChild = kNone;
        Index nextSibling = kNone;
        uint32_t childCount = 0;
        uint32_t textOffset = 0;  // String: the decoded text; Number: the literal
        uint32_t textSize = 0;
        uint32_t keyOffset = 0;   // the decoded member name, for members of an object
        uint32_t keySize = 0;
    };

    const Node& node(Index i) const { return nodes_[i]; }
    const Node& root() const { return nodes_.front(); }
    std::string_view text(const Node& n) const { return std::string_view(strings_).substr(n.textOffset, n.textSize); }
    std::string_view key(const Node& n) const { return std::string_view(strings_).substr(n.keyOffset, n.keySize); }
    // Whether two members carry the same name (the first bytes are compared before the rest).
    bool sameKey(const Node& a, const Node& b) const {
        if (a.keySize != b.keySize) return false;
        if (a.keySize == 0) return true;
        const char* x = strings_.data() + a.keyOffset;
        const char* y = strings_.data() + b.keyOffset;
        return x[0] == y[0] && std::memcmp(x, y, a.keySize) == 0;
    }
    size_t size() const { return nodes_.size(); }

private:
    friend class TreeBuilder;
    std::vector<Node> nodes_;
    std::string strings_;
};

// Where a parse stopped: the offset of the byte that cannot continue the value, and whether
// the text simply ended before the value was complete (a cut-off answer rather than a bad one).
struct ParseFailure {
    size_t offset = 0;
    bool truncated = false;
};

// The first JSON value of text (after white space); what follows it is not looked at. On
// success *end, when given, is the offset just past the value. Nullopt when no complete,
// valid value starts the text; *failure, when given, then says where and why.
std::optional<Tree> ParseFirstValue(std::string_view text, size_t* end = nullptr, ParseFailure* failure = nullptr);

// text must be one JSON value with nothing but JSON white space around it.
std::optional<Tree> ParseValue(std::string_view text);

}  // namespace platform::json
