#pragma once
// Pure text functions of request inspection: the copy of a request body that patterns are
// matched against (secrets redacted, binary uploads left out, multipart flattened), the
// sensitive-name test, and the JSON field extraction of the request-forgery check.
// None of them fails: input that does not parse is reported as "not sanitised" and the
// caller inspects the raw text. Nesting depth and part counts are bounded, work is linear.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/tree.h"

namespace brivel::waf {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kBinaryFileRedacted = "[binary-file-redacted]";
inline constexpr std::string_view kUnreadable = "[unreadable]";

// Multipart rendering bounds.
inline constexpr int kMaxMultipartParts = 16;
inline constexpr std::size_t kMaxMultipartPartBytes = 2048;

// JSON nesting deeper than this is a decoding error (and the body is inspected raw).
inline constexpr int kMaxJSONNesting = 10000;

// A member, field or part name that holds a secret (password, token, session, otp, ...).
bool isSensitiveBodyKey(std::string_view name);

// The body text to inspect for a request with this Content-Type header value (the first
// value; empty when absent): JSON, form and multipart bodies go through their sanitiser, any
// other body (or one that does not parse, or has nothing to redact) comes back unchanged.
// When firstValue is given and the body comes back unchanged after the JSON sanitiser parsed
// it, *firstValue receives the first JSON value of the body, so that later stages need not
// parse the same text again (it stays empty otherwise).
std::string sanitizeRequestBodyForInspection(std::string_view contentType, std::string_view body,
                                             std::optional<platform::json::Tree>* firstValue = nullptr);

// The three sanitisers: nullopt means "not sanitised, inspect the body as received".
// JSON: exactly one value; sensitive members' values become "[redacted]"; re-serialised
// compactly with members sorted by name and number literals kept verbatim. nullopt when the
// body does not parse or nothing was redacted.
std::optional<std::string> sanitizeJSONBodyForInspection(std::string_view body);
// Form: sensitive fields' values become "[redacted]"; re-encoded sorted by name. nullopt on a
// parse error (malformed escape, ";" separator) or when nothing was redacted.
std::optional<std::string> sanitizeFormBodyForInspection(std::string_view body);
// Multipart: at most 16 parts, each rendered as "\npart name=... content=..." with at most
// 2048 content bytes; nullopt when the boundary is blank or no part could be rendered.
std::optional<std::string> sanitizeMultipartBodyForInspection(std::string_view body, std::string_view boundary);

// Uploaded file content types that are not worth matching (images but SVG, audio, video, archives, ...).
bool isBinaryMultipartContentType(std::string_view contentType);

// Content-Type (first value) is application/json or any "+json" type.
bool isJSONContentType(std::string_view contentType);

// The scalar members (strings as decoded, numbers as their literal text, booleans as
// "true"/"false") of the first JSON value of body, in objects down to maxDepth levels below
// the top (arrays count as levels). Member names have their \uXXXX escapes decoded. Within
// one object a repeated name keeps its last value; members of different objects are all
// returned (in document order), so every value is seen. Empty when the body is blank or its
// first value does not decode; anything after the first value is ignored.
std::vector<std::pair<std::string, std::string>> extractJSONFieldsRecursive(std::string_view body, int maxDepth);
// The same over the first value of a body, already parsed.
std::vector<std::pair<std::string, std::string>> extractJSONFieldsRecursive(const platform::json::Tree& firstValue,
                                                                            int maxDepth);
// The same fields in the same order, handed to visit one at a time as views that hold until
// it returns (nothing is copied); returns true as soon as visit does.
using JSONFieldVisitor = std::function<bool(std::string_view name, std::string_view value)>;
bool visitJSONFields(const platform::json::Tree& firstValue, int maxDepth, const JSONFieldVisitor& visit);

}  // namespace brivel::waf
