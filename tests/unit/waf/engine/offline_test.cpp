/*
 * Follows one line of offline input to one line of output. parseOfflineRequest turns a JSON object
 * into a request plus its body or gives an error, inspectOffline runs an engine over the result,
 * and formatMatchResult and formatOfflineError write the answer as JSON. The first tests fix the
 * shape of the parsed request, since the rules read that shape and not the line.
 */
#include "waf/engine/offline.h"

#include <gtest/gtest.h>

#include "../waf_test_support.h"

namespace brivel::waf {
namespace {

// The path is decoded while raw_path keeps %2F, so an encoded slash can still be told from a real
// one. Host and Transfer-Encoding leave the header list for fields of their own, and chunked sets
// the length to -1. Both spellings of X-A end up in one field, in order.
TEST(OfflineRequest, ParsesLikeTheServerHandsRequestsOver) {
    auto req = parseOfflineRequest(R"({"method":"POST","target":"/a%2Fb/c?x=1&y","headers":[["host","h.example"],
        ["transfer-encoding","chunked"],["X-A","1"],["x-a","2"]],"body":"hello","remote_addr":"10.0.0.1:5","tls":true})");
    ASSERT_TRUE(req.has_value()) << req.error().message();
    const platform::http::Request& r = req->request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/a/b/c");
    EXPECT_EQ(r.raw_path, "/a%2Fb/c");
    EXPECT_EQ(r.raw_query, "x=1&y");
    EXPECT_EQ(r.host, "h.example");
    EXPECT_FALSE(r.header.Has("Host"));
    EXPECT_FALSE(r.header.Has("Transfer-Encoding"));
    EXPECT_EQ(r.transfer_encoding, std::vector<std::string>{"chunked"});
    EXPECT_EQ(*r.header.Values("X-A"), (platform::http::FieldValues{"1", "2"}));
    EXPECT_EQ(r.content_length, -1);
    EXPECT_TRUE(r.tls.has_value());
    EXPECT_EQ(req->body, "hello");

    // The declared length wins over the data: body holds one byte, but with Content-Length 0 the
    // captured body is empty. A missing method and target become GET and "/".
    auto declared = parseOfflineRequest(R"({"headers":[["Content-Length","0"]],"body_b64":"/w=="})");
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->body, "\xff");
    EXPECT_EQ(declared->request.content_length, 0);
    EXPECT_EQ(capturedBodyOf(*declared, 100), "");
    EXPECT_EQ(declared->request.method, "GET");
    EXPECT_EQ(declared->request.path, "/");
}

// The target of a CONNECT is host and port, so it fills host and request_uri and leaves the path
// empty.
TEST(OfflineRequest, ConnectNamesItsAuthority) {
    auto req = parseOfflineRequest(R"({"method":"CONNECT","target":"example.com:443"})");
    ASSERT_TRUE(req.has_value()) << req.error().message();
    EXPECT_EQ(req->request.host, "example.com:443");
    EXPECT_EQ(req->request.path, "");
    EXPECT_EQ(req->request.request_uri, "example.com:443");
    // Only CONNECT may name an authority alone.
    EXPECT_FALSE(parseOfflineRequest(R"({"method":"GET","target":"example.com:443"})").has_value());
    // The reverse holds too: CONNECT does not take an absolute URL.
    EXPECT_FALSE(parseOfflineRequest(R"({"method":"CONNECT","target":"http://example.com:443"})").has_value());
}

// Each case must be refused, not repaired; giving both body forms is an error even though either
// alone would do.
TEST(OfflineRequest, BadLinesGetAClearError) {
    const std::pair<const char*, const char*> cases[] = {
        {"{", "invalid JSON: unexpected end of JSON input"},
        {"[]", "a request must be a JSON object"},
        {R"({"method":1})", "\"method\" must be a string"},
        {R"({"target":"/a%zz"})", "invalid target: "},
        {R"({"headers":[["a"]]})", "\"headers\" must be an array of [name, value] pairs"},
        {R"({"body":"a","body_b64":"YQ=="})", "give \"body\" or \"body_b64\", not both"},
        {R"({"body_b64":"***"})", "\"body_b64\" is not valid base64"},
        {R"({"headers":[["Content-Length","-4"]]})", "invalid Content-Length \"-4\""},
        {R"({"tls":"yes"})", "\"tls\" must be a boolean"},
    };
    for (const auto& [line, prefix] : cases) {
        auto r = parseOfflineRequest(line);
        ASSERT_FALSE(r.has_value()) << line;
        // Only the start is compared, because the message for a bad target goes on with details
        // after the colon.
        EXPECT_TRUE(r.error().message().starts_with(prefix)) << line << " -> " << r.error().message();
    }
}

// A miss still carries all six keys, with empty strings and severity 0, so a reader of the output
// can count on one shape.
TEST(OfflineOutput, OneLinePerVerdict) {
    MatchResult none;
    EXPECT_EQ(formatMatchResult(none),
              R"({"matched":false,"rule_id":"","rule_name":"","category":"","severity":0,"action":""})");
    auto engine = testing::BaselineEngine();
    auto req = parseOfflineRequest(R"({"target":"/x?q=%3Cscript%3Ealert(1)%3C/script%3E"})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(formatMatchResult(inspectOffline(*engine, *req, 1 << 20)),
              R"({"matched":true,"rule_id":"brivel.xss.script_tag","rule_name":"XSS-Script","category":"xss","severity":8,"action":"block"})");
    // Quotes inside the message are escaped, which keeps the line valid JSON.
    EXPECT_EQ(formatOfflineError(3, "bad \"x\""), R"({"line":3,"error":"bad \"x\""})");
}

}  // namespace
}  // namespace brivel::waf
