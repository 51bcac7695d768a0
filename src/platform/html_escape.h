#pragma once
// Escaping text for HTML content and attribute values.
#include <string>
#include <string_view>

namespace platform::html {

// Replaces < > & ' " with &lt; &gt; &amp; &#39; &#34; (the five characters that can end a text
// or an attribute value); every other byte is kept.
std::string EscapeString(std::string_view s);

}  // namespace platform::html
