#include "utils/list.h"

#include <gtest/gtest.h>

namespace brivel::utils {
namespace {

TEST(ParseList, TrimsAndDropsEmptyPieces) {
    using List = std::vector<std::string>;
    const std::pair<std::string_view, List> cases[] = {
        {"", {}},
        {",", {}},
        {" , ,\t", {}},
        {"10.0.0.1", {"10.0.0.1"}},
        {" a , \t ,b, , c ", {"a", "b", "c"}},
        {"a,a,b", {"a", "a", "b"}},  // duplicates stay
        {"\u00a0x\u3000,y", {"x", "y"}},  // Unicode white space is trimmed too
        {"a b,c", {"a b", "c"}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ParseList(in), want) << in;
}

}  // namespace
}  // namespace brivel::utils
