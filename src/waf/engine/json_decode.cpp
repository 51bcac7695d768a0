/*
 * Parses JSON text into a tree of values and copies parts of that tree into typed variables. Parse
 * makes two passes: a scanner checks the syntax of the whole text and words the error, then a
 * builder makes the tree with hardly a check of its own, relying on the first pass. Both keep open
 * containers on their own stack instead of recursing. The decoder records its first mismatch and
 * carries on with the other fields, so callers must ask status() at the end and may find variables
 * partly filled.
 */
#include "waf/engine/json_decode.h"

#include "platform/strconv.h"
#include "platform/utf8.h"
#include "waf/engine/match_text.h"
#include "waf/engine/text.h"

namespace brivel::waf::json {
namespace {

// Push adds before it compares, so 10000 open containers are accepted and the next one fails.
constexpr size_t kMaxNestingDepth = 10000;

// Just the four blanks that JSON allows between tokens. The library's isspace would also let
// vertical tab and form feed through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Accepts these characters in any order, which is enough for Builder because Scanner has already
// checked the form of the number.
bool IsNumberChar(char c) { return IsDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }
bool IsSimpleEscape(char c) {
    return c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '\\' || c == '/' || c == '"';
}

// The character in an error message: the byte read as a code point, in single quotes with
// the escapes of a quoted literal.
std::string QuoteChar(unsigned char c) {
    // Handled apart because the escaping is the reverse of a double-quoted literal: here the
    // single quote needs a backslash and the double quote does not.
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    std::string utf8;
    if (c < 0x80) {
        utf8 += static_cast<char>(c);
    } else {
        // Two-byte UTF-8 for 0x80 to 0xFF: byte 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    const std::string quoted = platform::strconv::Quote(utf8);
    // Replaces the surrounding double quotes with single ones.
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// The syntax check: a byte-at-a-time state machine with an explicit stack of open containers.
class Scanner {
public:
    // The state is not reset at the start, so one scanner checks one text.
    platform::Status Check(std::string_view data) {
        for (char c : data) {
            if (!Step(c)) return platform::Fail(error_);
        }
        if (endTop_) return {};
        // A top-level value counts as complete only when the next character is seen, so "12" needs
        // this extra space to end. "[1" accepts the space too, but its array is still open, so it
        // gets the end-of-input error below. A cut-off "tru" fails on the space itself.
        if (!Step(' ')) return platform::Fail(error_);
        if (endTop_) return {};
        return platform::Fail("unexpected end of JSON input");
    }

private:
    // Most names tell what has been read so far: Dot0 has a digit after the point, Tru has three
    // letters of true. EndValue follows a complete key as well as a complete value.
    enum class State {
        BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
        InString, InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123,
        Neg, One, Zero, Dot, Dot0, E, ESign, E0,
        T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul,
    };
    // Position within an open container: ObjectKey lasts until the colon, ObjectValue from the
    // colon to the comma or closing brace.
    enum class Container { ObjectKey, ObjectValue, ArrayValue };

    bool Fail(char c, std::string_view context) {
        error_ = "invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " + std::string(context);
        return false;
    }

    bool Push(char c, Container k) {
        stack_.push_back(k);
        if (stack_.size() <= kMaxNestingDepth) return true;
        return Fail(c, "exceeded max depth");
    }

    bool Literal(char c, char want, State next, std::string_view context) {
        if (c != want) return Fail(c, context);
        state_ = next;
        return true;
    }

    bool BeginValue(char c) {
        if (IsSpace(c)) return true;
        switch (c) {
            case '{': state_ = State::BeginStringOrEmpty; return Push(c, Container::ObjectKey);
            case '[': state_ = State::BeginValueOrEmpty; return Push(c, Container::ArrayValue);
            case '"': state_ = State::InString; return true;
            case '-': state_ = State::Neg; return true;
            // Zero takes no further digit, so "01" is refused at the 1.
            case '0': state_ = State::Zero; return true;
            case 't': state_ = State::T; return true;
            case 'f': state_ = State::F; return true;
            case 'n': state_ = State::N; return true;
            default:
                if (c >= '1' && c <= '9') {
                    state_ = State::One;
                    return true;
                }
                return Fail(c, "looking for beginning of value");
        }
    }

    // Judges the character after a complete key or value. A number has no end mark, so its states
    // pass on the first character that is not part of it, and that character may be the comma or
    // bracket that is due.
    bool EndValue(char c) {
        // With no container open, the finished value is the top-level one and only blanks may
        // follow.
        if (stack_.empty()) {
            state_ = State::EndTop;
            endTop_ = true;
            return EndTop(c);
        }
        state_ = State::EndValue;
        if (IsSpace(c)) return true;
        switch (stack_.back()) {
            // A key ends like any other string. It is this entry on the stack that makes a colon
            // due instead of a comma.
            case Container::ObjectKey:
                if (c == ':') {
                    stack_.back() = Container::ObjectValue;
                    state_ = State::BeginValue;
                    return true;
                }
                return Fail(c, "after object key");
            case Container::ObjectValue:
                if (c == ',') {
                    stack_.back() = Container::ObjectKey;
                    // Not BeginStringOrEmpty, so a closing brace right after a comma is refused,
                    // as in {"a":1,}.
                    state_ = State::BeginString;
                    return true;
                }
                if (c == '}') {
                    // The state is already EndValue, so the closed container now counts as a
                    // finished value of the one around it. In [[1]] each bracket pops one level
                    // this way.
                    stack_.pop_back();
                    return true;
                }
                return Fail(c, "after object key:value pair");
            case Container::ArrayValue:
                if (c == ',') {
                    // BeginValue does not accept a closing bracket, so [1,] is refused while []
                    // passes through BeginValueOrEmpty.
                    state_ = State::BeginValue;
                    return true;
                }
                if (c == ']') {
                    stack_.pop_back();
                    return true;
                }
                return Fail(c, "after array element");
        }
        return true;
    }

    bool EndTop(char c) {
        if (!IsSpace(c)) return Fail(c, "after top-level value");
        return true;
    }

    bool Step(char c) {
        switch (state_) {
            case State::BeginValueOrEmpty:
                if (IsSpace(c)) return true;
                if (c == ']') return EndValue(c);
                return BeginValue(c);
            case State::BeginValue:
                return BeginValue(c);
            case State::BeginStringOrEmpty:
                if (IsSpace(c)) return true;
                if (c == '}') {
                    // EndValue accepts a closing brace only after a key and value, so an empty
                    // object is put in that position first.
                    stack_.back() = Container::ObjectValue;
                    return EndValue(c);
                }
                [[fallthrough]];
            case State::BeginString:
                if (IsSpace(c)) return true;
                if (c == '"') {
                    state_ = State::InString;
                    return true;
                }
                return Fail(c, "looking for beginning of object key string");
            case State::EndValue:
                return EndValue(c);
            case State::EndTop:
                return EndTop(c);
            case State::InString:
                if (c == '"') {
                    // The same for keys and values; the top of the stack tells them apart at the
                    // next character.
                    state_ = State::EndValue;
                    return true;
                }
                if (c == '\\') {
                    state_ = State::InStringEsc;
                    return true;
                }
                // Compared as unsigned because bytes from 0x80 up are negative where char is
                // signed and would be refused as control characters. Malformed UTF-8 passes here
                // and is replaced in Unquote.
                if (static_cast<unsigned char>(c) < 0x20) return Fail(c, "in string literal");
                return true;
            case State::InStringEsc:
                if (IsSimpleEscape(c)) {
                    state_ = State::InString;
                    return true;
                }
                if (c == 'u') {
                    state_ = State::InStringEscU;
                    return true;
                }
                return Fail(c, "in string escape code");
            case State::InStringEscU:
            case State::InStringEscU1:
            case State::InStringEscU12:
            case State::InStringEscU123:
                if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
                state_ = state_ == State::InStringEscU    ? State::InStringEscU1
                         : state_ == State::InStringEscU1  ? State::InStringEscU12
                         : state_ == State::InStringEscU12 ? State::InStringEscU123
                                                           : State::InString;
                return true;
            case State::Neg:
                if (c == '0') {
                    state_ = State::Zero;
                    return true;
                }
                if (c >= '1' && c <= '9') {
                    state_ = State::One;
                    return true;
                }
                return Fail(c, "in numeric literal");
            case State::One:
                if (IsDigit(c)) return true;
                // After its digits, such a number may go on just as one that starts with 0.
                [[fallthrough]];
            case State::Zero:
                if (c == '.') {
                    state_ = State::Dot;
                    return true;
                }
                if (c == 'e' || c == 'E') {
                    state_ = State::E;
                    return true;
                }
                return EndValue(c);
            case State::Dot:
                if (IsDigit(c)) {
                    state_ = State::Dot0;
                    return true;
                }
                // At least one digit must follow the point, so "1." and "1.e5" are refused.
                return Fail(c, "after decimal point in numeric literal");
            case State::Dot0:
                if (IsDigit(c)) return true;
                if (c == 'e' || c == 'E') {
                    state_ = State::E;
                    return true;
                }
                return EndValue(c);
            case State::E:
                if (c == '+' || c == '-') {
                    state_ = State::ESign;
                    return true;
                }
                // The sign is optional, but a digit is required either way, so "1e" and "1e+" are
                // refused.
                [[fallthrough]];
            case State::ESign:
                if (IsDigit(c)) {
                    state_ = State::E0;
                    return true;
                }
                return Fail(c, "in exponent of numeric literal");
            case State::E0:
                if (IsDigit(c)) return true;
                return EndValue(c);
            case State::T: return Literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
            case State::Tr: return Literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
            case State::Tru: return Literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
            case State::F: return Literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
            case State::Fa: return Literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
            case State::Fal: return Literal(c, 's', State::Fals, "in literal false (expecting 's')");
            case State::Fals: return Literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
            case State::N: return Literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
            case State::Nu: return Literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
            case State::Nul: return Literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
        }
        return true;
    }

    State state_ = State::BeginValue;
    std::vector<Container> stack_;
    bool endTop_ = false;
    std::string error_;
};

int Hex4(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        if (!IsHex(c)) return -1;
        // Setting bit 0x20 lowers a letter: 'F' becomes 'f', and 'f' - 'a' + 10 is 15.
        v = v * 16 + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// The decoded text of a string literal (quotes included in `lit`, already checked).
std::string Unquote(std::string_view lit) {
    const std::string_view s = lit.substr(1, lit.size() - 2);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c != '\\') {
            const Rune r = DecodeRune(s, i);
            // A width of 1 marks a byte that is not valid UTF-8. A genuine U+FFFD in the text is
            // three bytes wide and is copied as it stands.
            if (r.cp == 0xFFFD && r.width == 1) {
                platform::utf8::Append(out, 0xFFFD);
            } else {
                out.append(s.substr(i, r.width));
            }
            i += r.width;
            continue;
        }
        // Within bounds, because the syntax check lets no string end right after a backslash.
        const char e = s[i + 1];
        switch (e) {
            case 'b': out += '\b'; i += 2; continue;
            case 'f': out += '\f'; i += 2; continue;
            case 'n': out += '\n'; i += 2; continue;
            case 'r': out += '\r'; i += 2; continue;
            case 't': out += '\t'; i += 2; continue;
            case 'u': break;
            // The backslash, slash and double quote stand for themselves.
            default: out += e; i += 2; continue;
        }
        // Cannot be -1 here, since the scanner has seen four hex digits after the u.
        char32_t r = static_cast<char32_t>(Hex4(s, i));
        i += 6;
        if (r >= 0xD800 && r < 0xE000) {
            const int low = Hex4(s, i);
            if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                platform::utf8::Append(out, 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
                i += 6;
                continue;
            }
            r = 0xFFFD;
        }
        platform::utf8::Append(out, r);
    }
    return out;
}

// Builds the tree of a text that passed the syntax check.
class Builder {
public:
    explicit Builder(std::string_view data) : data_(data) {}

    // Each turn starts at the first character of a value or at blanks before it. ReadKey and
    // Attach keep this true by stopping just past a colon or comma. Indexes need no bounds test
    // here, as a checked text cannot end before its top-level value does.
    Value Build() {
        while (true) {
            SkipSpace();
            const char c = data_[pos_];
            if (c == '{' || c == '[') {
                Frame f;
                f.start = pos_;
                f.value.kind = c == '{' ? Value::Kind::Object : Value::Kind::Array;
                stack_.push_back(std::move(f));
                ++pos_;
                SkipSpace();
                // Either bracket will do, because the scanner has already matched them.
                if (data_[pos_] == '}' || data_[pos_] == ']') {
                    // Moved past the bracket before Pop, which ends the raw text at the current
                    // position.
                    ++pos_;
                    if (Attach(Pop())) return std::move(result_);
                    continue;
                }
                // An object's first key is read here and later ones in Attach, so that the key is
                // in the frame before its value comes.
                if (stack_.back().value.kind == Value::Kind::Object) ReadKey();
                continue;
            }
            Value v = Scalar();
            if (Attach(std::move(v))) return std::move(result_);
        }
    }

private:
    struct Frame {
        Value value;
        size_t start = 0;
        // The key whose value is being read. Attach moves it into the member list and ReadKey sets
        // the next.
        std::string key;
    };

    void SkipSpace() {
        while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
    }

    void ReadKey() {
        SkipSpace();
        const size_t start = pos_;
        SkipString();
        stack_.back().key = Unquote(data_.substr(start, pos_ - start));
        SkipSpace();
        ++pos_;  // ':'
    }

    void SkipString() {
        ++pos_;
        while (data_[pos_] != '"') pos_ += data_[pos_] == '\\' ? 2 : 1;
        ++pos_;
    }

    Value Scalar() {
        Value v;
        const size_t start = pos_;
        const char c = data_[pos_];
        if (c == '"') {
            SkipString();
            v.kind = Value::Kind::String;
            v.text = Unquote(data_.substr(start, pos_ - start));
        } else if (c == 't' || c == 'f' || c == 'n') {
            // The first letter is enough after the syntax check: false has 5 characters, true and
            // null have 4.
            pos_ += c == 'f' ? 5 : 4;
            v.kind = c == 'n' ? Value::Kind::Null : Value::Kind::Bool;
            v.boolean = c == 't';
        } else {
            while (pos_ < data_.size() && IsNumberChar(data_[pos_])) ++pos_;
            v.kind = Value::Kind::Number;
            // Kept as text, so no digits are lost. Converting, and failing on range, is left to
            // Decoder::Int.
            v.text = std::string(data_.substr(start, pos_ - start));
        }
        v.raw = data_.substr(start, pos_ - start);
        return v;
    }

    // Adds a finished value to the open container (or makes it the result); returns true when
    // the top-level value is complete. Then moves past the separator or closes containers.
    bool Attach(Value v) {
        // In [[1]] the 1 joins the inner array, the first bracket pops that array into v, the next
        // turn adds it to the outer array, and the last bracket pops that one, which becomes the
        // result as the stack is now empty.
        while (true) {
            if (stack_.empty()) {
                result_ = std::move(v);
                return true;
            }
            Frame& top = stack_.back();
            if (top.value.kind == Value::Kind::Object) {
                top.value.members.emplace_back(std::move(top.key), std::move(v));
            } else {
                top.value.items.push_back(std::move(v));
            }
            SkipSpace();
            // Also steps past the character, so that a closing bracket is part of the container's
            // raw text.
            const char c = data_[pos_++];
            if (c == ',') {
                if (top.value.kind == Value::Kind::Object) ReadKey();
                return false;
            }
            // '}' or ']': the container is complete and becomes the value to attach.
            v = Pop();
        }
    }

    Value Pop() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        f.value.raw = data_.substr(f.start, pos_ - f.start);
        return std::move(f.value);
    }

    std::string_view data_;
    size_t pos_ = 0;
    std::vector<Frame> stack_;
    Value result_;
};

}  // namespace

Value::~Value() {
    // Ends the recursion: the values handled below have lost their children before they are
    // destroyed.
    if (items.empty() && members.empty()) return;
    // Descendants are collected here and freed one by one, because destroying them through their
    // parents would nest a call for each level, up to the 10000 that the parser accepts.
    std::vector<Value> pending;
    const auto takeChildren = [&pending](Value& v) {
        for (Value& item : v.items) pending.push_back(std::move(item));
        for (auto& member : v.members) pending.push_back(std::move(member.second));
        // Moved-from children are still elements, so they are removed to let the early return
        // above apply.
        v.items.clear();
        v.members.clear();
    };
    takeChildren(*this);
    while (!pending.empty()) {
        // Moved out first, since takeChildren may grow the list and so invalidate a reference to
        // its last element.
        Value v = std::move(pending.back());
        pending.pop_back();
        takeChildren(v);
    }
}

platform::Result<Value> Parse(std::string_view data) {
    Scanner scanner;
    // Builder must not run on a text that failed, as it indexes without testing for the end.
    if (auto st = scanner.Check(data); !st) return platform::Fail(st.error());
    return Builder(data).Build();
}

std::string_view KindName(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Number: return "number";
        case Value::Kind::String: return "string";
        case Value::Kind::Array: return "array";
        case Value::Kind::Object: return "object";
    }
    return "";
}

// The struct name is replaced while the path grows. A field "name" of Inner within field "outer"
// of Outer is therefore reported as Inner.outer.name.
Decoder::FieldScope::FieldScope(Decoder& d, std::string_view structName, std::string_view field)
    : d_(d), savedStruct_(d.struct_) {
    d_.struct_ = structName;
    d_.path_.emplace_back(field);
}

// Undoes only the latest entry, so scopes must end in the reverse order of their creation, as
// local variables do.
Decoder::FieldScope::~FieldScope() {
    d_.path_.pop_back();
    d_.struct_ = std::move(savedStruct_);
}

void Decoder::MismatchText(std::string_view valueText, std::string_view typeName) {
    // The first mismatch wins; later ones would overwrite the field it names.
    if (!error_.empty()) return;
    error_ = "json: cannot unmarshal " + std::string(valueText);
    if (!struct_.empty() || !path_.empty()) {
        std::string field;
        for (const std::string& p : path_) {
            if (!field.empty()) field += '.';
            field += p;
        }
        error_ += " into Go struct field " + struct_ + "." + field;
    } else {
        error_ += " into Go value";
    }
    error_ += " of type " + std::string(typeName);
}

void Decoder::Mismatch(const Value& v, std::string_view typeName) { MismatchText(KindName(v), typeName); }

void Decoder::String(const Value& v, std::string& out) {
    // A null leaves the variable as it was, here and in Bool and Int, so a default set beforehand
    // survives.
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::String) return Mismatch(v, "string");
    out = v.text;
}

void Decoder::Bool(const Value& v, bool& out) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Bool) return Mismatch(v, "bool");
    out = v.boolean;
}

void Decoder::Int(const Value& v, int64_t& out) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Number) return Mismatch(v, "int");
    auto n = platform::strconv::ParseInt(v.text, 10);
    // A valid JSON number that is no integer, such as 1.5, is reported with its text, while other
    // kinds are reported by kind name.
    if (!n) return MismatchText("number " + v.text, "int");
    out = *n;
}

void Decoder::Strings(const Value& v, std::vector<std::string>& out) {
    if (v.kind == Value::Kind::Null) {
        // Unlike the scalar readers, a null here empties the target.
        out.clear();
        return;
    }
    if (v.kind != Value::Kind::Array) return Mismatch(v, "[]string");
    out.resize(v.items.size());
    // An item of the wrong kind records a mismatch and the rest are still read. A null item leaves
    // the text already at its place, which is empty for a place that resize added.
    for (size_t i = 0; i < v.items.size(); ++i) String(v.items[i], out[i]);
}

bool Decoder::NameIs(std::string_view key, std::string_view field) { return EqualFold(key, field); }

platform::Status Decoder::status() const {
    if (error_.empty()) return {};
    return platform::Fail(error_);
}

void Decoder::Record(const Value& v, std::string_view typeName, std::string_view structName,
                     std::initializer_list<Field> fields) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Object) return Mismatch(v, typeName);
    // Members are taken in input order and keys no field matches are ignored. When a key is
    // repeated, or differs only in case, a later string, number or boolean of the right kind
    // overwrites the earlier one.
    for (const auto& [key, member] : v.members) {
        for (const Field& field : fields) {
            if (!NameIs(key, field.name)) continue;
            // Lives through the visit below, so a mismatch found there carries this field in its
            // path.
            FieldScope scope(*this, structName, field.name);
            // The type of the target picks the reader. An alternative that is none of the four
            // pointers is called with the member, which lets a caller decode nested values itself.
            std::visit(
                [&](auto& into) {
                    using T = std::decay_t<decltype(into)>;
                    if constexpr (std::is_same_v<T, std::string*>) String(member, *into);
                    else if constexpr (std::is_same_v<T, int64_t*>) Int(member, *into);
                    else if constexpr (std::is_same_v<T, bool*>) Bool(member, *into);
                    else if constexpr (std::is_same_v<T, std::vector<std::string>*>) Strings(member, *into);
                    else into(member);
                },
                field.into);
            // The first field that matches takes the member, so no two fields are filled from one
            // key.
            break;
        }
    }
}

}  // namespace brivel::waf::json
