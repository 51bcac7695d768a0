#pragma once
// JSON documents for test assertions, read with the platform's reader: a log record or an echoed
// request becomes a small tree of values to compare against.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/tree.h"

namespace testsupport {

class Json {
public:
    using Kind = platform::json::Tree::Kind;

    Kind kind() const { return kind_; }
    // Text of a string, literal of a number; throws for other kinds so a wrong guess fails loudly.
    const std::string& as_string() const { return Expect(Kind::String), text_; }
    int64_t as_int64() const { return Expect(Kind::Number), std::stoll(text_); }
    const std::vector<Json>& as_array() const { return Expect(Kind::Array), items_; }
    const Json& as_object() const { return Expect(Kind::Object), *this; }
    // An array of strings as a vector, for comparing header values.
    std::vector<std::string> strings() const {
        std::vector<std::string> out;
        for (const Json& item : as_array()) out.push_back(item.as_string());
        return out;
    }

    bool contains(const std::string& key) const { return Expect(Kind::Object), members_.contains(key); }
    // A member (for a repeated name, the last); throws std::out_of_range when there is none.
    const Json& at(const std::string& key) const { return Expect(Kind::Object), members_.at(key); }
    const Json& operator[](const std::string& key) const { return at(key); }

    // Throws std::runtime_error when text is not one JSON value.
    static Json Parse(std::string_view text) {
        auto tree = platform::json::ParseValue(text);
        if (!tree) throw std::runtime_error("not JSON: " + std::string(text));
        return From(*tree, tree->root());
    }

private:
    static Json From(const platform::json::Tree& tree, const platform::json::Tree::Node& node) {
        Json v;
        v.kind_ = node.kind;
        if (node.kind == Kind::String || node.kind == Kind::Number) v.text_ = std::string(tree.text(node));
        for (auto i = node.firstChild; i != platform::json::Tree::kNone; i = tree.node(i).nextSibling) {
            const auto& child = tree.node(i);
            if (node.kind == Kind::Array) v.items_.push_back(From(tree, child));
            else v.members_.insert_or_assign(std::string(tree.key(child)), From(tree, child));
        }
        return v;
    }

    void Expect(Kind kind) const {
        if (kind_ != kind) throw std::logic_error("JSON value is of another kind");
    }

    Kind kind_ = Kind::Null;
    std::string text_;
    std::vector<Json> items_;
    std::map<std::string, Json> members_;
};

}  // namespace testsupport
