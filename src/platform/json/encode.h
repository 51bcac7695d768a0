#pragma once
// JSON text encoding with the conventions of Go's encoding/json encoder: HTML-sensitive
// characters (<, >, &) and U+2028/U+2029 escaped, invalid UTF-8 replaced by \ufffd, floats in
// the shortest form that round-trips (exponent form below 1e-6 and from 1e21 on).
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Returns false (appending nothing) for NaN and infinities, which have no JSON form.
bool AppendFloat(std::string& out, double v);

// Writes the members of one JSON object in the order they are added; Close() ends it.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void Text(std::string_view key, std::string_view v) {
        Key(key);
        AppendString(out_, v);
    }
    void TextOmitEmpty(std::string_view key, std::string_view v) {
        if (!v.empty()) Text(key, v);
    }
    void Int(std::string_view key, int64_t v) {
        Key(key);
        AppendInt(out_, v);
    }
    void IntOmitZero(std::string_view key, int64_t v) {
        if (v != 0) Int(key, v);
    }
    void Uint(std::string_view key, uint64_t v) {
        Key(key);
        AppendUint(out_, v);
    }
    void Bool(std::string_view key, bool v) {
        Key(key);
        out_ += v ? "true" : "false";
    }
    void TrueOmitFalse(std::string_view key, bool v) {
        if (v) Bool(key, v);
    }
    void Raw(std::string_view key, std::string_view json) {
        Key(key);
        out_ += json;
    }
    void Close() { out_.push_back('}'); }

private:
    void Key(std::string_view key) {
        if (!first_) out_.push_back(',');
        first_ = false;
        AppendString(out_, key);
        out_.push_back(':');
    }
    std::string& out_;
    bool first_ = true;
};

}  // namespace platform::json
