#include "platform/http/headers.h"

#include <algorithm>

namespace platform::http {
namespace {

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Compares a stored canonical name with a key of any case.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
    for (unsigned char c : key) {
        if (!IsTokenChar(c)) return std::string(key);
    }
    std::string out(key);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        upper = (c == '-');
    }
    return out;
}

const Headers::Field* Headers::Find(std::string_view key) const {
    for (const auto& f : fields_) {
        if (EqualFold(f.name, key)) return &f;
    }
    return nullptr;
}

Headers::Field* Headers::Find(std::string_view key) {
    return const_cast<Field*>(static_cast<const Headers*>(this)->Find(key));
}

void Headers::Add(std::string_view key, std::string_view value) {
    if (Field* f = Find(key)) {
        f->values.emplace_back(value);
        return;
    }
    fields_.push_back(Field{CanonicalHeaderKey(key), {std::string(value)}});
}

void Headers::AddCanonical(std::string name, std::string value) {
    for (auto& f : fields_) {
        if (f.name == name) {
            f.values.push_back(std::move(value));
            return;
        }
    }
    fields_.push_back(Field{std::move(name), {std::move(value)}});
}

void Headers::Set(std::string_view key, std::string_view value) {
    if (Field* f = Find(key)) {
        f->values.assign(1, std::string(value));
        return;
    }
    fields_.push_back(Field{CanonicalHeaderKey(key), {std::string(value)}});
}

void Headers::Del(std::string_view key) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return EqualFold(f.name, key); }),
                  fields_.end());
}

std::string Headers::Get(std::string_view key) const {
    const Field* f = Find(key);
    if (f == nullptr || f->values.empty()) return {};
    return f->values.front();
}

const std::vector<std::string>* Headers::Values(std::string_view key) const {
    const Field* f = Find(key);
    return f ? &f->values : nullptr;
}

std::vector<std::string>* Headers::MutableValues(std::string_view key) {
    Field* f = Find(key);
    return f ? &f->values : nullptr;
}

}  // namespace platform::http
