#pragma once
// Small text helpers shared by configuration code.
#include <string>
#include <string_view>

namespace platform::text {

// Removes leading and trailing white space as Unicode defines it (ASCII white space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// ASCII letters lowered; other bytes unchanged.
std::string AsciiLower(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace platform::text
