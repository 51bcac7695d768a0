// Inputs built to hurt: inspection must answer (never crash, never fail the request) and stay
// linear. The big ones run through the indexed evaluation only; the rule-by-rule reference
// would take minutes on them, which is the point of the index.
#include <gtest/gtest.h>

#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

using testing::TestRequest;

MatchResult Indexed(const TestRequest& t) {
    static auto engine = testing::BaselineEngine();
    return inspectOffline(*engine, t.Build(), 1 << 20);
}

TestRequest JSONPost(std::string body) {
    TestRequest t{.method = "POST", .target = "/api", .body = std::move(body)};
    t.Header("Content-Type", "application/json");
    return t;
}

TEST(HostileInput, SmallOnesAgreeInBothEvaluators) {
    auto engine = testing::BaselineEngine();
    const std::string nul("a\0b", 3);
    const TestRequest cases[] = {
        TestRequest{.method = "POST", .target = "/x", .body = "\xff\xfe<scr\xc0ipt>\xed\xa0\x80"},
        TestRequest{.method = "POST", .target = "/x", .body = nul},
        TestRequest{.target = "/x?a=%00&b=%ff%fe&%zz=1&c=%"},
        JSONPost(R"({"url":"http://a","url":"http://127.0.0.1","password":"1","password":2})"),
        JSONPost("[1e999999999, -0.0000e-99999, 123456789012345678901234567890]"),
        JSONPost(R"({"a":"\ud800\udc00\ud800","b":"\u0000"})"),
        TestRequest{.method = "POST", .target = "/u", .body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunion select"},
        TestRequest{.method = "POST", .target = "/u", .body = "--b\r\nContent-Dispo"},
    };
    for (TestRequest t : cases) {
        if (t.target == "/u") t.Header("Content-Type", "multipart/form-data; boundary=b");
        (void)testing::Inspect(*engine, t);  // the helper compares both evaluators
    }
}

TEST(HostileInput, DeepNestingAtTheDecoderLimitAndBeyond) {
    for (size_t depth : {10000u, 10001u, 200000u}) {
        const std::string body = std::string(depth, '[') + R"({"c":"<script>x</script>"})" + std::string(depth, ']');
        EXPECT_EQ(Indexed(JSONPost(body)).rule.ID, "brivel.xss.script_tag") << depth;
    }
}

TEST(HostileInput, TenThousandQueryParameters) {
    std::string query;
    for (int i = 0; i < 10000; ++i) query += (i ? "&p" : "p") + std::to_string(i) + "=v" + std::to_string(i);
    EXPECT_FALSE(Indexed(TestRequest{.target = "/x?" + query}).Matched);
    EXPECT_TRUE(Indexed(TestRequest{.target = "/x?" + query + "&q=1%20UNION%20SELECT%202"}).Matched);
    // Requests just past the size at which texts are indexed, one after another, where the
    // attack is a repeat of an earlier value or the last new one.
    const std::string attack = "1%20UNION%20SELECT%202";
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "&p" + std::to_string(i) + "=v" + std::to_string(i % 20);
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(Indexed(TestRequest{.target = "/x?" + forty.substr(1)}).Matched);
        EXPECT_TRUE(Indexed(TestRequest{.target = "/x?" + forty.substr(1) + "&q=" + attack}).Matched);
        EXPECT_TRUE(Indexed(TestRequest{.target = "/x?q=" + attack + forty + "&r=" + attack}).Matched);
    }
}

TEST(HostileInput, OneMebibyteHeaderAndBody) {
    TestRequest header{.target = "/x"};
    std::string agent(1 << 20, 'A');
    agent.append(" sqlmap");
    header.Header("User-Agent", agent);
    EXPECT_EQ(Indexed(header).rule.ID, "brivel.scanner.user_agent");

    std::string multipart;
    for (int i = 0; i < 40; ++i)
        multipart += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
                     std::string(30000, 'x') + "\r\n";
    TestRequest upload{.method = "POST", .target = "/u", .body = multipart};  // never closed
    upload.Header("Content-Type", "multipart/form-data; boundary=b");
    EXPECT_FALSE(Indexed(upload).Matched);

    const std::string percents((1 << 20) - 100, '%');
    EXPECT_TRUE(Indexed(TestRequest{.method = "POST", .target = "/x", .body = percents + "<script>x</script>"}).Matched);
    // Past the inspection limit nothing is seen.
    EXPECT_FALSE(Indexed(TestRequest{.method = "POST", .target = "/x", .body = percents + std::string(200, ' ') +
                                                                                "<script>x</script>"})
                     .Matched);
}

}  // namespace
}  // namespace brivel::waf
