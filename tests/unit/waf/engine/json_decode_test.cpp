/*
 * Pins what the JSON parser returns, down to the wording of its errors, and how Decoder moves
 * parsed values into typed variables. Parse gives either a tree of Value nodes, each with its
 * decoded content and its source text, or an error. Decoder takes such nodes one at a time and
 * keeps a mismatch until status() is asked, so a caller can read several fields before checking.
 */
#include "waf/engine/json_decode.h"

#include <gtest/gtest.h>

namespace brivel::waf::json {
namespace {

// Input that stops inside a number or literal is reported as an invalid space, while an open
// string or array gives the unexpected end. In "01" the 0 is already a complete number, so the 1
// counts as text after the value. A byte above 0x7F is shown as the code point of the same number.
TEST(JSONParse, SyntaxErrorsReadLikeTheReferenceDecoder) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {"[1,", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"-", "invalid character ' ' in numeric literal"},
        {"tru", "invalid character ' ' in literal true (expecting 'e')"},
        {"nul", "invalid character ' ' in literal null (expecting 'l')"},
        {"fals", "invalid character ' ' in literal false (expecting 'e')"},
        {"tx", "invalid character 'x' in literal true (expecting 'r')"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"{} {}", "invalid character '{' after top-level value"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
        {"[1 2]", "invalid character '2' after array element"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"\"a\nb\"", "invalid character '\\n' in string literal"},
        {"\"\\x\"", "invalid character 'x' in string escape code"},
        {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
        {"01", "invalid character '1' after top-level value"},
        {"1.", "invalid character ' ' after decimal point in numeric literal"},
        {"1e+", "invalid character ' ' in exponent of numeric literal"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {"\x01", "invalid character '\\x01' looking for beginning of value"},
        {"\xff", "invalid character '\u00ff' looking for beginning of value"},
        {"\x85", "invalid character '\\u0085' looking for beginning of value"},
    };
    for (const auto& [input, message] : cases) {
        auto v = Parse(input);
        ASSERT_FALSE(v.has_value()) << input;
        EXPECT_EQ(v.error().message(), message) << input;
    }
}

// The limit counts open containers: 10000 pass, and the bracket that opens number 10001 is the one
// reported.
TEST(JSONParse, NestingIsLimitedAndDeepTreesAreSafe) {
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto ok = Parse(nested(10000));
    ASSERT_TRUE(ok.has_value());
    auto deep = Parse(nested(10001));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");

    // Objects may nest as deep as arrays. The parsed tree is a temporary destroyed at the end of
    // the check, so tearing down ten thousand levels is exercised as well.
    std::string objects;
    for (int i = 0; i < 10000; ++i) objects += "{\"k\":";
    objects += "1";
    objects += std::string(10000, '}');
    EXPECT_TRUE(Parse(objects).has_value());
}

// Both members named a are kept in source order, hence three members. Numbers keep their spelling,
// so -2.5e3 is not rewritten as -2500.
TEST(JSONParse, ValuesStringsAndRawText) {
    auto v = Parse(R"( {"a":[1,-2.5e3,true,null,"x"],"a":{"b":"\u00e9\ud83d\ude00\ud800x\"\\/\n"}, "n":0} )");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_EQ(v->members.size(), 3u);
    const Value& arr = v->members[0].second;
    ASSERT_EQ(arr.items.size(), 5u);
    EXPECT_EQ(arr.items[1].text, "-2.5e3");
    EXPECT_EQ(arr.items[1].raw, "-2.5e3");
    EXPECT_TRUE(arr.items[2].boolean);
    EXPECT_EQ(arr.items[3].kind, Value::Kind::Null);
    EXPECT_EQ(arr.raw, R"([1,-2.5e3,true,null,"x"])");
    EXPECT_EQ(v->members[1].second.members[0].second.text, "\u00e9\U0001F600\uFFFDx\"\\/\n");
    EXPECT_EQ(v->members[2].second.text, "0");

    // Invalid UTF-8 inside a string is no error: each of the two bytes becomes a U+FFFD.
    auto bad = Parse("\"a\xff\xfe\"");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->text, "a\uFFFD\uFFFD");
}

TEST(Decoder, TypeMismatchMessages) {
    Decoder d;
    int64_t n = 0;
    {
        // While the scope lives, an error names this struct and field. The braces end it before
        // the next value is read.
        Decoder::FieldScope s(d, "remoteRule", "severity");
        d.Int(*Parse("1.5"), n);
    }
    d.Int(*Parse("2"), n);  // a later mismatch does not replace the first
    EXPECT_EQ(d.status().error().message(),
              "json: cannot unmarshal number 1.5 into Go struct field remoteRule.severity of type int");
    // An earlier error does not stop decoding: the valid 2 is still stored.
    EXPECT_EQ(n, 2);

    Decoder top;
    std::vector<std::string> list{"keep"};
    // Null is accepted and empties the list, so the old entry is gone. The object after it is a
    // mismatch, and with no scope open the message names only the type.
    top.Strings(*Parse("null"), list);
    EXPECT_TRUE(list.empty());
    top.Strings(*Parse("{}"), list);
    EXPECT_EQ(top.status().error().message(), "json: cannot unmarshal object into Go value of type []string");
}

}  // namespace
}  // namespace brivel::waf::json
