#pragma once
// Media types by file name extension, for serving files whose bytes alone are ambiguous
// (style sheets and scripts sniff as plain text).
#include <string_view>

namespace platform::http {

// The media type for an extension with its leading dot (".css" -> "text/css; charset=utf-8");
// empty when the extension is not known. Matching tries the extension as given, then in lower
// case. Text types carry "; charset=utf-8".
std::string_view TypeByExtension(std::string_view ext);

}  // namespace platform::http
