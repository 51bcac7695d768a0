/*
 * Checks the JSON parser from three sides: the tree it builds, the text it decodes and the input
 * it refuses. ParseValue has to consume everything apart from surrounding whitespace, while
 * ParseFirstValue stops after one value and can report where. Nodes link to each other through
 * values that the tree resolves, so the tests walk from firstChild along nextSibling until kNone.
 */
#include "platform/json/tree.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::json {
namespace {

TEST(JSONTreeTest, StructureAndText) {
    const auto tree = ParseValue(R"( {"a":[1,-2.50e+3,"x\u00e9\ud83d\ude00"],"b":{"c":null},"a":true} )");
    ASSERT_TRUE(tree.has_value());
    const Tree::Node& root = tree->root();
    EXPECT_EQ(root.kind, Tree::Kind::Object);
    EXPECT_EQ(root.childCount, 3u);  // the repeated name is kept; readers decide which wins
    const Tree::Node& a = tree->node(root.firstChild);
    EXPECT_EQ(tree->key(a), "a");
    ASSERT_EQ(a.kind, Tree::Kind::Array);
    const Tree::Node& one = tree->node(a.firstChild);
    const Tree::Node& two = tree->node(one.nextSibling);
    const Tree::Node& str = tree->node(two.nextSibling);
    EXPECT_EQ(tree->text(one), "1");
    EXPECT_EQ(tree->text(two), "-2.50e+3");
    EXPECT_EQ(tree->text(str), "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(str.nextSibling, Tree::kNone);
    const Tree::Node& b = tree->node(a.nextSibling);
    EXPECT_EQ(tree->key(b), "b");
    EXPECT_EQ(tree->key(tree->node(b.firstChild)), "c");
    EXPECT_EQ(tree->node(b.nextSibling).kind, Tree::Kind::True);
}

TEST(JSONTreeTest, StringsReadLikeTheGoDecoder) {
    struct Case {
        std::string in;
        // A std::string rather than a C string, because one expected value ends in a NUL byte that
        // counts towards its length of 9.
        std::string want;
    };
    const Case cases[] = {
        {"\"a\xFF\xC0\x80" "b\"", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // one U+FFFD per invalid byte
        {R"("\ud800x")", "\xEF\xBF\xBDx"},                                      // lone high surrogate
        {R"("\udc00\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},            // lone low, then a pair
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\"\\\/\b\f\n\r\t\u0000")", std::string("\"\\/\b\f\n\r\t\0", 9)},
    };
    for (const Case& c : cases) {
        const auto tree = ParseValue(c.in);
        ASSERT_TRUE(tree.has_value()) << c.in;
        EXPECT_EQ(tree->text(tree->root()), c.want) << c.in;
    }
}

TEST(JSONTreeTest, FirstValueAndWholeText) {
    size_t end = 0;
    // Two spaces and three digits put end at 5, just past the number.
    ASSERT_TRUE(ParseFirstValue("  123abc", &end).has_value());
    EXPECT_EQ(end, 5u);
    ASSERT_TRUE(ParseFirstValue("{}{}", &end).has_value());
    EXPECT_EQ(end, 2u);
    EXPECT_TRUE(ParseFirstValue("truex").has_value());
    EXPECT_FALSE(ParseValue("123abc").has_value());
    EXPECT_FALSE(ParseValue("{}{}").has_value());
    EXPECT_TRUE(ParseValue(" \t\r\n[] \n").has_value());
    for (const char* bad : {"", " ", "[", "{\"a\"}", "{\"a\":}", "[1 2]", "01", "-", "1.", "1e+", ".5", "+1",
                            "\"\t\"", "\"\\x\"", "\"\\u00g0\"", "tru", "nul", "{1:2}", "[1,]", "\"abc"}) {
        EXPECT_FALSE(ParseValue(bad).has_value()) << bad;
    }
}

TEST(JSONTreeTest, NestingLimit) {
    // The limit is inclusive: kMaxDepth nested arrays parse, one more level fails.
    EXPECT_TRUE(ParseValue(std::string(Tree::kMaxDepth, '[') + std::string(Tree::kMaxDepth, ']')).has_value());
    EXPECT_FALSE(ParseValue(std::string(Tree::kMaxDepth + 1, '[') + std::string(Tree::kMaxDepth + 1, ']')).has_value());
}

}  // namespace
}  // namespace platform::json
