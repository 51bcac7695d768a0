#pragma once
// JSON decoding with the rules of the decoder that the coordinator's rule data is exchanged
// with (Go's encoding/json): the same accepted syntax, the same error texts ("unexpected end
// of JSON input", "invalid character 'x' looking for beginning of value"), nesting limited to
// 10000 levels, strings unescaped with lone surrogates and invalid UTF-8 bytes read as U+FFFD,
// numbers kept as their literal text. Scanning and building are iterative: deep nesting
// cannot exhaust the stack.
//
// On top of the tree, Decoder maps objects onto records the way that decoder does: member
// names matched ignoring case, later duplicates winning, unknown members ignored, null
// leaving a scalar alone and emptying a list, and the first type mismatch reported as
// "json: cannot unmarshal <kind> into Go struct field <Struct>.<path> of type <type>".
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace brivel::waf::json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a number's literal text, or a string's decoded text
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in document order, duplicates kept
    std::string_view raw;  // this value's bytes in the input, as given to Parse

    Value() = default;
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Tears down nested children iteratively, so a 10000-level tree does not recurse.
    ~Value();
};

// The input must hold exactly one JSON value, with white space around it at most.
platform::Result<Value> Parse(std::string_view data);

// The kind word used in type-mismatch messages: "string", "number", "bool", "array", "object".
std::string_view KindName(const Value& v);

// Collects the first type mismatch while a tree is mapped onto records.
class Decoder {
public:
    // Enters the member `field` of the record named `structName` (for error paths).
    class FieldScope {
    public:
        FieldScope(Decoder& d, std::string_view structName, std::string_view field);
        ~FieldScope();
        FieldScope(const FieldScope&) = delete;
        FieldScope& operator=(const FieldScope&) = delete;

    private:
        Decoder& d_;
        std::string savedStruct_;
    };

    // Fields: null leaves a scalar unchanged and empties a list; a mismatch is recorded.
    void String(const Value& v, std::string& out);
    void Bool(const Value& v, bool& out);
    void Int(const Value& v, int64_t& out);
    void Strings(const Value& v, std::vector<std::string>& out);

    // Records a mismatch of v against the Go type named typeName ("waf.RuleCondition").
    void Mismatch(const Value& v, std::string_view typeName);

    // One field of a record: its name and where a member's value goes (a custom reader for
    // anything else, such as a list of records or a value kept as raw text).
    struct Field {
        std::string_view name;
        std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*, std::function<void(const Value&)>> into;
    };
    // Maps an object onto the record the fields describe: null leaves it unchanged, another kind
    // is a mismatch against typeName ("waf.remoteRule"); each member goes to the first field its
    // name matches (NameIs), read under FieldScope(structName, field); others are ignored.
    void Record(const Value& v, std::string_view typeName, std::string_view structName,
                std::initializer_list<Field> fields);

    // Whether a member named `key` goes to the record field named `field` (exact, or equal
    // ignoring case). Records walk their members in document order, so the last member that
    // goes to a field wins and the first mismatch in the document is the one reported.
    static bool NameIs(std::string_view key, std::string_view field);

    bool failed() const { return !error_.empty(); }
    platform::Status status() const;

private:
    void MismatchText(std::string_view valueText, std::string_view typeName);

    std::string struct_;
    std::vector<std::string> path_;
    std::string error_;
};

}  // namespace brivel::waf::json
