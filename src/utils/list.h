#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace brivel::utils {

// A comma-separated list: the pieces trimmed of white space, empty ones dropped, order kept,
// duplicates kept.
std::vector<std::string> ParseList(std::string_view value);

}  // namespace brivel::utils
