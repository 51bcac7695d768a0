/*
 * Produces the text that inspection matches against and pulls named scalars out of JSON bodies.
 * sanitizeRequestBodyForInspection picks a sanitiser by media type and falls back to a copy of the
 * received body when that sanitiser returns nullopt. JSON, form and multipart handling share one
 * name test, isSensitiveBodyKey, so a name counts as secret in all three or in none. The JSON
 * walks keep their own stacks instead of recursing, so deep nesting costs heap rather than call
 * stack, and they agree that the last of several equal member names is the one that counts.
 */
#include "waf/engine/body_sanitize.h"

#include <algorithm>
#include <array>

#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/mime/media_type.h"
#include "platform/mime/multipart.h"
#include "platform/text.h"
#include "platform/url.h"
#include "waf/engine/decode.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::json::Tree;
using platform::text::IsOneOf;
using platform::text::TrimSpace;

// ---- sensitive names ----------------------------------------------------------------------

constexpr std::array<std::string_view, 13> kSensitiveWords{
    "password", "passwd", "passphrase", "secret", "token", "privatekey", "apikey",
    "accesskey", "credential", "authorization", "cookie", "session", "csrf",
};
// Matched only against a whole piece between separators, since words this short turn up inside
// ordinary names: "user_pin" is sensitive, "shipping" is not.
constexpr std::array<std::string_view, 4> kSensitivePieces{"mfa", "otp", "pin", "totp"};
// Matched against the entire name with its separators removed: "recovery_code" becomes
// "recoverycode" and hits, while "zip_code" becomes "zipcode" and does not.
constexpr std::array<std::string_view, 5> kSensitiveNames{"code", "mfacode", "authcode", "backupcode", "recoverycode"};
// Catches names written without separators, where no piece stands alone: "userOtpCode" is lowered
// to "userotpcode" and ends in "otpcode".
constexpr std::array<std::string_view, 3> kSensitiveSuffixes{"otpcode", "totpcode", "mfacode"};

bool isNameSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '[' || c == ']' || c == '_'; }

// Whether any sensitive word occurs in s: one pass over s, trying the words only where one
// could start.
bool containsSensitiveWord(std::string_view s) {
    // Built at compile time from the first letters of the words, so a word added to the list is
    // covered without a change here. The index is cast to unsigned char because a plain char may
    // be negative.
    static constexpr auto kStarts = [] {
        std::array<bool, 256> starts{};
        for (std::string_view word : kSensitiveWords) starts[static_cast<unsigned char>(word.front())] = true;
        return starts;
    }();
    // Currently 4, from "csrf". Adding it to i in the loop condition, rather than subtracting it
    // from the size, keeps names shorter than that from wrapping around.
    static constexpr size_t kShortest = std::min_element(kSensitiveWords.begin(), kSensitiveWords.end(), [](auto a, auto b) {
                                            return a.size() < b.size();
                                        })->size();
    for (size_t i = 0; i + kShortest <= s.size(); ++i) {
        if (!kStarts[static_cast<unsigned char>(s[i])]) continue;
        const std::string_view rest = s.substr(i);
        for (std::string_view word : kSensitiveWords) {
            if (rest.size() >= word.size() && rest.front() == word.front() && rest.starts_with(word)) return true;
        }
    }
    return false;
}

// ---- media types --------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kBinaryPrefixes{"image/", "audio/", "video/"};
constexpr std::array<std::string_view, 8> kBinaryTypes{
    "application/pdf",   "application/zip",       "application/gzip",         "application/x-tar",
    "application/x-gzip", "application/vnd.rar", "application/octet-stream", "application/x-7z-compressed",
};

// ---- JSON ---------------------------------------------------------------------------------

// The members of an object as a decoder into a map sees them: a repeated name keeps only its
// last value. sortedByName orders them by name (byte order), otherwise document order.
std::vector<Tree::Index> objectMembers(const Tree& tree, const Tree::Node& object, bool sortedByName) {
    std::vector<Tree::Index> members;
    members.reserve(object.childCount);
    for (Tree::Index i = object.firstChild; i != Tree::kNone; i = tree.node(i).nextSibling) members.push_back(i);
    // Zero or one member can hold no repeats and is in both orders already.
    if (members.size() < 2) return members;
    auto byName = [&](Tree::Index a, Tree::Index b) { return tree.key(tree.node(a)) < tree.key(tree.node(b)); };
    std::stable_sort(members.begin(), members.end(), byName);
    // Within a run of equal names the stable sort kept document order: the last one wins.
    std::vector<Tree::Index> kept;
    kept.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        // After the sort a neighbour is either greater or equal, so "not less than the next" means
        // the same name follows. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and keeps a:2 and b:3.
        const bool lastOfRun = i + 1 == members.size() || byName(members[i], members[i + 1]);
        if (lastOfRun) kept.push_back(members[i]);
    }
    // Puts the survivors back in document order, which relies on later siblings having higher
    // indices.
    if (!sortedByName) std::sort(kept.begin(), kept.end());
    return kept;
}

// The items in the order serializeRedacted writes them: object members by name with repeats
// resolved, array elements by position.
std::vector<Tree::Index> children(const Tree& tree, const Tree::Node& container) {
    if (container.kind == Tree::Kind::Object) return objectMembers(tree, container, true);
    std::vector<Tree::Index> out;
    out.reserve(container.childCount);
    for (Tree::Index i = container.firstChild; i != Tree::kNone; i = tree.node(i).nextSibling) out.push_back(i);
    return out;
}

bool isContainer(const Tree::Node& n) { return n.kind == Tree::Kind::Object || n.kind == Tree::Kind::Array; }

// Calls fn with each element of an array, or with each member of an object that a decoder keeps
// (no later member of the same name replaces it), in document order. Objects of ordinary size
// are walked in place; a large one is sorted by name once, so a body of a hundred thousand
// members costs n log n rather than n squared.
template <class Fn>
void ForEachKept(const Tree& tree, const Tree::Node& container, Fn fn) {
    // Both ways visit the same members in the same order, so this number affects cost only. At 16
    // members the walk in place compares at most 120 pairs of names.
    constexpr uint32_t kWalkedInPlace = 16;
    if (container.kind == Tree::Kind::Object && container.childCount > kWalkedInPlace) {
        for (Tree::Index i : objectMembers(tree, container, false)) fn(i);
        return;
    }
    const bool object = container.kind == Tree::Kind::Object;
    for (Tree::Index i = container.firstChild; i != Tree::kNone; i = tree.node(i).nextSibling) {
        bool replaced = false;
        // Array elements have no names to replace one another, so the object flag keeps this
        // search from running for them.
        for (Tree::Index later = tree.node(i).nextSibling; object && later != Tree::kNone && !replaced;
             later = tree.node(later).nextSibling) {
            replaced = tree.sameKey(tree.node(later), tree.node(i));
        }
        if (!replaced) fn(i);
    }
}

// Starts at node 0, the root, and tests member names only, never string contents. A member that a
// later one of the same name replaces is not tested, which matches what serializeRedacted would
// print.
bool hasSensitiveMember(const Tree& tree) {
    std::vector<Tree::Index> pending{0};
    NameVerdicts sensitive;
    bool found = false;
    while (!pending.empty() && !found) {
        const Tree::Node& n = tree.node(pending.back());
        pending.pop_back();
        if (!isContainer(n)) continue;
        ForEachKept(tree, n, [&](Tree::Index child) {
            // ForEachKept cannot be stopped midway, so once a name has hit, the found flag skips
            // the remaining name tests.
            found = found || (n.kind == Tree::Kind::Object &&
                              sensitive.Of(tree.key(tree.node(child)), [](std::string_view name) { return isSensitiveBodyKey(name); }));
            pending.push_back(child);
        });
    }
    return found;
}

// Numbers are copied as literals because converting them could lose digits or change their form.
// Containers add nothing here; open in serializeRedacted writes their brackets.
void appendScalar(std::string& out, const Tree& tree, const Tree::Node& n) {
    switch (n.kind) {
        case Tree::Kind::Null: out += "null"; break;
        case Tree::Kind::True: out += "true"; break;
        case Tree::Kind::False: out += "false"; break;
        case Tree::Kind::Number: out += tree.text(n); break;
        case Tree::Kind::String: platform::json::AppendString(out, tree.text(n)); break;
        case Tree::Kind::Array:
        case Tree::Kind::Object: break;
    }
}

// Compact JSON with members sorted by name, sensitive members' values as "[redacted]", number
// literals as received and strings escaped as the standard JSON encoder of the services behind
// us escapes them (<, >, & and U+2028/U+2029 as \u escapes). Iterative, like the parse.
std::string serializeRedacted(const Tree& tree) {
    // One container still being written: its items are settled when it is opened, and next is the
    // position of the item to write after the current one.
    struct Frame {
        bool object;
        std::vector<Tree::Index> items;
        size_t next = 0;
    };
    std::string out;
    std::vector<Frame> stack;
    // Writes a scalar completely, but for a container only the opening bracket; the loop below
    // writes the items and the closing bracket when the frame reaches the top again.
    auto open = [&](const Tree::Node& n) {
        if (!isContainer(n)) {
            appendScalar(out, tree, n);
            return;
        }
        const bool object = n.kind == Tree::Kind::Object;
        out += object ? '{' : '[';
        stack.push_back({object, children(tree, n)});
    };
    open(tree.root());
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.items.size()) {
            out += f.object ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (f.next > 0) out += ',';
        // The position moves on before the item is opened, so when a nested container is finished
        // this frame resumes at the following item.
        const Tree::Node& item = tree.node(f.items[f.next++]);
        if (f.object) {
            platform::json::AppendString(out, tree.key(item));
            out += ':';
            // The value is never opened, so a whole object or array under a sensitive name
            // collapses to one string: {"token":{"a":1}} becomes {"token":"[redacted]"}.
            if (isSensitiveBodyKey(tree.key(item))) {
                platform::json::AppendString(out, kRedacted);
                continue;
            }
        }
        open(item);  // may grow the stack: f is not used after this
    }
    return out;
}

// ---- multipart ----------------------------------------------------------------------------

void appendPartForInspection(std::string& out, platform::mime::Part& part) {
    const std::string formName = part.FormName();
    const std::string fileName = part.FileName();
    out += "\npart name=";
    out += formName;
    if (const std::string_view disposition = TrimSpace(part.Header().Get("Content-Disposition")); !disposition.empty()) {
        out += " disposition=";
        out += disposition;
    }
    if (!fileName.empty()) {
        out += " filename=";
        out += fileName;
    }
    std::string_view contentType = TrimSpace(part.Header().Get("Content-Type"));
    // A part without a content type is plain text by the multipart standard, and the rendered line
    // then has the same shape for every part.
    if (contentType.empty()) contentType = "text/plain";
    out += " content-type=";
    out += contentType;
    out += " content=";
    // The binary test needs a file name too, so an ordinary field that merely declares an image
    // type goes on to the name test and has its content read. It also comes first: a binary upload
    // under a sensitive name shows the binary marker.
    if (!fileName.empty() && isBinaryMultipartContentType(contentType)) {
        out += kBinaryFileRedacted;
    } else if (isSensitiveBodyKey(formName)) {
        out += kRedacted;
    } else {
        std::string content;
        out += part.ReadContent(kMaxMultipartPartBytes, content) ? std::string_view(content) : kUnreadable;
    }
}

}  // namespace

namespace {

// The decision on a name already trimmed and lowered; `joined` has room for lowered.size() bytes.
bool isSensitiveLoweredKey(std::string_view lowered, char* joined) {
    // Splits the name at separators, testing each piece and gluing the pieces together, then tests
    // the glued name. "api-key" has the harmless pieces "api" and "key", yet its glued form
    // "apikey" contains a sensitive word.
    if (lowered.empty()) return false;
    size_t joinedSize = 0;
    bool sensitivePiece = false;
    for (size_t i = 0; i < lowered.size();) {
        size_t end = i;
        while (end < lowered.size() && !isNameSeparator(lowered[end])) ++end;
        const std::string_view piece = lowered.substr(i, end - i);
        sensitivePiece = sensitivePiece || IsOneOf(piece, kSensitivePieces);
        // Only separators are dropped, so the glued name can't outgrow the lowered one, which is
        // why lowered.size() bytes are enough.
        std::copy(piece.begin(), piece.end(), joined + joinedSize);
        joinedSize += piece.size();
        i = end + 1;
    }
    const std::string_view all(joined, joinedSize);
    if (sensitivePiece || IsOneOf(all, kSensitiveNames) || containsSensitiveWord(all)) return true;
    for (std::string_view suffix : kSensitiveSuffixes) {
        if (all.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace

bool isSensitiveBodyKey(std::string_view name) {
    // Short ASCII names (nearly all of them) are lowered on the stack; other names take the
    // general path, since Unicode case folding can turn them into ASCII words.
    char buf[128];
    if (std::string_view key; TrimLowerASCII(name, buf, key)) {
        // As large as buf, since the lowered key written there can't be longer than buf itself.
        char joined[sizeof buf];
        return isSensitiveLoweredKey(key, joined);
    }
    const std::string lowered = ToLower(TrimSpace(name));
    std::string joined(lowered.size(), '\0');
    return isSensitiveLoweredKey(lowered, joined.data());
}

bool isJSONContentType(std::string_view contentType) {
    const std::string lowered = ToLower(TrimSpace(contentType));
    // Parameters are cut off at the first semicolon: "Application/JSON; charset=utf-8" leaves
    // "application/json". Without a semicolon find returns npos and substr keeps everything.
    const std::string_view type = TrimSpace(std::string_view(lowered).substr(0, lowered.find(';')));
    return type == "application/json" || type.ends_with("+json");
}

bool isBinaryMultipartContentType(std::string_view contentType) {
    std::string type = ToLower(TrimSpace(contentType));
    // When the header does not parse, the lowered text itself goes through the tests below.
    if (auto parsed = platform::mime::ParseMediaType(type)) type = std::move(parsed->type);
    // Has to come before the prefix loop, where "image/" would claim it. SVG is XML text that can
    // carry script, so its content is worth matching.
    if (type == "image/svg+xml") return false;
    for (std::string_view prefix : kBinaryPrefixes) {
        if (type.starts_with(prefix)) return true;
    }
    return IsOneOf(type, kBinaryTypes);
}

namespace {

bool OnlyJSONSpace(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The JSON sanitiser, handing back the first value it parsed when it leaves the body as it is.
std::optional<std::string> SanitizeJSON(std::string_view body, std::optional<Tree>* firstValue) {
    size_t end = 0;
    std::optional<Tree> tree = platform::json::ParseFirstValue(body, &end);
    if (!tree) return std::nullopt;
    // end is the offset just past the first value. If more than white space follows, as in
    // {"pin":1} {"a":2}, the body is left as received instead of being cut down to its first
    // value.
    if (OnlyJSONSpace(body.substr(end)) && hasSensitiveMember(*tree)) return serializeRedacted(*tree);
    // Handed over only when the body stays as it is, so the tree describes the same text the
    // caller goes on to inspect.
    if (firstValue != nullptr) *firstValue = std::move(tree);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sanitizeJSONBodyForInspection(std::string_view body) { return SanitizeJSON(body, nullptr); }

std::optional<std::string> sanitizeFormBodyForInspection(std::string_view body) {
    const platform::url::ParsedQuery parsed = platform::url::ParseQuery(body);
    if (parsed.error) return std::nullopt;
    platform::url::Values redacted;
    bool replaced = false;
    for (const auto& [name, values] : parsed.values.map()) {
        const bool sensitive = isSensitiveBodyKey(name);
        replaced = replaced || sensitive;
        // The verdict belongs to the name, so each value of a repeated field is redacted and the
        // number of values stays the same.
        for (const std::string& value : values) redacted.Add(name, sensitive ? std::string(kRedacted) : value);
    }
    // Encode sorts and may escape differently from the client, so a form without secrets is left
    // in its received bytes.
    if (!replaced) return std::nullopt;
    return redacted.Encode();
}

std::optional<std::string> sanitizeMultipartBodyForInspection(std::string_view body, std::string_view boundary) {
    boundary = TrimSpace(boundary);
    if (boundary.empty()) return std::nullopt;
    platform::mime::MultipartReader reader(body, boundary);
    std::string out;
    for (int i = 0; i < kMaxMultipartParts; ++i) {
        platform::mime::Part* part = reader.NextPart();
        if (part == nullptr) break;
        appendPartForInspection(out, *part);
    }
    // Each rendered part adds at least its "part name=" text, so an empty result means that the
    // reader gave no part at all.
    if (out.empty()) return std::nullopt;
    return out;
}

std::string sanitizeRequestBodyForInspection(std::string_view contentType, std::string_view body,
                                             std::optional<Tree>* firstValue) {
    if (TrimSpace(body).empty()) return std::string(body);
    contentType = TrimSpace(contentType);
    const auto parsed = platform::mime::ParseMediaType(contentType);
    // A header that does not parse is compared as a whole, so it selects a sanitiser only if the
    // lowered text fits one of the tests below.
    const std::string mediaType = parsed ? ToLower(TrimSpace(parsed->type)) : ToLower(contentType);
    std::optional<std::string> sanitized;
    if (mediaType == "application/json" || mediaType.ends_with("+json")) {
        sanitized = SanitizeJSON(body, firstValue);
    } else if (mediaType == "application/x-www-form-urlencoded") {
        sanitized = sanitizeFormBodyForInspection(body);
    } else if (mediaType == "multipart/form-data") {
        // A missing boundary parameter turns into an empty view, for which the multipart sanitiser
        // returns nullopt, and the body is inspected as received.
        const auto boundary = parsed->params.find("boundary");
        sanitized = sanitizeMultipartBodyForInspection(
            body, boundary == parsed->params.end() ? std::string_view() : std::string_view(boundary->second));
    }
    return sanitized ? std::move(*sanitized) : std::string(body);
}

std::vector<std::pair<std::string, std::string>> extractJSONFieldsRecursive(std::string_view body, int maxDepth) {
    if (TrimSpace(body).empty()) return {};
    const auto tree = platform::json::ParseFirstValue(body);
    if (!tree) return {};
    return extractJSONFieldsRecursive(*tree, maxDepth);
}

std::vector<std::pair<std::string, std::string>> extractJSONFieldsRecursive(const Tree& firstValue, int maxDepth) {
    std::vector<std::pair<std::string, std::string>> fields;
    // The views last only until the visitor returns, so the pair stores its own copies; returning
    // false keeps the walk going to the end.
    visitJSONFields(firstValue, maxDepth, [&](std::string_view name, std::string_view value) {
        fields.emplace_back(name, value);
        return false;
    });
    return fields;
}

bool visitJSONFields(const Tree& tree, int maxDepth, const JSONFieldVisitor& visit) {
    struct Pending {
        Tree::Index node;
        int depth;
    };
    std::vector<Pending> pending{{0, 0}};
    std::string decodedName;  // a name's \uXXXX escapes decoded, when it has any
    bool stop = false;
    while (!pending.empty() && !stop) {
        // Copied out of the stack, because the pushes below may reallocate it.
        const auto [index, depth] = pending.back();
        pending.pop_back();
        const Tree::Node& n = tree.node(index);
        // The top value has depth 0, so a maxDepth of 0 still reads it. {"a":1,"b":{"c":2}} gives
        // only a at 0, and a then c at 1.
        if (depth > maxDepth || !isContainer(n)) continue;
        // Marks where this container's nested ones begin. They are pushed in document order, and
        // the stack pops from the back, so reversing just that stretch brings the first one out
        // first.
        const size_t firstNested = pending.size();
        ForEachKept(tree, n, [&](Tree::Index item) {
            const Tree::Node& c = tree.node(item);
            if (stop) return;
            if (isContainer(c)) {
                pending.push_back({item, depth + 1});
                return;
            }
            // Scalars directly inside an array have no name to report; only objects and arrays
            // within it are followed.
            if (n.kind != Tree::Kind::Object) return;
            std::string_view value;
            switch (c.kind) {
                case Tree::Kind::String:
                case Tree::Kind::Number: value = tree.text(c); break;
                case Tree::Kind::True: value = "true"; break;
                case Tree::Kind::False: value = "false"; break;
                // A null member is not reported.
                default: return;
            }
            std::string_view name = tree.key(c);
            // Names without a backslash are passed on as views of the tree. A decoded one lives in
            // decodedName, which the next such name overwrites, so a visitor must not keep the
            // view.
            if (name.find('\\') != std::string_view::npos) {
                decodedName = decodeJSONUnicodeEscapes(name);
                name = decodedName;
            }
            stop = visit(name, value);
        });
        // Nested containers are visited after this one's scalars, in document order.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstNested), pending.end());
    }
    return stop;
}

}  // namespace brivel::waf
