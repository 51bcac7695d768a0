#pragma once
// Base64 decoding with the lenient rules of a standard library decoder: line breaks anywhere
// are skipped and non-zero trailing bits are tolerated; anything else outside the alphabet,
// a lone final character, or wrong padding fails.
#include <optional>
#include <string>
#include <string_view>

namespace brivel::waf {

enum class Base64Alphabet { Standard, URL };
enum class Base64Padding { None, Required };

std::optional<std::string> decodeBase64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding);

}  // namespace brivel::waf
