// Fuzz target for request inspection as a whole: whatever the request, inspection never
// crashes, and the indexed evaluation answers exactly as the rule-by-rule one. It also drives
// the rule-data decoders (JSON, condition definitions, coordinator rule arrays, tokens).
//
// The input is split at the first four NUL bytes into method, request-target, a header block
// ("Name: value" lines) and a body; a missing piece is empty.
//
// Sources it needs: every src/waf/*.cpp, src/platform/{url,text,strconv,strconv_print_table,
// netaddr,gofmt}.cpp, src/platform/http/{body,headers,target}.cpp, src/platform/json/*.cpp,
// src/platform/mime/*.cpp, src/observability/{types,vector,registry}.cpp; link with -lre2.
//
// With libFuzzer (clang): clang++ -std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined
//   -DBRIVEL_LIBFUZZER -Isrc fuzz/waf_inspect.cpp SOURCES -lre2
// Without it (g++), the driver at the end replays files, then mutates inputs for a time budget:
//   g++ -std=c++23 -g -O1 -fsanitize=address,undefined -Isrc fuzz/waf_inspect.cpp SOURCES -lre2
//   ./a.out [-seconds=N] [-seed=N] [files...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/target.h"
#include "waf/engine/bola.h"
#include "waf/engine/engine.h"
#include "waf/engine/json_decode.h"
#include "waf/engine/remote_rules.h"
#include "waf/engine/rule_conditions.h"

namespace {

std::string_view NextPiece(std::string_view& in) {
    const size_t nul = in.find('\0');
    const std::string_view piece = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    return piece;
}

brivel::waf::Engine& FuzzEngine() {
    static brivel::waf::Engine* engine = [] {
        auto e = std::make_unique<brivel::waf::Engine>(
            std::make_shared<const brivel::waf::RuleList>(brivel::waf::BaselineRules()),
            std::make_shared<brivel::waf::BOLACache>(64, std::chrono::hours(1)));
        return e.release();
    }();
    return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivel::waf;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string_view whole = in;

    (void)json::Parse(whole);
    (void)ParseRuleDefinitionJSON(whole);
    if (auto remote = decodeRemoteRules(whole)) (void)buildRemoteRules(*remote, nullptr);
    (void)extractTenantFromJWT(whole);
    (void)extractObjectIDFromURL(whole);

    platform::http::Request r;
    r.method = std::string(NextPiece(in));
    if (r.method.empty()) r.method = "GET";
    r.request_uri = std::string(NextPiece(in));
    auto target = platform::http::ParseTarget(r.request_uri);
    if (!target) return 0;  // the server refuses such a target before any handler runs
    r.path = target->path;
    r.raw_path = target->raw_path;
    r.raw_query = target->raw_query;
    std::string_view headers = NextPiece(in);
    while (!headers.empty()) {
        const size_t nl = headers.find('\n');
        const std::string_view line = headers.substr(0, nl);
        headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string value(line.substr(colon + 1));
        // The server refuses header values with control characters other than tab.
        std::erase_if(value, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
        r.header.Add(line.substr(0, colon), value);
    }
    r.remote_addr = "10.0.0.1:5000";
    const std::string_view body = in;
    r.content_length = static_cast<int64_t>(body.size());

    Engine& engine = FuzzEngine();
    const MatchResult fast = engine.InspectCaptured(r, body);
    const MatchResult slow = engine.InspectRuleByRule(r, body);
    // The cross-tenant cache answers after a miss and changes state: compare only rule verdicts.
    const bool fastRule = fast.Matched && fast.rule.ID != "brivel.auth.bola_cross_tenant";
    const bool slowRule = slow.Matched && slow.rule.ID != "brivel.auth.bola_cross_tenant";
    if (fastRule != slowRule || (fastRule && fast.rule.ID != slow.rule.ID)) {
        std::fprintf(stderr, "verdicts differ: indexed %s, rule by rule %s\n", fast.rule.ID.c_str(), slow.rule.ID.c_str());
        std::abort();
    }
    return 0;
}

#ifndef BRIVEL_LIBFUZZER

#include "standalone_driver.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::string_view kTokens[] = {
    "\0"sv, "%", "%25", "%3C", "%AD", "%00", "+", "&", "=", "?", "/../", "&lt;", "\\u003c", "<script>",
    "' OR 1=1 --", "UNION SELECT", "${jndi:", "\r\n", "\n", "User-Agent: ", "Content-Type: application/json\n",
    "Content-Type: multipart/form-data; boundary=b\n", "Authorization: Bearer a.eyJ0aWQiOiJ4In0.c\n", "X-Forwarded-Host: ",
    "Upgrade: h2c\n", "Sec-WebSocket-Key: ", "url=", "redirect_uri=http://127.0.0.1", "{\"url\":", "[", "{", "\"",
    "\xff", "\xc3", "\xed\xa0\x80", "/v1/projects/", "PROPFIND", "TRACE",
};

const std::vector<std::string> kSeeds = {
    "GET\0/v1/projects?page=2&q=a+b\0User-Agent: Mozilla/5.0\nAccept: */*\nAccept: text/html\n\0"s,
    "POST\0/login\0Content-Type: application/json\n\0{\"user\":\"x\",\"password\":\"' OR 1=1 --\",\"url\":\"http://10.0.0.1\"}"s,
    "POST\0/up\0Content-Type: multipart/form-data; boundary=b\n\0--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.php\"\r\n\r\n<?php system($_GET[1]); ?>\r\n--b--\r\n"s,
    "GET\0/x?url=%2568ttp://169.254.169.254/latest/meta-data\0X-Forwarded-Host: 127.0.0.1\nUpgrade: h2c\n\0"s,
    "PUT\0/v1/users/u1\0Authorization: Bearer h.eyJ0ZW5hbnRfaWQiOiJCIn0.s\n\0a=1&api_key=2"s,
    "[{\"id\":\"r\",\"pattern\":\"(\",\"enabled\":true,\"definition_json\":{\"conditions\":[{\"field\":\"path\"}]}}]"s,
};

}  // namespace

int main(int argc, char** argv) { return fuzzdriver::RunStandalone(argc, argv, kSeeds, kTokens, 300); }

#endif  // BRIVEL_LIBFUZZER
