/*
 * Cuts the text at its first comma again and again, trimming each piece; the last piece, which has
 * no comma after it, ends the loop.
 */
#include "utils/list.h"

#include "platform/text.h"

namespace brivel::utils {

std::vector<std::string> ParseList(std::string_view value) {
    std::vector<std::string> items;
    if (value.empty()) return items;
    while (true) {
        size_t comma = value.find(',');
        std::string_view item = platform::text::TrimSpace(value.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) return items;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace brivel::utils
