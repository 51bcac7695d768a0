/*
 * Plays whole browser exchanges against a challengeManager: fetch the challenge page, scrape token
 * and salt from its HTML, search for a nonce, post both to the verify path, then present the
 * cookie that comes back. A manager reads time through the TestClock it was made with, so tests
 * move time by changing clock.now, and the clock must outlive the manager. The order of posts
 * matters, because an accepted answer or a wrong nonce uses the token up, while a refusal for the
 * wrong client or a malformed form leaves it usable. The last tests call the manager's helpers and
 * the free functions directly.
 */
#include "waf/challenge/challenge.h"

#include <gtest/gtest.h>

#include "challenge_test_support.h"
#include "platform/http/cookie.h"
#include "waf/engine/base64.h"

namespace brivel::waf {
namespace {

using namespace testing;

// A challenge as a browser receives it: the token and salt from the page.
struct Page {
    int status = 0;
    std::string body;
    std::string token;
    std::string salt;
    int difficulty = 0;
    std::string returnTo;
};

Page ServePage(challengeManager& m, const std::string& target, int difficulty = 0, std::string_view ua = kBrowserUA,
               std::string_view peer = kClientPeer) {
    platform::http::Request r = MakeRequest("GET", target, ua, peer);
    auto served = RunServe(m, r, "", difficulty);
    Page p;
    p.status = served->w.wire_status;
    p.body = served->w.body;
    p.token = Capture(p.body, R"re(name="token" value="([^"]*)")re");
    p.salt = Capture(p.body, R"re(var salt = "([0-9a-f]*)")re");
    // std::stoi throws on an empty capture, so a page without a difficulty ends the test here
    // instead of passing a 0 along.
    p.difficulty = std::stoi(Capture(p.body, R"re(parseInt\("([0-9]+)")re"));
    p.returnTo = Capture(p.body, R"re(returns to <code>([^<]*)</code>)re");
    return p;
}

std::unique_ptr<Served> Post(challengeManager& m, std::string body, std::string_view ua = kBrowserUA,
                             std::string_view peer = kClientPeer) {
    platform::http::Request r = VerifyPost(std::move(body), ua, peer);
    return RunVerify(m, r);
}

void ExpectRefusal(const Served& s, int status, std::string_view message) {
    EXPECT_TRUE(s.handled);
    EXPECT_EQ(s.w.wire_status, status);
    EXPECT_EQ(s.w.body, std::string(message) + "\n");
    EXPECT_EQ(s.w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(s.w.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(s.w.header.Has("Set-Cookie"));
}

// The value of the clearance cookie a verification answer set.
std::string ClearanceFrom(const Served& s) {
    const std::string setCookie = s.w.header.Get("Set-Cookie");
    return Capture(setCookie, "^brivel_clearance=([^;]+);");
}

// Puts another cookie ahead of the clearance in the same header, so the manager has to find its
// own by name rather than take the first.
platform::http::Request WithClearance(std::string_view value, std::string_view ua = kBrowserUA,
                                      std::string_view peer = kClientPeer) {
    platform::http::Request r = MakeRequest("GET", "/dashboard", ua, peer);
    r.header.Add("Cookie", "theme=dark; brivel_clearance=" + std::string(value));
    return r;
}

TEST(Challenge, SolvedChallengeEarnsClearanceAndReturnsToThePage) {
    TestClock clock;
    auto m = TestManager(clock);
    const Page page = ServePage(*m, "/peers/a%20b?tab=acl&x=%3Cy%3E", 2);
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.difficulty, 2);
    EXPECT_EQ(page.salt.size(), 32u);
    EXPECT_EQ(page.returnTo, "/peers/a%20b?tab=acl&amp;x=%3Cy%3E");

    // Difficulty 2 asks for a digest of salt + nonce that starts with 00, which takes about 256
    // tries on average.
    auto s = Post(*m, FormBody(page.token, Solve(page.salt, 2)));
    EXPECT_TRUE(s->handled);
    EXPECT_EQ(s->w.wire_status, 303);
    EXPECT_EQ(s->w.header.Get("Location"), "/peers/a%20b?tab=acl&x=%3Cy%3E");
    EXPECT_EQ(s->w.body, "");
    // The clock starts at 22:13:20 GMT and a clearance lasts 1200 seconds, hence 22:33:20. Secure
    // is absent because the post came over plain HTTP with no forwarded protocol.
    EXPECT_EQ(s->w.header.Get("Set-Cookie"),
              "brivel_clearance=" + ClearanceFrom(*s) +
                  "; Path=/; Expires=Tue, 14 Nov 2023 22:33:20 GMT; Max-Age=1200; HttpOnly; SameSite=Lax");

    const std::string clearance = ClearanceFrom(*s);
    EXPECT_TRUE(Cleared(*m, WithClearance(clearance)));
    // The User-Agent is bound trimmed and lower-cased.
    EXPECT_TRUE(Cleared(*m, WithClearance(clearance, "  MOZILLA/5.0 (x11; linux x86_64) TEST/1.0 ")));
    EXPECT_FALSE(Cleared(*m, WithClearance(clearance, "curl/8.0")));
    EXPECT_FALSE(Cleared(*m, WithClearance(clearance, kBrowserUA, "203.0.113.6:40000")));
    EXPECT_FALSE(Cleared(*m, MakeRequest("GET", "/dashboard")));
    EXPECT_FALSE(Cleared(*m, WithClearance("")));
    EXPECT_FALSE(Cleared(*m, WithClearance(clearance + "x")));
}

TEST(Challenge, ClientBehindATrustedProxyIsKnownByItsForwardedAddress) {
    TestClock clock;
    auto m = TestManager(clock);
    // Reshapes a request as the proxy would pass it on: the peer becomes the proxy, and the
    // client's address is left in X-Forwarded-For alone.
    auto viaProxy = [](platform::http::Request r, std::string_view forwardedFor) {
        r.remote_addr = "10.0.0.2:5000";
        r.header.Set("X-Forwarded-For", forwardedFor);
        return r;
    };
    platform::http::Request get = viaProxy(MakeRequest("GET", "/"), "198.51.100.7");
    auto served = RunServe(*m, get, "", 1);
    const std::string token = Capture(served->w.body, R"re(name="token" value="([^"]*)")re");
    const std::string salt = Capture(served->w.body, R"re(var salt = "([0-9a-f]*)")re");

    // Both posts share the proxy's peer address and a correct answer, so the forwarded address
    // alone decides. The refusal comes first to show that it leaves the token unspent for the post
    // after it.
    platform::http::Request elsewhere = viaProxy(VerifyPost(FormBody(token, Solve(salt, 1))), "198.51.100.8");
    ExpectRefusal(*RunVerify(*m, elsewhere), 403, "Challenge verification failed");
    platform::http::Request post = viaProxy(VerifyPost(FormBody(token, Solve(salt, 1))), "198.51.100.7");
    EXPECT_EQ(RunVerify(*m, post)->w.wire_status, 303);
}

TEST(Challenge, ReplayedAnswerIsRefused) {
    TestClock clock;
    auto m = TestManager(clock);
    const Page page = ServePage(*m, "/");
    const std::string body = FormBody(page.token, Solve(page.salt, 1));
    EXPECT_EQ(Post(*m, body)->w.wire_status, 303);
    ExpectRefusal(*Post(*m, body), 403, "Challenge verification failed - challenge already used");
    // Once the token has expired it no longer verifies at all.
    clock.now += challengeManager::challengeTTL + 1s;
    // At 181 seconds the token is past its 180-second life and gets the general failure, not
    // "already used". Because expiry refuses by itself, the spent set can drop old tokens without
    // making them usable again.
    ExpectRefusal(*Post(*m, body), 403, "Challenge verification failed");
}

// One token buys one guess. If a wrong nonce left it unspent, a client could keep trying nonces
// against the server instead of doing the work itself.
TEST(Challenge, WrongNonceSpendsTheToken) {
    TestClock clock;
    auto m = TestManager(clock, 3);
    const Page page = ServePage(*m, "/");
    ExpectRefusal(*Post(*m, FormBody(page.token, Solve(page.salt, 3, /*wrong=*/true))), 403,
                  "Challenge verification failed - invalid proof of work");
    ExpectRefusal(*Post(*m, FormBody(page.token, Solve(page.salt, 3))), 403,
                  "Challenge verification failed - challenge already used");
}

TEST(Challenge, AnotherAddressOrUserAgentCannotUseTheChallenge) {
    TestClock clock;
    auto m = TestManager(clock);
    const Page page = ServePage(*m, "/");
    const std::string body = FormBody(page.token, Solve(page.salt, 1));
    // Each post carries the correct answer and changes one part of the client's identity: the
    // address, then the user agent, then no User-Agent header at all.
    ExpectRefusal(*Post(*m, body, kBrowserUA, "198.51.100.1:40000"), 403, "Challenge verification failed");
    ExpectRefusal(*Post(*m, body, "Mozilla/5.0 Other"), 403, "Challenge verification failed");
    ExpectRefusal(*Post(*m, body, ""), 403, "Challenge verification failed");
    // Those refusals did not spend it: its own client still gets through.
    EXPECT_EQ(Post(*m, body)->w.wire_status, 303);
}

TEST(Challenge, ExpiryIsJudgedAtWholeSecondsInclusive) {
    TestClock clock;
    auto m = TestManager(clock);
    const Page first = ServePage(*m, "/");
    // A second page is needed because the first token is spent by the success below and could not
    // show expiry a millisecond later.
    const Page second = ServePage(*m, "/");
    clock.now += challengeManager::challengeTTL + 999ms;  // exp is the current second
    // With T as the start, exp is T+180 and the clock reads T+180.999, which floors to T+180.
    // Expiry needs the floored time to exceed exp, so the token still verifies.
    auto s = Post(*m, FormBody(first.token, Solve(first.salt, 1)));
    ASSERT_EQ(s->w.wire_status, 303);
    const std::string clearance = ClearanceFrom(*s);
    clock.now += 1ms;  // one second past exp
    ExpectRefusal(*Post(*m, FormBody(second.token, Solve(second.salt, 1))), 403, "Challenge verification failed");

    // The clearance was issued at a whole second + 999 ms; it expires 1200 s after that second.
    clock.now += challengeManager::passageTTL - 1ms;
    // The clearance expires at T+1380, 1200 after its floored issue time. The clock now reads
    // T+1380.999, still the last valid second; one second more floors to T+1381 and it is refused.
    EXPECT_TRUE(Cleared(*m, WithClearance(clearance)));
    clock.now += 1s;
    EXPECT_FALSE(Cleared(*m, WithClearance(clearance)));
}

TEST(Challenge, TokensFromAnotherSecretOrTamperedDoNotVerify) {
    TestClock clock;
    auto m = TestManager(clock);
    auto other = std::make_unique<challengeManager>(std::string(40, 'x'), 1, clock.fn());
    const Page page = ServePage(*other, "/");
    const std::string answer = Solve(page.salt, 1);
    ExpectRefusal(*Post(*m, FormBody(page.token, answer)), 403, "Challenge verification failed");

    const Page own = ServePage(*m, "/");
    const std::string payload = own.token.substr(0, own.token.find('.'));
    const std::string sig = own.token.substr(own.token.find('.') + 1);
    for (const std::string& forged : {
             payload,                                   // no signature
             payload + "." + sig + "." + sig,           // three parts
             payload + "." + sig.substr(1),             // shorter signature
             payload + "x." + sig,                      // payload changed
             payload + "." + std::string(sig.size(), 'A'),
         }) {
        // The answer belongs to the other page's salt. That does not matter, since the token must
        // be refused before the proof of work is looked at, as the message shows.
        ExpectRefusal(*Post(*m, FormBody(forged, answer)), 403, "Challenge verification failed");
    }
    // A signed payload without the binding hashes binds to no client.
    const std::string bare = m->signJSON(challengeManager::TokenKind::Challenge, R"({"exp":9999999999})");
    // The signature is good and exp lies far ahead, so the refusal comes from the missing ip_hash
    // and ua_hash. A missing hash has to count as a mismatch, not as a check to skip.
    ExpectRefusal(*Post(*m, FormBody(bare, "1")), 403, "Challenge verification failed");
}

TEST(Challenge, ChallengeTokenIsNoClearanceAndClearanceIsNoChallengeToken) {
    TestClock clock;
    auto m = TestManager(clock);
    // A script that cannot solve the page must not get through by copying the page's token
    // (whose claims hold a clearance's) into the clearance cookie.
    const Page page = ServePage(*m, "/");
    // The TokenKind given when signing keeps the two apart: a token made as one kind must not
    // verify as the other, even with the same secret and fitting claims.
    EXPECT_FALSE(Cleared(*m, WithClearance(page.token)));
    // Nor can a clearance be renewed without work by posting it as a challenge token with the
    // answer for an empty salt at the default difficulty.
    auto s = Post(*m, FormBody(page.token, Solve(page.salt, 1)));
    const std::string clearance = ClearanceFrom(*s);
    ASSERT_TRUE(Cleared(*m, WithClearance(clearance)));
    ExpectRefusal(*Post(*m, FormBody(clearance, Solve("", 4))), 403, "Challenge verification failed");
}

TEST(Challenge, TokenClaimsHaveAFixedOrderAndEscaping) {
    TestClock clock;
    auto m = TestManager(clock);
    const Page page = ServePage(*m, "/a?q=%3C&r=<x>&s=&", 9);
    const std::string encoded = page.token.substr(0, page.token.find('.'));
    const auto json = decodeBase64(encoded, Base64Alphabet::URL, Base64Padding::None);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, "{\"exp\":" + std::to_string(clock.unix() + 180) +
                         R"(,"return_to":"/a?q=%3C\u0026r=\u003cx\u003e\u0026s=\u0026","ip_hash":")" +
                         digestString("203.0.113.5") + R"(","ua_hash":")" +
                         digestString("mozilla/5.0 (x11; linux x86_64) test/1.0") + R"(","salt":")" + page.salt +
                         R"(","diff":8})");
    EXPECT_EQ(encoded.find('='), std::string::npos);
}

TEST(Challenge, TokenWithoutDifficultyAsksForFourDigits) {
    TestClock clock;
    auto m = TestManager(clock);
    const std::string salt = "00112233445566778899aabbccddeeff";
    // These are the claims of a served token without diff. The hashes must match VerifyPost's
    // default client, or the post would fail at the binding check and not reach the proof of work.
    const std::string claims = "{\"exp\":" + std::to_string(clock.unix() + 60) + R"(,"return_to":"/x","ip_hash":")" +
                               digestString("203.0.113.5") + R"(","ua_hash":")" +
                               digestString("mozilla/5.0 (x11; linux x86_64) test/1.0") + R"(","salt":")" + salt + "\"}";
    // A nonce good for three digits but not for four.
    std::string three;
    // About one nonce in 4369 qualifies: three zero digits (1 in 4096) followed by a non-zero one
    // (15 in 16).
    for (int n = 0; three.empty(); ++n) {
        const std::string d = digestString(salt + std::to_string(n));
        if (d.starts_with("000") && d[3] != '0') three = std::to_string(n);
    }
    // The manager itself runs at difficulty 1, so falling back to its setting would accept this
    // nonce. The refusal shows that a missing diff means four digits.
    ExpectRefusal(*Post(*m, FormBody(m->signJSON(challengeManager::TokenKind::Challenge, claims), three)), 403,
                  "Challenge verification failed - invalid proof of work");
    // Replaces the closing brace with a nested unknown claim, which the parser must skip. The
    // change also makes this a different token from the one the refusal above has spent.
    const std::string token2 = m->signJSON(challengeManager::TokenKind::Challenge,
                                           claims.substr(0, claims.size() - 1) + R"(,"unknown":[1,{"a":2}]})");
    auto s = Post(*m, FormBody(token2, Solve(salt, 4)));
    EXPECT_EQ(s->w.wire_status, 303);
    EXPECT_EQ(s->w.header.Get("Location"), "/x");
}

TEST(Challenge, VerificationEndpointRefusals) {
    TestClock clock;
    auto m = TestManager(clock);
    const Page page = ServePage(*m, "/");

    platform::http::Request other = MakeRequest("POST", "/__brivel/challenge/verify/");
    auto passed = RunVerify(*m, other);
    // One trailing slash makes it another path. HandleVerify then returns false and writes
    // nothing, which is why the recorded status is still 0.
    EXPECT_FALSE(passed->handled);
    EXPECT_EQ(passed->w.wire_status, 0);

    platform::http::Request get = MakeRequest("GET", std::string(kChallengeVerifyPath));
    ExpectRefusal(*RunVerify(*m, get), 405, "Method not allowed");
    platform::http::Request lower = VerifyPost(FormBody(page.token, "1"));
    lower.method = "post";
    ExpectRefusal(*RunVerify(*m, lower), 405, "Method not allowed");

    ExpectRefusal(*Post(*m, "token=a;b&nonce=1"), 400, "Invalid challenge payload");
    ExpectRefusal(*Post(*m, "token=%zz&nonce=1"), 400, "Invalid challenge payload");
    platform::http::Request badType = VerifyPost(FormBody(page.token, "1"));
    badType.header.Set("Content-Type", "application/x-www-form-urlencoded; =");
    ExpectRefusal(*RunVerify(*m, badType), 400, "Invalid challenge payload");
    ExpectRefusal(*Post(*m, "nonce=1"), 400, "Missing challenge token");
    // The value decodes to three spaces, and a token is trimmed before the check for an empty one.
    ExpectRefusal(*Post(*m, "token=+%20+&nonce=1"), 400, "Missing challenge token");
    ExpectRefusal(*Post(*m, FormBody(page.token, " ")), 400, "Missing proof of work nonce");
    ExpectRefusal(*Post(*m, "token=" + page.token), 400, "Missing proof of work nonce");

    // None of those spent the challenge; fields may also come from the query string.
    platform::http::Request queryForm =
        MakeRequest("POST", std::string(kChallengeVerifyPath) + "?" + FormBody(page.token, Solve(page.salt, 1)));
    EXPECT_EQ(RunVerify(*m, queryForm)->w.wire_status, 303);
}

TEST(Challenge, ClearanceCookieIsSecureOverTLSOrBehindAnHTTPSProxy) {
    TestClock clock;
    auto m = TestManager(clock);
    struct Case {
        bool tls;
        const char* forwardedProto;
        bool secure;
    };
    // TLS on the connection is enough by itself. Without it the forwarded protocol decides,
    // trimmed and without regard to case, so " HTTPS " counts as https.
    for (const Case c : {Case{false, nullptr, false}, Case{true, nullptr, true}, Case{false, " HTTPS ", true},
                         Case{false, "http", false}}) {
        const Page page = ServePage(*m, "/");
        platform::http::Request post = VerifyPost(FormBody(page.token, Solve(page.salt, 1)));
        if (c.tls) post.tls.emplace();
        if (c.forwardedProto) post.header.Set("X-Forwarded-Proto", c.forwardedProto);
        auto s = RunVerify(*m, post);
        ASSERT_EQ(s->w.wire_status, 303);
        const std::string cookie = s->w.header.Get("Set-Cookie");
        EXPECT_EQ(cookie.find("; Secure;") != std::string::npos, c.secure) << cookie;
    }
}

TEST(Challenge, ReturnPathsStayOnThisSite) {
    // Pairs of raw input and sanitized path. Blank input, another host or scheme, a broken escape
    // and a control character fall back to /. So does the verify path, since the redirect after
    // success would send a GET there and get a 405.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"   ", "/"},
        {"https://evil.example/x", "/"},
        {"javascript:alert(1)", "/"},
        {"//evil.example/x", "/"},
        {" //evil.example", "/"},
        {"/__brivel/challenge/verify", "/"},
        {"/__brivel/challenge/verify?x=1", "/"},
        {"a/b", "/a/b"},
        {"/a/b?x=1#frag", "/a/b?x=1"},
        {"/a%20b/%2F?q", "/a%20b/%2F?q"},
        {"/a b", "/a%20b"},
        {"?only=query", "/?only=query"},
        {"/ok?", "/ok"},
        {"/%zz", "/"},
        {"/\\evil.example", "/%5Cevil.example"},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        {"/a\x01", "/"},
    };
    // Other inputs are repaired: a/b gains a leading slash, a fragment or bare question mark is
    // dropped, and a space, backslash or UTF-8 byte is percent-encoded. Existing escapes such as
    // %2F stay as they are.
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeChallengeReturn(in), want) << in;
}

TEST(Challenge, DifficultySettingAndClamping) {
    // Integers are trimmed of spaces and clamped to 1..8, so 0 gives 1 and 12 gives 8. Text that
    // is not an integer gives the default 4, and so does a number too large for 64 bits, which is
    // not clamped to 8.
    const std::pair<const char*, int> settings[] = {
        {"", 4}, {"   ", 4}, {"0", 1}, {"-3", 1}, {"12", 8}, {" 6 ", 6}, {"+2", 2}, {"five", 4},
        {"5.0", 4}, {"99999999999999999999", 4},
    };
    for (const auto& [in, want] : settings) EXPECT_EQ(challengeDifficultyFrom(in), want) << in;

    TestClock clock;
    challengeManager m(std::string(32, 's'), 5, clock.fn());
    // Zero and negative requests take the configured 5. A positive one replaces it, even when
    // lower, and is capped at 8.
    EXPECT_EQ(m.effectiveDifficulty(0), 5);
    EXPECT_EQ(m.effectiveDifficulty(-2), 5);
    EXPECT_EQ(m.effectiveDifficulty(2), 2);
    EXPECT_EQ(m.effectiveDifficulty(10), 8);
    // A pressure challenge asking for 10 is served with 8.
    EXPECT_EQ(ServePage(m, "/", 10).difficulty, 8);
}

TEST(Challenge, ServedPageHeadersAndReason) {
    TestClock clock;
    auto m = TestManager(clock);
    platform::http::Request r = MakeRequest("GET", "/x");
    auto s = RunServe(*m, r, "", 0);
    EXPECT_EQ(s->w.wire_status, 403);
    EXPECT_EQ(s->w.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(s->w.header.Get("Cache-Control"), "no-store, max-age=0");
    EXPECT_NE(s->w.body.find("<p>Additional client verification is required.</p>"), std::string::npos);
    EXPECT_NE(s->w.body.find(R"(action="/__brivel/challenge/verify")"), std::string::npos);

    platform::http::Request r2 = MakeRequest("GET", "/x");
    auto own = RunServe(*m, r2, "A WAF rule requires additional client verification before continuing.", 0);
    EXPECT_NE(own->w.body.find("<p>A WAF rule requires additional client verification before continuing.</p>"),
              std::string::npos);
}

TEST(Challenge, SpentSetForgetsExpiredTokens) {
    TestClock clock;
    auto m = TestManager(clock);
    const int64_t now = clock.unix();
    EXPECT_TRUE(m->markChallengeSpent("a", now + 10));
    EXPECT_FALSE(m->markChallengeSpent("a", now + 10));
    EXPECT_TRUE(m->markChallengeSpent("b", 0));  // no expiry of its own: now + 180
    EXPECT_TRUE(m->markChallengeSpent("c", now));  // already expired: never counts as spent
    EXPECT_TRUE(m->markChallengeSpent("c", now));

    clock.now += 11s;
    EXPECT_TRUE(m->markChallengeSpent("a", now + 100));  // its first entry has expired
    EXPECT_FALSE(m->markChallengeSpent("b", 0));
    clock.now += 170s;
    // Time is now T+181. The first mark of b ran to T+180; the refused mark at T+11 did not extend
    // it, or b would stay spent until T+191.
    EXPECT_TRUE(m->markChallengeSpent("b", 0));
    // Expired entries do not pile up: a mark in a later second sweeps them.
    clock.now += 1000s;
    EXPECT_TRUE(m->markChallengeSpent("d", 0));
    EXPECT_EQ(m->spentCount(), 1u);
}

TEST(Challenge, SpentSetStaysBoundedWithinOneSecond) {
    // A burst inside one second: live entries, then entries that expire as they are marked.
    // Expired ones never count, and the set is swept whenever it has doubled.
    TestClock clock;
    auto m = TestManager(clock);
    const int64_t now = clock.unix();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(m->markChallengeSpent("live-" + std::to_string(i), now + 60));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(m->markChallengeSpent("gone-" + std::to_string(i), now));
        ASSERT_TRUE(m->markChallengeSpent("gone-" + std::to_string(i), now));
        // The ceiling is twice the 100 live entries. Sweeping only when the second changes would
        // let the 1000 expired names pile up here.
        ASSERT_LE(m->spentCount(), 200u);
    }
    // Still spent after the sweeps: a sweep must drop expired entries alone, or a used token could
    // be used again.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(m->markChallengeSpent("live-" + std::to_string(i), now + 60));
}

TEST(Challenge, Eligibility) {
    struct Case {
        const char* method;
        const char* path;
        std::vector<std::pair<const char*, const char*>> headers;
        bool eligible;
    };
    // Accept is trimmed and matched without case, while Sec-Fetch-Dest must be exactly document.
    // One browser sign is enough, but a method other than GET or HEAD, an API path or an
    // XMLHttpRequest header outweighs it. Bare /v1 is eligible because the excluded prefix is /v1/
    // with its slash.
    const Case cases[] = {
        {"GET", "/", {{"Accept", "text/html,application/xhtml+xml"}}, true},
        {"HEAD", "/page", {{"Accept", " TEXT/HTML "}}, true},
        {"GET", "/page", {{"Sec-Fetch-Dest", "document"}}, true},
        {"GET", "/page", {{"Sec-Fetch-Dest", "Document"}}, false},
        {"GET", "/page", {{"User-Agent", "Mozilla/5.0 (compatible)"}}, true},
        {"GET", "/page", {{"User-Agent", "curl/8.0"}, {"Accept", "*/*"}}, false},
        {"GET", "/page", {}, false},
        {"POST", "/page", {{"Accept", "text/html"}}, false},
        {"get", "/page", {{"Accept", "text/html"}}, false},
        {"GET", "/api/x", {{"Accept", "text/html"}}, false},
        {"GET", "/API/x", {{"Accept", "text/html"}}, false},
        {"GET", "/v1/peers", {{"Accept", "text/html"}}, false},
        {"GET", "/v1", {{"Accept", "text/html"}}, true},
        {"GET", "", {{"Accept", "text/html"}}, false},
        {"GET", "/page", {{"Accept", "text/html"}, {"X-Requested-With", " xmlhttprequest "}}, false},
        {"GET", "/page", {{"Accept", "text/html"}, {"X-Requested-With", "fetch"}}, true},
    };
    for (const Case& c : cases) {
        // Built by hand rather than with MakeRequest, whose default Mozilla user agent would make
        // the row with no headers eligible.
        platform::http::Request r;
        r.method = c.method;
        r.path = c.path;
        for (const auto& [k, v] : c.headers) r.header.Add(k, v);
        EXPECT_EQ(challengeEligibleRequest(r, RequestFacts::Of(r)), c.eligible) << c.method << " " << c.path;
    }
}

}  // namespace
}  // namespace brivel::waf
