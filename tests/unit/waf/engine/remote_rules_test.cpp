/*
 * Takes rules from the coordinator's JSON to rules the engine can use, in two steps with different
 * failure rules. decodeRemoteRules reads the whole list and gives one error if any entry has a
 * wrong type. buildRemoteRules then sorts the decoded entries: usable ones become Rule objects,
 * and the others are reported one by one with a reason, so a bad pattern costs only its own rule.
 */
#include "waf/engine/remote_rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "waf/engine/rule_conditions.h"

namespace brivel::waf {
namespace {

// Member names are matched whatever their case, as ID here and id further down both fill the same
// field. Unknown members are ignored, the definition is kept as its JSON text, and a null among
// the fields becomes an empty string.
TEST(RemoteRules, DecodesTheCoordinatorFormat) {
    auto rules = decodeRemoteRules(R"([{"ID":"r1","name":"N","pattern":"(?i)x","category":"sqli","severity":7,
        "action":"LOG","priority":5,"mode":"active","definition_json":{"conditions":[]},"fields":["query",null],
        "enabled":true,"unknown":{"a":1}}])");
    ASSERT_TRUE(rules.has_value()) << rules.error().message();
    ASSERT_EQ(rules->size(), 1u);
    const remoteRule& r = rules->front();
    EXPECT_EQ(r.ID, "r1");
    EXPECT_EQ(r.Severity, 7);
    EXPECT_EQ(r.Priority, 5);
    EXPECT_EQ(r.DefinitionJSON, R"({"conditions":[]})");
    EXPECT_EQ(r.Fields, (std::vector<std::string>{"query", ""}));
    EXPECT_TRUE(r.Enabled);

    // A top-level null is an empty list, not an error.
    auto none = decodeRemoteRules("null");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // Errors name the list type, the entry type or the field, depending on how deep the mismatch
    // lies.
    const std::pair<const char*, const char*> errors[] = {
        {"{}", "json: cannot unmarshal object into Go value of type []waf.remoteRule"},
        {"[1]", "json: cannot unmarshal number into Go value of type waf.remoteRule"},
        {R"([{"severity":"9"}])", "json: cannot unmarshal string into Go struct field remoteRule.severity of type int"},
        {R"([{"enabled":1}])", "json: cannot unmarshal number into Go struct field remoteRule.enabled of type bool"},
        {R"([{"fields":"url"}])", "json: cannot unmarshal string into Go struct field remoteRule.fields of type []string"},
        {"[", "unexpected end of JSON input"},
    };
    for (const auto& [input, message] : errors) {
        auto r = decodeRemoteRules(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().message(), message);
    }
}

// "off" has no enabled member and counts as disabled, and the mode is compared without its spaces
// and case. "nulldef" has a good pattern but is still skipped: a null definition counts as given
// and holds no condition. "empty" has only blanks for a pattern and no definition.
TEST(RemoteRules, UsableEntriesAndSkipReasons) {
    auto decoded = decodeRemoteRules(R"([
        {"id":"off","pattern":"a"},
        {"id":"draft","pattern":"a","enabled":true,"mode":"  DrAfT "},
        {"id":"disabled","pattern":"a","enabled":true,"mode":"disabled"},
        {"id":"badre","pattern":"(","enabled":true},
        {"id":"nulldef","pattern":"a","definition_json":null,"enabled":true},
        {"id":"empty","pattern":"   ","enabled":true},
        {"id":"both","pattern":"  a","enabled":true,"definition_json":{"conditions":[{"field":"path","operator":"eq","value":"/"}]}},
        {"id":"pattern","pattern":"b","enabled":true,"priority":10,"fields":["url"]}
    ])");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    std::vector<SkippedRule> skipped;
    const std::vector<Rule> rules = buildRemoteRules(*decoded, &skipped);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].ID, "both");
    EXPECT_EQ(rules[0].Pattern->pattern(), "  a");  // compiled as sent
    // A rule may carry a pattern and a definition together, and both are kept.
    ASSERT_NE(rules[0].Definition, nullptr);
    EXPECT_EQ(rules[1].ID, "pattern");
    EXPECT_EQ(rules[1].Priority, 10);
    EXPECT_EQ(rules[1].Fields, std::vector<std::string>{"url"});

    ASSERT_EQ(skipped.size(), 6u);
    using R = SkippedRule::Reason;
    // Listed in input order, which the skipped entries must follow. The count is asserted first,
    // so the loop below stays inside this array.
    const std::tuple<const char*, R, const char*> want[] = {
        {"off", R::Disabled, ""},
        {"draft", R::Disabled, ""},
        {"disabled", R::Disabled, ""},
        {"badre", R::CompileFailed, "error parsing regexp: missing closing ): `(`"},
        {"nulldef", R::DefinitionInvalid, "definition must contain at least one condition"},
        {"empty", R::Empty, ""},
    };
    for (size_t i = 0; i < skipped.size(); ++i) {
        EXPECT_EQ(skipped[i].id, std::get<0>(want[i]));
        EXPECT_EQ(skipped[i].reason, std::get<1>(want[i])) << skipped[i].id;
        EXPECT_EQ(skipped[i].error, std::get<2>(want[i])) << skipped[i].id;
    }
}

}  // namespace
}  // namespace brivel::waf
