#pragma once
// A challenge manager on a settable clock, requests built the way the server hands them over,
// and a solver for the page's puzzle.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "../../../support/fake_writer.h"
#include "platform/url.h"
#include "waf/challenge/challenge.h"

namespace brivel::waf::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kBrowserUA = "Mozilla/5.0 (X11; Linux x86_64) Test/1.0";
inline constexpr std::string_view kClientPeer = "203.0.113.5:40000";

struct TestClock {
    std::chrono::system_clock::time_point now{std::chrono::sys_seconds{1'700'000'000s}};
    int64_t unix() const { return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(); }
    ChallengeClock fn() {
        return [this] { return now; };
    }
};

inline std::unique_ptr<challengeManager> TestManager(TestClock& clock, int difficulty = 1) {
    return std::make_unique<challengeManager>(std::string(40, 'k'), difficulty, clock.fn());
}

inline platform::http::Request MakeRequest(std::string method, std::string target, std::string_view ua = kBrowserUA,
                                           std::string_view peer = kClientPeer) {
    platform::http::Request r;
    r.method = std::move(method);
    r.request_uri = target;
    auto u = platform::url::ParseRequestURI(target);
    EXPECT_TRUE(u.has_value()) << target;
    if (u) {
        r.path = u->Path;
        r.raw_path = u->RawPath;
        r.raw_query = u->RawQuery;
    }
    if (!ua.empty()) r.header.Add("User-Agent", ua);
    r.remote_addr = std::string(peer);
    r.body = std::make_shared<platform::http::EmptyBody>();
    return r;
}

// A form post to the verification endpoint from the same client as MakeRequest.
inline platform::http::Request VerifyPost(std::string body, std::string_view ua = kBrowserUA,
                                          std::string_view peer = kClientPeer) {
    platform::http::Request r = MakeRequest("POST", std::string(kChallengeVerifyPath), ua, peer);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.content_length = static_cast<int64_t>(body.size());
    r.body = testsupport::StringBody(std::move(body));
    return r;
}

// Whether the manager clears the request, its facts worked out as the firewall would.
inline bool Cleared(const challengeManager& m, const platform::http::Request& r) {
    return m.HasClearance(r, RequestFacts::Of(r));
}

struct Served {
    testsupport::FakeWriter w;
    bool handled = false;
};

inline std::unique_ptr<Served> RunVerify(challengeManager& m, platform::http::Request& r) {
    auto out = std::make_unique<Served>();
    testsupport::Serve(
        [&](platform::http::ResponseWriter& w, platform::http::Request& req) -> boost::asio::awaitable<void> {
            out->handled = co_await m.HandleVerify(w, req, RequestFacts::Of(req));
        },
        out->w, r);
    return out;
}

inline std::unique_ptr<Served> RunServe(challengeManager& m, platform::http::Request& r, std::string_view reason,
                                        int difficulty) {
    auto out = std::make_unique<Served>();
    testsupport::Serve(
        [&](platform::http::ResponseWriter& w, platform::http::Request& req) -> boost::asio::awaitable<void> {
            co_await m.ServeChallengeWithDifficulty(w, req, RequestFacts::Of(req), reason, difficulty);
            out->handled = true;
        },
        out->w, r);
    return out;
}

// The smallest nonce whose digest over salt + nonce starts with difficulty zeros (or, with
// wrong = true, the smallest that does not).
inline std::string Solve(std::string_view salt, int difficulty, bool wrong = false) {
    for (int n = 0;; ++n) {
        const std::string digest = digestString(std::string(salt) + std::to_string(n));
        const bool ok = digest.compare(0, difficulty, std::string(difficulty, '0')) == 0;
        if (ok != wrong) return std::to_string(n);
    }
}

inline std::string FormBody(std::string_view token, std::string_view nonce) {
    platform::url::Values v;
    v.Set("token", std::string(token));
    v.Set("nonce", std::string(nonce));
    return v.Encode();
}

// The first capture of re in text, or empty.
inline std::string Capture(const std::string& text, const std::string& re) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : std::string();
}

}  // namespace brivel::waf::testing
