#pragma once
// Header map in the shape handlers expect: field names in canonical form ("Content-Type"),
// every value of a repeated field kept in arrival order. Field order is first-arrival order,
// which is also the order in which a response's fields go on the wire.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/position_index.h"

namespace platform::http {

// Canonical MIME header key: first letter and every letter after '-' upper case, the rest
// lower case. Keys holding a space or a byte that is not a token character are left as they are.
std::string CanonicalHeaderKey(std::string_view key);

// Whether s is an HTTP token (one or more of the bytes a field name may hold).
bool IsToken(std::string_view s);

// A hash of a field name that agrees with text::AsciiEqualFold: names equal but for ASCII case
// hash alike.
size_t HeaderNameHash(std::string_view name);

// Appends a field value with every CR and LF written as a space, so that the value cannot end
// the line it goes out on.
void AppendValueOnOneLine(std::string& out, std::string_view value);

// The values of one field in arrival order. Nearly every field carries one value, which is held
// inside the field itself; only a repeated field allocates room for more.
using FieldValues = boost::container::small_vector<std::string, 1>;

class Headers {
public:
    struct Field {
        std::string name;  // canonical
        FieldValues values;
    };

    // Appends a value (the key is canonicalised).
    void Add(std::string_view key, std::string_view value);
    // The same for a key already in canonical form.
    void AddCanonical(std::string_view canonical, std::string_view value);
    // Replaces all values of key with one value.
    void Set(std::string_view key, std::string_view value);
    // The same for a key already in canonical form (a name written in the code).
    void SetCanonical(std::string_view canonical, std::string_view value);
    void Del(std::string_view key);
    // Removes every field whose canonical name satisfies pred, in one pass.
    template <class Pred>
    void DelIf(Pred pred) {
        const auto before = fields_.size();
        std::erase_if(fields_, [&](const Field& f) { return pred(std::string_view(f.name)); });
        if (fields_.size() != before) Reindex();
    }
    // First value, or empty text.
    std::string Get(std::string_view key) const;
    // The same without a copy: valid until the map next changes.
    std::string_view GetView(std::string_view key) const;
    bool Has(std::string_view key) const { return Find(key) != nullptr; }
    // All values, or null when the field is absent.
    const FieldValues* Values(std::string_view key) const;
    FieldValues* MutableValues(std::string_view key);
    // The field named key (compared without regard to ASCII case), or null.
    const Field* Find(std::string_view key) const;
    // Adds every value of other as Add would, in other's order, moving instead of copying.
    void AddAll(Headers&& other);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    size_t size() const { return fields_.size(); }
    void clear() {
        fields_.clear();
        index_.Clear();
        lengths_ = 0;
    }

private:
    // Up to this many distinct names a linear scan is fastest; past it a hash index keeps
    // adding fields linear in their number, so a request with tens of thousands of names
    // cannot stall an event loop.
    static constexpr size_t kIndexThreshold = 32;
    // A browser's GET and a typical answer fit in this many without the vector growing. (24,
    // which a POST would need too, was measured: the doubling from it leaves a message of tens
    // of thousands of names with a third more room than it uses.)
    static constexpr size_t kReservedFields = 16;

    Field* FindMutable(std::string_view key);
    // A new field at the end, without values yet, its name written in place by setName; the
    // reference lasts until the next field is added.
    template <class SetName>
    Field& NewField(SetName setName);
    // The field named key, or a new one without values; canonical says the key is written
    // in canonical form already (otherwise the new field's name is made canonical).
    Field& Named(std::string_view key, bool canonical);
    void AppendField(Field&& field);
    void Reindex();
    size_t HashAt(size_t position) const { return HeaderNameHash(fields_[position].name); }

    // Holds room for kReservedFields from the first one on.
    std::vector<Field> fields_;
    // fields_ by case-folded name, once there are more than kIndexThreshold of them.
    PositionIndex index_;
    // Bit n set when a name n bytes long (63 or more for bit 63) may be present: most lookups
    // are for fields a message does not have, and their length alone tells. Bits are set as
    // fields are added and left set when fields go, which only costs a scan.
    uint64_t lengths_ = 0;
    static uint64_t LengthBit(size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); }
};

}  // namespace platform::http
