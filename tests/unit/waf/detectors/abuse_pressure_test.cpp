/*
 * Checks sliding-window counters and the detector built on them, under a clock set by hand. A
 * windowCounter groups events per key by second and prunes as it is called; a pressureDetector
 * counts a request under several keys, turns the counts into named signals, adds up a score and
 * picks an action with its reason. Calls change state, so the number and order of requests are
 * part of a case, and fresh objects keep cases apart. Random traffic is also run through pairs
 * that differ in sweep policy or bound, whose answers are then compared.
 */
#include "waf/detectors/abuse_pressure.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brivel::waf {
namespace {

using Clock = std::chrono::system_clock;
constexpr int64_t kT0 = 1'700'000'000;  // seconds since the epoch at the start of each test

// Fills the request directly, so path and remote reach the detector unparsed. An empty userAgent
// or null cookie leaves that header out, while a blank cookie is still sent. The default cookie
// keeps the no-cookie signal out of tests that do not want it.
platform::http::Request Req(std::string remote, std::string path, std::string userAgent = "",
                            const char* cookie = "session=1", std::string method = "GET") {
    platform::http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.remote_addr = std::move(remote);
    if (!userAgent.empty()) r.header.Add("User-Agent", userAgent);
    if (cookie) r.header.Add("Cookie", cookie);
    return r;
}

std::string N(const char* prefix, int i) { return prefix + std::to_string(i); }

// A detector whose clock reads kT0 + seconds (plus a fraction, to show that only whole
// seconds count).
struct Detector {
    int64_t seconds = 0;
    pressureDetector detector;

    // The clock lambda holds this, so a Detector must stay where it was built; a copy's clock
    // would read the old object. The default maxKeys of 0 sets no bound.
    explicit Detector(windowCounter::SweepPolicy sweep = windowCounter::SweepPolicy::ExpiryOrder, size_t maxKeys = 0,
                      evictionTally* tally = nullptr)
        : detector([this] { return Clock::time_point(std::chrono::seconds(kT0 + seconds) + std::chrono::milliseconds(250)); },
                   maxKeys, tally) {
        detector.setSweepPolicy(sweep);
    }

    pressureResult Evaluate(const platform::http::Request& r) { return detector.Evaluate(r); }
};

std::vector<std::pair<std::string, int64_t>> Entries(const SignalMap& m) { return {m.begin(), m.end()}; }

// --- windowCounter ---

TEST(WindowCounter, WindowsSlideAtWholeSeconds) {
    windowCounter c;
    for (int64_t s : {100, 100, 105, 109}) c.AddAndCount("k", s, {10, 60});
    struct Case {
        int64_t now;
        int64_t want10;
        int64_t want60;
    };
    // A window of n seconds covers now-n+1 to now. At 115 the 10-second window is 106 to 115 and
    // holds the event of 109 alone; at 160 the 60-second window starts at 101 and loses both
    // events of 100.
    const Case cases[] = {
        {109, 4, 4},  // a 10-second window covers the current second and the nine before it
        {110, 2, 4},  // second 100 is ten seconds old: out of the 10-second window
        {114, 2, 4},
        {115, 1, 4},
        {159, 0, 4},
        {160, 0, 2},
        {168, 0, 1},
        {169, 0, 0},
    };
    for (const Case& c2 : cases) {
        const WindowCounts got = c.Count("k", c2.now, {10, 60});
        EXPECT_EQ(got.Get(10), c2.want10) << c2.now;
        EXPECT_EQ(got.Get(60), c2.want60) << c2.now;
        EXPECT_EQ(got.Get(30), 0) << "a window not asked for reads 0";
    }
    windowCounter d;
    for (int64_t s : {100, 100, 105}) d.AddAndCount("k", s, {10});
    EXPECT_EQ(d.AddAndCount("k", 109, {10}).Get(10), 4) << "the answer includes the event counted";
}

// Count prunes buckets by the largest window asked for in that call, so a read can lose data that
// a longer window needs later. Callers that share a key should ask with its longest window.
TEST(WindowCounter, BucketsOlderThanTheLargestWindowPlusTwoAreDropped) {
    windowCounter c;
    c.AddAndCount("k", 100, {60});
    c.AddAndCount("k", 105, {60});
    // Asked with 10 only at second 112, the bucket of second 100 (age 12) is dropped for good.
    EXPECT_EQ(c.Count("k", 112, {10}).Get(10), 1);
    EXPECT_EQ(c.Count("k", 112, {60}).Get(60), 1);
    // At age 11 it is kept.
    windowCounter d;
    d.AddAndCount("k", 100, {60});
    d.AddAndCount("k", 105, {60});
    EXPECT_EQ(d.Count("k", 111, {10}).Get(10), 1);
    EXPECT_EQ(d.Count("k", 111, {60}).Get(60), 2);
}

TEST(WindowCounter, EmptyKeysAndMissingKeysCountNothing) {
    windowCounter c;
    EXPECT_EQ(c.AddAndCount("", 100, {10}).Get(10), 0);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.Count("absent", 100, {10}).Get(10), 0);
    c.AddAndCount("k", 100, {10});
    EXPECT_EQ(c.Count("k", 100, {10}).Get(10), 1);
    EXPECT_EQ(c.Count("k", 100, {10}).Get(10), 1) << "Count adds nothing";
}

// The age limit is the largest window plus 30, here 90 seconds, and it must be exceeded: at 90 the
// 1000 idle keys stay, at 91 they go. The sweep runs inside a call for another key, so idle keys
// need no visit of their own.
TEST(WindowCounter, KeysLeaveOnceTheirLargestWindowPlus30SecondsHavePassed) {
    windowCounter c;
    for (int i = 0; i < 1000; ++i) c.AddAndCount(N("10.0.0.", i), 0, {10, 60});
    EXPECT_EQ(c.size(), 1000u);
    c.AddAndCount("other", 90, {10, 60});  // 90 seconds is not more than 60 + 30
    EXPECT_EQ(c.size(), 1001u);
    c.AddAndCount("other", 91, {10, 60});
    EXPECT_EQ(c.size(), 1u);
}

// With a 10-second window a key expires at an age above 40. At 51, b is 41 old and goes while a
// stays; a sweep that stopped at the first live key, a, would miss it. At 141, a is 41 old and c
// is 90, so d alone is left.
TEST(WindowCounter, ExpiredKeysLeaveEvenAfterTheClockSteppedBack) {
    windowCounter c;
    c.AddAndCount("a", 100, {10});
    c.AddAndCount("b", 10, {10});  // the clock stepped back: "b" is older than "a" behind it
    EXPECT_EQ(c.size(), 2u);
    c.AddAndCount("c", 51, {10});  // "b" has expired although "a" was counted before it
    EXPECT_EQ(c.size(), 2u);
    c.AddAndCount("d", 141, {10});
    EXPECT_EQ(c.size(), 1u);
    c.AddAndCount("e", 182, {10});  // in order again
    EXPECT_EQ(c.size(), 1u);
}

TEST(WindowCounter, ExpiredKeysNeverCountWhetherOrNotTheyWereSwept) {
    // "k" expires after second 40. In `swept` another key's call sweeps it first; in `held` the
    // next call is its own, so it is still in the map when counted.
    windowCounter swept, held;
    swept.AddAndCount("k", 0, {10});
    held.AddAndCount("k", 0, {10});
    swept.AddAndCount("x", 41, {10});
    EXPECT_EQ(swept.AddAndCount("k", 41, {10}).Get(10), 1);
    EXPECT_EQ(held.AddAndCount("k", 41, {10}).Get(10), 1);
}

TEST(WindowCounter, CountsAndKeysExactlyAsAFullScanOnEveryCall) {
    // The same random traffic (a few thousand keys, time moving in steps of 0 to 50 seconds,
    // gaps long enough for keys to expire and come back, now and then a clock stepped back)
    // through both policies: the same counts, and the same keys held after every call.
    windowCounter fast(windowCounter::SweepPolicy::ExpiryOrder);
    windowCounter reference(windowCounter::SweepPolicy::FullScan);
    std::mt19937 rng(7);
    int64_t now = 1000;
    for (int i = 0; i < 20000; ++i) {
        if (rng() % 50 == 0) now += rng() % 51;
        if (rng() % 1000 == 0) now -= rng() % 60;
        const std::string key = N("k", static_cast<int>(rng() % 3000));
        const WindowCounts a = fast.AddAndCount(key, now, {10, 60});
        const WindowCounts b = reference.AddAndCount(key, now, {10, 60});
        ASSERT_EQ(a.Get(10), b.Get(10)) << i;
        ASSERT_EQ(a.Get(60), b.Get(60)) << i;
        // Equal counts are not enough: an expired key that was swept late would read 0 in both
        // windows, so the sizes are what show it being held too long.
        ASSERT_EQ(fast.size(), reference.size()) << i;
        if (rng() % 7 == 0) {
            const std::string probe = N("k", static_cast<int>(rng() % 3000));
            ASSERT_EQ(fast.Count(probe, now, {10, 60}).Get(60), reference.Count(probe, now, {10, 60}).Get(60)) << i;
        }
    }
}

// --- helpers ---

TEST(WindowCounter, BoundEvictsTheKeyCountedLeastRecentlyAndOnlyWhenFull) {
    evictionTally tally;
    windowCounter c;
    c.setBound(3, &tally);
    for (const char* k : {"a", "b", "c"}) c.AddAndCount(k, 100, {10, 60});
    c.AddAndCount("a", 101, {10, 60});  // b is now the least recently counted
    EXPECT_EQ(tally.total(), 0u);
    // The counter is at its limit of 3, so d needs room and b goes, having been counted before c
    // and not since. A new key starts at 1.
    EXPECT_EQ(c.AddAndCount("d", 102, {10, 60}).Get(60), 1);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(tally.total(), 1u);
    EXPECT_EQ(c.Count("b", 102, {60}).Get(60), 0);
    EXPECT_EQ(c.Count("a", 102, {60}).Get(60), 2);  // the survivors keep every count
    EXPECT_EQ(c.Count("c", 102, {60}).Get(60), 1);
    // A full counter whose keys have all expired makes room without evicting anything.
    c.AddAndCount("e", 102 + 91, {10, 60});
    // a was last counted at 101, c and d at 102. At 193 they are 92 and 91 old, above the limit of
    // 90, so the sweep frees the room and the tally stays at 1.
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(tally.total(), 1u);
    // After the clock stepped back, room is still made in the order keys were counted.
    c.AddAndCount("f", 150, {10, 60});
    c.AddAndCount("g", 151, {10, 60});
    // e, f and g fill the counter, so h pushes out e. Its time of 193 is the latest, but it was
    // counted first, and eviction follows call order, not timestamps.
    c.AddAndCount("h", 152, {10, 60});
    EXPECT_EQ(c.Count("e", 152, {60}).Get(60), 0);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(tally.total(), 2u);
}

TEST(PressureHelpers, SubnetKeys) {
    // IPv4 is cut to its first three parts and IPv6 to its first four groups, written without
    // shortening zeros. An IPv4-mapped IPv6 address is treated as IPv4, so both spellings share a
    // key. Zoned or unreadable addresses share the key "unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"2001:db8:0:12:abcd::1", "2001:db8:0:12::/64"},
        {"::ffff:198.51.100.7", "198.51.100.0/24"},
        {"203.0.113.9", "203.0.113.0/24"},
        {" 10.1.2.3\n", "10.1.2.0/24"},
        {"2001:DB8::", "2001:db8:0:0::/64"},
        {"fe80::1%eth0", "unknown"},
        {"not-an-address", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [ip, want] : cases) EXPECT_EQ(ipSubnetKey(ip), want) << ip;
}

TEST(PressureHelpers, Normalisation) {
    EXPECT_EQ(normalizePressurePath("  /V1/Auth/LOGIN \t"), "/v1/auth/login");
    EXPECT_EQ(normalizePressurePath(""), "/");
    EXPECT_EQ(normalizePressurePath(" \n "), "/");
    EXPECT_EQ(normalizePressureUserAgent(""), "unknown");
    EXPECT_EQ(normalizePressureUserAgent("   "), "unknown");
    EXPECT_EQ(normalizePressureUserAgent("  Mozilla/5.0 (X11) "), "mozilla/5.0 (x11)");
    EXPECT_EQ(normalizePressureUserAgent(std::string(200, 'A')), std::string(96, 'a'));
    EXPECT_EQ(pressureActionStatus("block"), 403);
    EXPECT_EQ(pressureActionStatus("throttle"), 429);
    EXPECT_EQ(pressureActionStatus("challenge"), 401);
    EXPECT_EQ(pressureActionStatus("allow"), 200);
    EXPECT_EQ(pressureActionStatus("Block"), 200);
}

// --- pressureDetector ---

TEST(PressureDetector, ThresholdsThroughEachVerdict) {
    struct Case {
        const char* name;
        std::function<pressureResult(Detector&)> traffic;  // answers the last request's verdict
        pressureAction action;
        int64_t score;
        const char* reason;
    };
    auto repeat = [](Detector& d, int n, const std::function<platform::http::Request(int)>& make) {
        pressureResult last;
        for (int i = 1; i <= n; ++i) last = d.Evaluate(make(i));
        return last;
    };
    // Signals add points: 81 from one address in 10 seconds give 2, 41 of them to one path 2, 121
    // by one agent on a path 2, and 81 without a cookie on a path 1. So 121 identical cookieless
    // requests score 2+2+2+1 = 7 and block; 6 throttles, 4 challenges and 2 is let through.
    const Case cases[] = {
        {"80 from one address", [&](Detector& d) {
             return repeat(d, 80, [](int i) { return Req("203.0.113.7:1", N("/p", i), N("ua", i)); });
         }, pressureAllow, 0, ""},
        {"81 from one address over many paths", [&](Detector& d) {
             return repeat(d, 81, [](int i) { return Req("203.0.113.7:1", N("/p", i), N("ua", i)); });
         }, pressureAllow, 2, "ip burst 81/10s"},
        {"81 from one address, 41 to one path", [&](Detector& d) {
             return repeat(d, 81, [](int i) {
                 return Req("203.0.113.7:1", i > 40 ? "/same" : N("/p", i), N("ua", i));
             });
         }, pressureChallenge, 4, "ip burst 81/10s, same ip/path 41/10s"},
        {"121 from one address, path and agent", [&](Detector& d) {
             return repeat(d, 121, [](int) { return Req("203.0.113.7:1", "/same", "curl/8"); });
         }, pressureThrottle, 6, "ip burst 121/10s, same ip/path 121/10s, same ua/path 121/10s"},
        {"the same without a cookie", [&](Detector& d) {
             return repeat(d, 121, [](int) { return Req("203.0.113.7:1", "/same", "curl/8", nullptr); });
         }, pressureBlock, 7,
         "ip burst 121/10s, same ip/path 121/10s, same ua/path 121/10s, no-cookie path burst 121/10s"},
        {"161 from one address", [&](Detector& d) {
             // Here the score does not decide: the address count alone blocks at 161 although the
             // score is still 2.
             return repeat(d, 161, [](int i) { return Req("203.0.113.7:1", N("/p", i), N("ua", i)); });
         }, pressureBlock, 2, "ip burst 161/10s"},
        {"406 from one address over a minute", [&](Detector& d) {
             pressureResult last;
             for (int s = 0; s < 58; ++s) {
                 d.seconds = s;
                 // Seven requests a second make 70 in 10 seconds, short of the burst limit, while
                 // 58 seconds of them make 406 within the minute. That isolates the sustained
                 // signal.
                 for (int i = 0; i < 7; ++i) last = d.Evaluate(Req("203.0.113.7:1", N("/p", s * 7 + i), N("ua", i)));
             }
             return last;
         }, pressureAllow, 2, "ip sustained 406/60s"},
        {"251 networks to one path", [&](Detector& d) {
             return repeat(d, 251, [](int i) { return Req(N("198.", i) + ".0.1:1", "/same", N("ua", i)); });
         }, pressureAllow, 1, "path concentration 251/10s"},
        {"181 addresses of one network", [&](Detector& d) {
             return repeat(d, 181, [](int i) { return Req(N("198.51.100.", i) + ":1", N("/p", i), N("ua", i)); });
         }, pressureAllow, 1, "subnet burst 181/10s"},
        {"81 cookieless networks to one path", [&](Detector& d) {
             // A cookie header holding nothing but blanks counts as no cookie, just like a missing
             // header.
             return repeat(d, 81, [](int i) { return Req(N("198.", i) + ".0.1:1", "/same", N("ua", i), " \t"); });
         }, pressureAllow, 1, "no-cookie path burst 81/10s"},
        {"121 networks sharing no user agent on one path", [&](Detector& d) {
             return repeat(d, 121, [](int i) { return Req(N("198.", i) + ".0.1:1", "/same", ""); });
         }, pressureAllow, 2, "same ua/path 121/10s"},
        {"80 then one ten seconds later", [&](Detector& d) {
             repeat(d, 80, [](int i) { return Req("203.0.113.7:1", N("/p", i), N("ua", i)); });
             // The window at second 10 runs from 1 to 10 and leaves out the 80 of second 0. At
             // second 9, in the next case, they still count and the total is 81.
             d.seconds = 10;
             return d.Evaluate(Req("203.0.113.7:1", "/q", "ua"));
         }, pressureAllow, 0, ""},
        {"80 then one nine seconds later", [&](Detector& d) {
             repeat(d, 80, [](int i) { return Req("203.0.113.7:1", N("/p", i), N("ua", i)); });
             d.seconds = 9;
             return d.Evaluate(Req("203.0.113.7:1", "/q", "ua"));
         }, pressureAllow, 2, "ip burst 81/10s"},
    };
    for (const Case& c : cases) {
        Detector d;
        const pressureResult got = c.traffic(d);
        EXPECT_EQ(got.Action, c.action) << c.name;
        EXPECT_EQ(got.Score, c.score) << c.name;
        EXPECT_EQ(got.Reason, c.reason) << c.name;
    }
}

TEST(PressureDetector, SignalMapsExact) {
    using E = std::vector<std::pair<std::string, int64_t>>;
    Detector d;
    pressureResult last;
    // Requests 41 to 81 go to one path, which gives 41. Each agent is used once, so ua_path_10s
    // stays at 1 while the address and subnet see all 81.
    for (int i = 1; i <= 81; ++i) last = d.Evaluate(Req("203.0.113.7:1", i > 40 ? "/Same" : N("/p", i), N("ua", i)));
    EXPECT_EQ(Entries(last.Signals), (E{{"ip_10s", 81},
                                        {"ip_60s", 81},
                                        {"ip_path_10s", 41},
                                        {"path_10s", 41},
                                        {"subnet_10s", 81},
                                        {"ua_path_10s", 1}}));

    // A login request without a cookie: the no-cookie signal and the four login signals at 0.
    const pressureResult login = d.Evaluate(Req("198.51.100.9:1", " /V1/Auth/Login ", "", nullptr, "POST"));
    // The padded, mixed-case path is still recognised as the login path, which adds the auth
    // signals. For other paths they are left out of the map rather than set to 0, as the map above
    // shows.
    EXPECT_EQ(Entries(login.Signals), (E{{"auth_concurrent_300s", 0},
                                         {"auth_concurrent_900s", 0},
                                         {"auth_failure_300s", 0},
                                         {"auth_failure_900s", 0},
                                         {"ip_10s", 1},
                                         {"ip_60s", 1},
                                         {"ip_path_10s", 1},
                                         {"no_cookie_path_10s", 1},
                                         {"path_10s", 1},
                                         {"subnet_10s", 1},
                                         {"ua_path_10s", 1}}));
    EXPECT_EQ(login.Action, pressureAllow);
    EXPECT_EQ(login.Score, 0);
}

TEST(PressureDetector, TrustedInternalRequestsMoveNoCounter) {
    Detector d;
    for (int i = 0; i < 200; ++i) {
        const pressureResult r = d.Evaluate(Req("127.0.0.1:5", "/same", "ua"));
        EXPECT_EQ(r.Action, pressureAllow);
        EXPECT_EQ(r.Score, 0);
        EXPECT_TRUE(r.Signals.empty());
    }
    // The 200 loopback requests would have been enough to block an outside address. This one uses
    // the same path and agent, whose counters are shared between addresses, so reading 1 proves
    // the loop added nothing.
    const pressureResult outside = d.Evaluate(Req("203.0.113.7:1", "/same", "ua"));
    EXPECT_EQ(outside.Signals.Get("path_10s"), 1);
    EXPECT_EQ(outside.Signals.Get("ua_path_10s"), 1);
}

TEST(PressureDetector, EmptyClientAddressIsNotCountedPerAddress) {
    Detector d;
    d.Evaluate(Req("", "/x", "ua"));
    const pressureResult r = d.Evaluate(Req("", "/x", "ua"));
    EXPECT_EQ(r.Signals.Get("ip_10s"), 0);
    EXPECT_EQ(r.Signals.Get("ip_60s"), 0);
    // The key made of address and path still holds the path, so it counts even without an address;
    // an empty key on its own counts nothing.
    EXPECT_EQ(r.Signals.Get("ip_path_10s"), 2);
    EXPECT_EQ(r.Signals.Get("subnet_10s"), 2);  // "unknown"
}

TEST(PressureDetector, NonAllowVerdictsAreRecordedNewestFirst) {
    Detector d;
    d.seconds = 3;
    for (int i = 1; i <= 400; ++i)
        d.Evaluate(Req("203.0.113.7:1", N("/P", i), N("Agent ", i), "c=1", "POST"));
    const pressureDetector::Totals totals = d.detector.totals();
    EXPECT_EQ(totals.blocks, 240u);  // the 161st to the 400th
    EXPECT_EQ(totals.throttles, 0u);
    EXPECT_EQ(totals.challenges, 0u);
    const std::vector<PressureEvent> events = d.detector.recentEvents();
    // The history keeps the latest 200 of the 240 blocks, so the oldest one left is request 400 -
    // 199 = 201. The totals above are not cut down with it.
    ASSERT_EQ(events.size(), 200u);
    const PressureEvent& newest = events.front();
    EXPECT_EQ(newest.Timestamp, Clock::time_point(std::chrono::seconds(kT0 + 3) + std::chrono::milliseconds(250)));
    EXPECT_EQ(newest.Action, "block");
    EXPECT_EQ(newest.Status, 403);
    EXPECT_EQ(newest.ClientIP, "203.0.113.7");
    EXPECT_EQ(newest.Subnet, "203.0.113.0/24");
    EXPECT_EQ(newest.Path, "/p400");
    EXPECT_EQ(newest.Method, "POST");
    EXPECT_EQ(newest.UserAgent, "agent 400");
    EXPECT_EQ(newest.Score, 3);
    EXPECT_EQ(newest.Reason, "ip burst 400/10s, subnet burst 400/10s");
    EXPECT_EQ(newest.Signals.Get("ip_10s"), 400);
    EXPECT_EQ(events.back().Signals.Get("ip_10s"), 201);
}

TEST(PressureDetector, EventForReportCarriesTheHeaderAsReceived) {
    pressureResult result;
    result.Action = pressureThrottle;
    result.Score = 6;
    result.Reason = "r";
    result.Signals.Set("ip_10s", 5);
    const platform::http::Request r = Req("203.0.113.7:1", " /X ", "Curl/8", nullptr, "PUT");
    // The client address is passed apart from the request, and the subnet follows it rather than
    // remote_addr. The agent is stored as given, unlike in the events the detector records itself.
    const PressureEvent e = newPressureEvent(result, r, "2001:db8::1", r.header.Get("User-Agent"), Clock::time_point{});
    EXPECT_EQ(e.Action, "throttle");
    EXPECT_EQ(e.Status, 429);
    EXPECT_EQ(e.Subnet, "2001:db8:0:0::/64");
    EXPECT_EQ(e.Path, "/x");
    EXPECT_EQ(e.UserAgent, "Curl/8");
    EXPECT_EQ(e.Signals, result.Signals);
    const platform::LogValue v = signalsLogValue(result.Signals);
    const auto& map = std::get<platform::LogMap>(v.storage());
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].first, "ip_10s");
    EXPECT_EQ(std::get<int64_t>(map[0].second.storage()), 5);
}

TEST(PressureDetector, SweepPolicyDoesNotChangeVerdicts) {
    // Many clients come and go over a few minutes; every verdict and signal map must match the
    // detector that scans its counters on every call.
    Detector lazy(windowCounter::SweepPolicy::ExpiryOrder);
    Detector eager(windowCounter::SweepPolicy::FullScan);
    std::mt19937 rng(11);
    for (int i = 0; i < 30000; ++i) {
        if (rng() % 200 == 0) lazy.seconds = eager.seconds = lazy.seconds + static_cast<int64_t>(rng() % 45);
        if (rng() % 3000 == 0) lazy.seconds = eager.seconds = lazy.seconds - static_cast<int64_t>(rng() % 45);
        // Every 1500 requests the traffic switches between 4 clients, who climb past the limits,
        // and 400, who leave many idle keys to sweep.
        const int client = static_cast<int>(rng() % (i % 3000 < 1500 ? 4 : 400));
        const platform::http::Request r =
            Req(N("198.51.", client / 256) + "." + std::to_string(client % 256) + ":1", N("/p", static_cast<int>(rng() % 5)),
                N("ua", static_cast<int>(rng() % 3)), rng() % 2 ? "c=1" : nullptr);
        const pressureResult a = lazy.Evaluate(r);
        const pressureResult b = eager.Evaluate(r);
        ASSERT_EQ(a.Action, b.Action) << i;
        ASSERT_EQ(a.Score, b.Score) << i;
        ASSERT_EQ(a.Reason, b.Reason) << i;
        ASSERT_EQ(a.Signals, b.Signals) << i;
    }
    // Guards the comparison itself: if nothing had been blocked, the two detectors could agree
    // without the traffic having reached the higher limits.
    EXPECT_GT(lazy.detector.totals().blocks, 0u);
}

TEST(PressureDetector, BoundLeavesVerdictsOfClientsWithinItUnchanged) {
    // A flood of one-shot clients (each from its own network, with its own path and agent)
    // around clients that keep sending. With a bound above the keys the stream ever holds,
    // every verdict matches the unbounded detector's; with a bound the flood overruns many times,
    // the clients that keep sending still get exactly the unbounded detector's verdicts (they
    // climb to block) while no counter holds more than the bound.
    struct Case {
        size_t bound;
        bool everyVerdictMatches;
    } cases[] = {{1'000'000, true}, {256, false}};
    for (const Case& tc : cases) {
        evictionTally tally;
        Detector bounded(windowCounter::SweepPolicy::ExpiryOrder, tc.bound, &tally);
        Detector unbounded;
        std::mt19937 rng(5);
        int bursterBlocks = 0;
        for (int i = 0; i < 20000; ++i) {
            // One second passes per 500 requests, about 125 of them from the two burst addresses,
            // so each address reaches the blocking count of 161 within a few seconds.
            if (i % 500 == 0) bounded.seconds = unbounded.seconds = bounded.seconds + 1;
            const bool burster = rng() % 4 == 0;
            const int one = i;
            const platform::http::Request r =
                burster ? Req(N("203.0.113.", static_cast<int>(rng() % 2)) + ":1", "/login", "burst-agent")
                        : Req("[2001:db8:" + std::to_string(one / 1000) + ":" + std::to_string(one % 1000) + "::1]:1",
                              N("/p", one), N("ua", one), rng() % 2 ? "c=1" : nullptr);
            const pressureResult a = bounded.Evaluate(r);
            const pressureResult b = unbounded.Evaluate(r);
            // Under the small bound the keys of one-shot clients get evicted, so their verdicts
            // may differ and are not compared. Clients that keep sending are counted again before
            // they become the least recent.
            if (burster || tc.everyVerdictMatches) {
                ASSERT_EQ(a.Action, b.Action) << tc.bound << " " << i;
                ASSERT_EQ(a.Score, b.Score) << tc.bound << " " << i;
                ASSERT_EQ(a.Signals, b.Signals) << tc.bound << " " << i;
            }
            bursterBlocks += burster && a.Action == pressureBlock;
        }
        EXPECT_GT(bursterBlocks, 0) << tc.bound;
        EXPECT_LE(bounded.detector.largestCounter(), tc.bound);
        if (tc.everyVerdictMatches) {
            EXPECT_EQ(tally.total(), 0u);
        } else {
            // About 15000 one-shot clients bring at least five new keys each, some 75000, and a
            // counter can keep 256. The clock runs from 1 to 40, so no key is old enough to
            // expire; the rest must be evicted, which is well above 60000.
            EXPECT_GT(tally.total(), 4u * 15000u);  // five or six counters per one-shot client
        }
    }
}

TEST(PressureDetector, LongPathsAreCountedUnderADigestPerPath) {
    // A key costs a bounded number of bytes however long the path; distinct long paths still
    // count apart, and one long path counts as one.
    Detector d;
    // The two paths share their first 4004 characters, so cutting long paths short instead of
    // hashing them would merge their counts.
    const std::string stem = "/v1/" + std::string(4000, 'a');
    for (int i = 0; i < 3; ++i) d.Evaluate(Req("203.0.113.7:1", stem + "/one"));
    const pressureResult r = d.Evaluate(Req("203.0.113.7:1", stem + "/two"));
    EXPECT_EQ(r.Signals.Get("path_10s"), 1);
    EXPECT_EQ(r.Signals.Get("ip_path_10s"), 1);
    EXPECT_EQ(d.Evaluate(Req("203.0.113.7:1", stem + "/ONE")).Signals.Get("path_10s"), 4);  // case folds first
}

TEST(EvictionTally, SummaryAtMostOnceAMinute) {
    evictionTally tally;
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    EXPECT_EQ(tally.TakeDue(t0), 0u);  // nothing evicted yet
    tally.Add(3);
    EXPECT_EQ(tally.TakeDue(t0), 3u);
    tally.Add(2);
    EXPECT_EQ(tally.TakeDue(t0 + std::chrono::seconds(59)), 0u);
    tally.Add(1);
    // The 2 held back at 59 seconds and the 1 added since come out together once a full 60 seconds
    // have passed. TakeDue does not reset total(), which ends at 3 + 2 + 1 = 6.
    EXPECT_EQ(tally.TakeDue(t0 + std::chrono::seconds(60)), 3u);  // every eviction summed up once
    EXPECT_EQ(tally.TakeDue(t0 + std::chrono::minutes(5)), 0u);
    EXPECT_EQ(tally.total(), 6u);
    EXPECT_EQ(maxTrackedClientsFrom(nullptr), kDefaultMaxTrackedClients);
    EXPECT_EQ(maxTrackedClientsFrom("50000"), 50000u);
    // A leading space, a minus sign or an exponent gives the default rather than a partly read
    // number. So does 0, which therefore cannot be used to switch the bound off.
    for (const char* bad : {"", "0", "-5", "1e5", "many", " 7"})
        EXPECT_EQ(maxTrackedClientsFrom(bad), kDefaultMaxTrackedClients) << bad;
}

TEST(PressureDetector, ConcurrentCallsCountEveryRequestOnce) {
    Detector d;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads run. The other locals can be
        // captured by reference, since the threads are joined before those go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                seen[t].push_back(d.Evaluate(Req("203.0.113.7:1", N("/p", i), "ua")).Signals.Get("ip_10s"));
        });
    }
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (const auto& s : seen) all.insert(s.begin(), s.end());
    // If two calls had read the same count, the set would hold fewer than 2000 values. With 1 as
    // the smallest and 2000 as the largest, each count in between was returned exactly once.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
    // The clock stands still, so requests 161 to 2000 block, in whatever order the threads arrive.
    EXPECT_EQ(d.detector.totals().blocks, static_cast<uint64_t>(kThreads * kPerThread - 160));
}

TEST(PressureDetector, IsOneProcessWideInstance) { EXPECT_EQ(&GetPressureDetector(), &GetPressureDetector()); }

}  // namespace
}  // namespace brivel::waf
