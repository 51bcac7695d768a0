#pragma once
// Media type values ("text/html; charset=utf-8", "form-data; name=\"a\"") parsed the way Go's
// mime.ParseMediaType parses them, including RFC 2231 parameter continuations and charset
// encodings, so that Content-Type and Content-Disposition headers are read exactly as the
// services behind this one read them.
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::mime {

using Params = std::map<std::string, std::string, std::less<>>;

struct MediaType {
    std::string type;  // lower case, trimmed: "text/html", or one token ("form-data")
    Params params;     // names lower case, values as written (quotes and escapes removed)
};

// Errors: "mime: no media type", "mime: expected slash after first token", "mime: expected token
// after slash", "mime: unexpected content after media subtype", "mime: invalid media parameter",
// "mime: duplicate parameter name".
Result<MediaType> ParseMediaType(std::string_view v);

// Lower-cases ASCII letters and the two other letters whose lower case is ASCII (U+0130 and
// U+212A). Media types and parameter names are only ever compared with ASCII tokens, where this
// gives the same answers as full Unicode lower-casing.
std::string LowerForTokens(std::string_view s);

}  // namespace platform::mime
