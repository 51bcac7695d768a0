#include "platform/http/headers.h"
#include "platform/text.h"

#include <algorithm>
#include <cassert>
#include <array>
#include <cstring>

namespace platform::http {
namespace {

// HTTP's token characters: letters, digits and !#$%&'*+-.^_`|~.
constexpr text::ByteSet kTokenChars =
    text::ByteSet("!#$%&'*+-.^_`|~").AddRange('0', '9').AddRange('a', 'z').AddRange('A', 'Z');

unsigned char LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

namespace {

// Writes key into out in canonical form, in one pass over out's own bytes: a name with a byte
// outside the token set (rare) is copied again as it came.
void AssignCanonical(std::string& out, std::string_view key) {
    // Each byte in the case it takes at the start of a word and inside one; 0 for a byte that
    // is not a token character.
    static constexpr auto kCased = [] {
        std::array<std::array<char, 256>, 2> cased{};  // [0]: inside a word, [1]: starting one
        for (unsigned c = 0; c < 256; ++c) {
            if (!kTokenChars.Contains(static_cast<unsigned char>(c))) continue;
            const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
            cased[0][c] = static_cast<char>(upper ? c + 32 : c);
            cased[1][c] = static_cast<char>(lower ? c - 32 : c);
        }
        return cased;
    }();
    out.assign(key);
    // Through plain pointers: stores into the string's own bytes would otherwise make the
    // compiler reload its size and data on every byte. Word by word: the first byte of a word
    // (at the start or after '-') is upper-cased, the rest lowered.
    char* const dst = out.data();
    const auto* const src = reinterpret_cast<const unsigned char*>(key.data());
    const size_t n = key.size();
    const auto& starting = kCased[1];
    const auto& inside = kCased[0];
    size_t i = 0;
    while (i < n) {
        // At the start of a word.
        if (src[i] == '-') {
            dst[i++] = '-';  // an empty word: the next byte starts one too
            continue;
        }
        char cased = starting[src[i]];
        if (cased == 0) break;
        dst[i++] = cased;
        for (; i < n && src[i] != '-'; ++i) {
            cased = inside[src[i]];
            if (cased == 0) break;
            dst[i] = cased;
        }
        if (i < n && src[i] != '-') break;  // stopped at a byte outside the token set
        if (i < n) dst[i++] = '-';
    }
    if (i < n) out.assign(key);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
    std::string out;
    AssignCanonical(out, key);
    return out;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!kTokenChars.Contains(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// FNV-1a over the case-folded bytes.
size_t HeaderNameHash(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= LowerAscii(c);
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
}

const Headers::Field* Headers::Find(std::string_view key) const {
    if (!(lengths_ & LengthBit(key.size()))) return nullptr;
    if (index_.active()) {
        const auto named = [&](size_t i) { return text::AsciiEqualFold(fields_[i].name, key); };
        const auto at = index_.Find(HeaderNameHash(key), named);
        return at ? &fields_[*at] : nullptr;
    }
    for (const auto& f : fields_) {
        if (text::AsciiEqualFold(f.name, key)) return &f;
    }
    return nullptr;
}

Headers::Field* Headers::FindMutable(std::string_view key) {
    return const_cast<Field*>(static_cast<const Headers*>(this)->Find(key));
}

// find_first_of would test every byte against the set with a call of its own; two memchr
// scans cost a fraction of that on a value with no line break, the usual case.
void AppendValueOnOneLine(std::string& out, std::string_view value) {
    const auto lineBreak = [](std::string_view s) {
        const void* cr = std::memchr(s.data(), '\r', s.size());
        const size_t end = cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - s.data()) : s.size();
        const void* lf = std::memchr(s.data(), '\n', end);
        return lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - s.data()) : end;
    };
    for (size_t at = lineBreak(value); at < value.size(); at = lineBreak(value)) {
        out.append(value.substr(0, at));
        out += ' ';
        value.remove_prefix(at + 1);
    }
    out.append(value);
}

template <class SetName>
Headers::Field& Headers::NewField(SetName setName) {
    if (fields_.capacity() == 0) fields_.reserve(kReservedFields);
    Field& f = fields_.emplace_back();
    setName(f.name);
    lengths_ |= LengthBit(f.name.size());
    if (fields_.size() > kIndexThreshold) index_.Add(fields_.size(), [this](size_t i) { return HashAt(i); });
    return f;
}

Headers::Field& Headers::Named(std::string_view key, bool canonical) {
    if (Field* f = FindMutable(key)) return *f;
    if (canonical) return NewField([key](std::string& name) { name.assign(key); });
    return NewField([key](std::string& name) { AssignCanonical(name, key); });
}

void Headers::AppendField(Field&& field) {
    NewField([&](std::string& name) { name = std::move(field.name); }).values = std::move(field.values);
}

void Headers::Reindex() {
    if (fields_.size() <= kIndexThreshold) {
        index_.Release();
    } else {
        index_.Build(fields_.size(), [this](size_t i) { return HashAt(i); });
    }
}

void Headers::Add(std::string_view key, std::string_view value) { Named(key, false).values.emplace_back(value); }

void Headers::AddCanonical(std::string_view canonical, std::string_view value) {
    assert(CanonicalHeaderKey(canonical) == canonical);
    Named(canonical, true).values.emplace_back(value);
}

void Headers::AddAll(Headers&& other) {
    // other's names are canonical already, which is what Add would make of them.
    for (Field& f : other.fields_) {
        if (Field* mine = FindMutable(f.name)) {
            for (std::string& v : f.values) mine->values.push_back(std::move(v));
        } else {
            AppendField(std::move(f));
        }
    }
    other.clear();
}

namespace {

// Leaves one value, reusing the room of a single one (assign copes with a value that views
// itself); with several, the new value is copied before any is dropped, as it may view one.
void ReplaceValues(FieldValues& values, std::string_view value) {
    if (values.empty()) {
        values.emplace_back(value);
    } else if (values.size() == 1) {
        values.front().assign(value);
    } else {
        values.assign(1, std::string(value));
    }
}

}  // namespace

void Headers::Set(std::string_view key, std::string_view value) { ReplaceValues(Named(key, false).values, value); }

void Headers::SetCanonical(std::string_view canonical, std::string_view value) {
    assert(CanonicalHeaderKey(canonical) == canonical);
    ReplaceValues(Named(canonical, true).values, value);
}

void Headers::Del(std::string_view key) {
    if (index_.active()) {
        // One field per name: the index says where it is, or that there is nothing to do.
        const Field* f = Find(key);
        if (f == nullptr) return;
        fields_.erase(fields_.begin() + (f - fields_.data()));
        Reindex();
        return;
    }
    std::erase_if(fields_, [&](const Field& f) { return text::AsciiEqualFold(f.name, key); });
}

std::string Headers::Get(std::string_view key) const { return std::string(GetView(key)); }

std::string_view Headers::GetView(std::string_view key) const {
    const Field* f = Find(key);
    if (f == nullptr || f->values.empty()) return {};
    return f->values.front();
}

const FieldValues* Headers::Values(std::string_view key) const {
    const Field* f = Find(key);
    return f ? &f->values : nullptr;
}

FieldValues* Headers::MutableValues(std::string_view key) {
    Field* f = FindMutable(key);
    return f ? &f->values : nullptr;
}

}  // namespace platform::http
