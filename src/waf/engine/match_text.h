#pragma once
// The form of a text that a pattern must be searched in so that RE2 answers as a matcher that
// reads text as a sequence of code points does when every invalid UTF-8 byte is read as
// U+FFFD. RE2 in UTF-8 mode lets an invalid byte match nothing that consumes a character
// (".", "[^a]", "\W" all fail on it), while the rules were written for the U+FFFD reading:
// "[^<]+" must run across a stray 0xFF, "." must consume it. Replacing each invalid byte by
// the three bytes of U+FFFD gives RE2 exactly that view; for valid text (the common case) the
// text is used as it is, without a copy.
#include <string>
#include <string_view>

namespace brivel::waf {

// True when text is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValidUTF8(std::string_view text);

// text itself when it is valid UTF-8; otherwise scratch is filled with the text where every
// byte that does not begin a valid sequence is replaced by U+FFFD, one per byte, and a view
// of scratch is returned. The view lives as long as text and scratch do.
std::string_view matchText(std::string_view text, std::string& scratch);

// The same replacement applied in place.
void toMatchText(std::string& text);

}  // namespace brivel::waf
