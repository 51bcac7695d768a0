#pragma once
// Building requests for engine tests the way the server hands them over.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/json/encode.h"
#include "waf/engine.h"
#include "waf/offline.h"

namespace brivel::waf::testing {

struct TestRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    std::string remote = "203.0.113.5:40000";

    TestRequest& Header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    std::string JSONLine() const {
        std::string line = "{\"method\":";
        platform::json::AppendString(line, method);
        line += ",\"target\":";
        platform::json::AppendString(line, target);
        line += ",\"remote_addr\":";
        platform::json::AppendString(line, remote);
        line += ",\"headers\":[";
        for (size_t i = 0; i < headers.size(); ++i) {
            if (i > 0) line += ',';
            line += '[';
            platform::json::AppendString(line, headers[i].first);
            line += ',';
            platform::json::AppendString(line, headers[i].second);
            line += ']';
        }
        line += "]";
        if (!body.empty()) {
            // body_b64 keeps bytes that are not valid UTF-8 intact.
            static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string b64;
            size_t i = 0;
            for (; i + 2 < body.size(); i += 3) {
                const uint32_t v = static_cast<uint8_t>(body[i]) << 16 | static_cast<uint8_t>(body[i + 1]) << 8 |
                                   static_cast<uint8_t>(body[i + 2]);
                for (int s = 18; s >= 0; s -= 6) b64 += kAlphabet[(v >> s) & 63];
            }
            if (i + 1 == body.size()) {
                const uint32_t v = static_cast<uint8_t>(body[i]) << 16;
                b64 += kAlphabet[(v >> 18) & 63];
                b64 += kAlphabet[(v >> 12) & 63];
                b64 += "==";
            } else if (i + 2 == body.size()) {
                const uint32_t v = static_cast<uint8_t>(body[i]) << 16 | static_cast<uint8_t>(body[i + 1]) << 8;
                b64 += kAlphabet[(v >> 18) & 63];
                b64 += kAlphabet[(v >> 12) & 63];
                b64 += kAlphabet[(v >> 6) & 63];
                b64 += '=';
            }
            line += ",\"body_b64\":\"" + b64 + "\"";
        }
        line += "}";
        return line;
    }

    OfflineRequest Build() const {
        auto req = parseOfflineRequest(JSONLine());
        EXPECT_TRUE(req.has_value()) << (req ? "" : req.error().message());
        return req ? std::move(*req) : OfflineRequest{};
    }
};

// The engine's verdict for a request, through both evaluators; they must agree.
inline MatchResult Inspect(Engine& engine, const TestRequest& t) {
    const OfflineRequest req = t.Build();
    const MatchResult fast = inspectOffline(engine, req, 1 << 20);
    const MatchResult slow = engine.InspectRuleByRule(req.request, capturedBodyOf(req, 1 << 20));
    EXPECT_EQ(fast.Matched, slow.Matched) << t.JSONLine();
    EXPECT_EQ(fast.rule.ID, slow.rule.ID) << t.JSONLine();
    return fast;
}

// An engine with the baseline and no cross-tenant cache.
inline std::unique_ptr<Engine> BaselineEngine() {
    return std::make_unique<Engine>(std::make_shared<const RuleList>(BaselineRules()), nullptr);
}

}  // namespace brivel::waf::testing
