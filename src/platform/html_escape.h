#pragma once
// Escaping text for HTML content and attribute values.
#include <string>
#include <string_view>

namespace platform::html {

// Replaces < > & ' " with &lt; &gt; &amp; &#39; &#34; (the five characters that can end a text
// or an attribute value); every other byte is kept.
std::string EscapeString(std::string_view s);
void AppendEscaped(std::string& out, std::string_view s);

// As a template engine escapes text and quoted attribute values: the five above, and also
// + as &#43; (it can start a UTF-7 sequence in old browsers) and NUL as U+FFFD.
void AppendTemplateEscaped(std::string& out, std::string_view s);

}  // namespace platform::html
