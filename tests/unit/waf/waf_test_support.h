#pragma once
// Building requests for engine tests the way the server hands them over.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "request_line.h"
#include "waf/engine/engine.h"
#include "waf/engine/offline.h"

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

    std::string JSONLine() const { return RequestLine(method, target, remote, headers, body); }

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
