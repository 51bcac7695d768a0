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

}  // namespace platform::json
