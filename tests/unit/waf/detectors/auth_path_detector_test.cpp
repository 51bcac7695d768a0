/*
 * Feeds timed authentication failures into a detector and checks when it reports and what it tells
 * its callbacks. Each failure on the login or session path is counted per path, once for its
 * address and once for its network: ten from one address or thirty from one network within a
 * minute fire a detection, which is then held back for 60 seconds. A third detection within 900
 * seconds also escalates, if an escalation callback was given. The tests pass in the time
 * themselves, so nothing waits on a real clock, and a Recorder collects both kinds of callback in
 * one list so that their order can be compared.
 */
#include "waf/detectors/auth_path_detector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brivel::waf {
namespace {

using Clock = std::chrono::system_clock;
constexpr int64_t kT0 = 1'700'000'000;
constexpr std::string_view kLogin = "/v1/auth/login";
constexpr std::string_view kSession = "/v1/auth/session";

// Every time carries the same 900 ms fraction, so two results of At differ by whole seconds and
// the tests can hit limits such as exactly 60 seconds.
Clock::time_point At(int64_t seconds) {
    return Clock::time_point(std::chrono::seconds(kT0 + seconds) + std::chrono::milliseconds(900));
}

// Everything the callbacks were told, in order.
struct Recorder {
    std::vector<std::string> calls;

    // The callback holds a pointer to this Recorder, so the Recorder must outlive the detector and
    // stay where it is; the tests declare it first so that it is destroyed last. The views are
    // copied into strings because they need not stay valid after the call.
    authPathDetector::Callback OnDetection() {
        return [this](std::string_view ip, std::string_view path, std::string_view id, std::string_view name) {
            calls.push_back(std::string(ip) + " " + std::string(path) + " " + std::string(id) + " " + std::string(name));
        };
    }
    authPathDetector::EscalateCallback OnEscalation() {
        return [this](std::string_view ip) { calls.push_back("escalate " + std::string(ip)); };
    }
};

// The hold-back is measured from the last detection, not from the last failure. The detection at
// second 9 blocks another until second 69, exactly 60 seconds later, and the failures in between
// are counted but do not push that moment back.
TEST(AuthPathDetector, TenthFailureInAMinuteFiresOncePerMinute) {
    Recorder rec;
    authPathDetector d(rec.OnDetection());
    for (int s = 0; s < 9; ++s) EXPECT_FALSE(d.RecordWithEscalation("203.0.113.7", kLogin, At(s)).fired) << s;
    const authPathDetector::Detection tenth = d.RecordWithEscalation("203.0.113.7", kLogin, At(9));
    EXPECT_TRUE(tenth.fired);
    EXPECT_FALSE(tenth.escalate);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"203.0.113.7 /v1/auth/login brivel.auth.brute_force WAF-Log-Brute-Force"});
    EXPECT_FALSE(d.RecordWithEscalation("203.0.113.7", kLogin, At(21)).fired);
    // Ten or more failures in the minute before, but less than a minute since the detection.
    for (int s = 60; s <= 68; ++s) EXPECT_FALSE(d.RecordWithEscalation("203.0.113.7", kLogin, At(s)).fired) << s;
    EXPECT_TRUE(d.RecordWithEscalation("203.0.113.7", kLogin, At(69)).fired);
    EXPECT_EQ(rec.calls.size(), 2u);
}

// Each address fails once on the session path, far below the ten for a single address, so only the
// count of the shared network can reach thirty. The detection names the address that made the
// thirtieth failure, and the next failure is held back although its address is new.
TEST(AuthPathDetector, OneNetworkFiresCredentialStuffing) {
    Recorder rec;
    authPathDetector d(rec.OnDetection());
    for (int i = 1; i < 30; ++i)
        EXPECT_FALSE(d.RecordWithEscalation("198.51.100." + std::to_string(i), kSession, At(i)).fired) << i;
    EXPECT_TRUE(d.RecordWithEscalation("198.51.100.30", kSession, At(30)).fired);
    EXPECT_FALSE(d.RecordWithEscalation("198.51.100.31", kSession, At(31)).fired);
    EXPECT_EQ(rec.calls, std::vector<std::string>{
                             "198.51.100.30 /v1/auth/session brivel.auth.credential_stuffing WAF-Log-Credential-Stuffing"});
    // The login path of the same network is counted on its own.
    EXPECT_FALSE(d.RecordWithEscalation("198.51.100.1", kLogin, At(32)).fired);
}

// Counted by spelling, the three forms would stand at 5, 4 and 1 and none would reach ten. The
// tenth failure fires only because all of them become one key, and the callback gets that
// normalised form, not the one received.
TEST(AuthPathDetector, AddressesAreTrimmedAndLowered) {
    Recorder rec;
    authPathDetector d(rec.OnDetection());
    for (int s = 0; s < 5; ++s) d.RecordWithEscalation(" \t2001:DB8::1\r\n", kSession, At(s));
    for (int s = 5; s < 9; ++s) d.RecordWithEscalation("2001:db8::1", kSession, At(s));
    EXPECT_TRUE(d.RecordWithEscalation("2001:Db8::1 ", kSession, At(9)).fired);
    EXPECT_EQ(rec.calls, std::vector<std::string>{
                             "2001:db8::1 /v1/auth/session brivel.auth.session_enumeration WAF-Log-SessionEnumeration"});
}

// Fifty rounds at one instant would pass both the limit of ten and that of thirty if any of these
// failures were counted. The detector has no callbacks here, so results are read from the return
// value alone.
TEST(AuthPathDetector, OtherPathsAndEmptyAddressesAreIgnored) {
    authPathDetector d;
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(d.RecordWithEscalation("203.0.113.7", "/v1/auth/logout", At(0)).fired);
        EXPECT_FALSE(d.RecordWithEscalation("203.0.113.7", "/V1/auth/login", At(0)).fired);  // paths are exact
        EXPECT_FALSE(d.RecordWithEscalation("", kLogin, At(0)).fired);
        EXPECT_FALSE(d.RecordWithEscalation(" \r\n\t", kLogin, At(0)).fired);
    }
    EXPECT_EQ(d.recordsHeld(), 0u);
}

// Ten rounds on two paths give 20 detections, one at each tenth failure. Failures from the
// previous round can bring the count to ten early in a round, but the last detection is then less
// than 60 seconds old, so nothing fires before second 9.
TEST(AuthPathDetector, NoEscalationWithoutEscalationCallback) {
    Recorder rec;
    authPathDetector d(rec.OnDetection());
    int detections = 0;
    for (int minute = 0; minute < 10; ++minute) {
        for (std::string_view path : {kLogin, kSession}) {
            for (int s = 0; s < 10; ++s) {
                const auto got = d.RecordWithEscalation("203.0.113.7", path, At(minute * 60 + s));
                detections += got.fired;
                EXPECT_FALSE(got.escalate);
            }
        }
    }
    EXPECT_EQ(detections, 20);
    EXPECT_EQ(rec.calls.size(), 20u);
}

TEST(AuthPathDetector, ThirdDetectionWithin900SecondsEscalatesOnce) {
    Recorder rec;
    authPathDetector d(rec.OnDetection(), rec.OnEscalation());
    // Returns whether the detection at second 9 of the minute escalated. Calls for successive
    // minutes therefore detect exactly 60 seconds apart, just enough to fire each time.
    auto fireMinute = [&](int minute) {
        authPathDetector::Detection last;
        for (int s = 0; s < 10; ++s) last = d.RecordWithEscalation("203.0.113.7", kLogin, At(minute * 60 + s));
        EXPECT_TRUE(last.fired) << minute;
        return last.escalate;
    };
    EXPECT_FALSE(fireMinute(0));
    EXPECT_FALSE(fireMinute(1));
    EXPECT_TRUE(fireMinute(2));
    ASSERT_EQ(rec.calls.size(), 4u);
    EXPECT_EQ(rec.calls[2], "203.0.113.7 /v1/auth/login brivel.auth.brute_force WAF-Log-Brute-Force");
    EXPECT_EQ(rec.calls[3], "escalate 203.0.113.7") << "the escalation is told after the detection";
    // The escalation came at second 129 (2 * 60 + 9). Minutes 3 to 16 still fire, the last at
    // second 969, only 840 seconds on; minute 17 fires at 1029, which is exactly 900.
    for (int minute = 3; minute < 17; ++minute) EXPECT_FALSE(fireMinute(minute)) << minute;
    EXPECT_TRUE(fireMinute(17)) << "900 seconds after the escalation";
}

TEST(AuthPathDetector, CallbacksMayCallBackIntoTheDetector) {
    authPathDetector* self = nullptr;
    int nested = 0;
    // The lambda reaches the detector through self because d is still being constructed, so self
    // must be set before the first failure is recorded. The nested failure is the first on the
    // other path, so it fires nothing and the callback does not recurse. A detector that held a
    // plain mutex during callbacks would hang here.
    authPathDetector d([&](std::string_view ip, std::string_view, std::string_view, std::string_view) {
        self->RecordWithEscalation(ip, "/v1/auth/session", At(9));
        ++nested;
    });
    self = &d;
    for (int s = 0; s < 10; ++s) d.RecordWithEscalation("203.0.113.7", kLogin, At(s));
    EXPECT_EQ(nested, 1);
}

TEST(AuthPathDetector, SweepPolicyDoesNotChangeDetections) {
    Recorder lazyRec, eagerRec;
    authPathDetector lazy(lazyRec.OnDetection(), lazyRec.OnEscalation(), windowCounter::SweepPolicy::ExpiryOrder);
    authPathDetector eager(eagerRec.OnDetection(), eagerRec.OnEscalation(), windowCounter::SweepPolicy::FullScan);
    std::mt19937 rng(5);
    int64_t now = 0;
    int fired = 0, escalated = 0;
    for (int i = 0; i < 40000; ++i) {
        // Time moves on in about one step of eight, mostly by 0 to 3 seconds so that failures pile
        // up, and now and then by up to 1999 seconds so that windows and hold-backs run out. It
        // never goes back.
        if (rng() % 8 == 0) now += rng() % (rng() % 100 == 0 ? 2000 : 4);
        const std::string ip = "198.51.100." + std::to_string(rng() % 8);
        const std::string_view path = rng() % 2 ? kLogin : kSession;
        const auto a = lazy.RecordWithEscalation(ip, path, At(now));
        const auto b = eager.RecordWithEscalation(ip, path, At(now));
        ASSERT_EQ(a.fired, b.fired) << i;
        ASSERT_EQ(a.escalate, b.escalate) << i;
        fired += a.fired;
        escalated += a.escalate;
    }
    EXPECT_EQ(lazyRec.calls, eagerRec.calls);
    // Without these floors the comparison could pass on a run in which neither detector did
    // anything.
    EXPECT_GT(fired, 100);
    EXPECT_GT(escalated, 5);
}

TEST(AuthPathDetector, FireRecordsAreSweptOnceOld) {
    authPathDetector d;
    for (int i = 0; i < 100; ++i) {
        const std::string ip = "203.0.113." + std::to_string(i);
        // Time runs from 0 to 9 again for each address, so all the fire records date from the
        // first ten seconds.
        for (int s = 0; s < 10; ++s) d.RecordWithEscalation(ip, kLogin, At(s));
    }
    EXPECT_EQ(d.recordsHeld(), 101u);  // 100 addresses and their network
    // Nothing here asks for a sweep: recording these failures, more than 120 seconds after the old
    // detections, must clear the 101 records by itself. The one left belongs to the new address,
    // whose tenth failure fires at second 139.
    for (int s = 0; s < 10; ++s) d.RecordWithEscalation("192.0.2.1", kLogin, At(130 + s));
    EXPECT_EQ(d.recordsHeld(), 1u);
}

// A key is set if it is new or its record is at least the given number of seconds old: a, set at
// 100, is refused at 120 and accepted at 160, exactly 60 later.
TEST(RecencyRecords, FullMapGivesUpTheRecordSetLeastRecently) {
    evictionTally tally;
    recencyRecords<std::string> records(2, &tally);
    EXPECT_TRUE(records.SetIfOlder("a", 100, 60));
    EXPECT_TRUE(records.SetIfOlder("b", 101, 60));
    EXPECT_FALSE(records.SetIfOlder("a", 120, 60));  // held back: not set, not refreshed
    EXPECT_TRUE(records.SetIfOlder("a", 160, 60));   // set again: now the most recent
    EXPECT_TRUE(records.SetIfOlder("c", 161, 60));   // evicts b
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(tally.total(), 1u);
    EXPECT_TRUE(records.SetIfOlder("b", 162, 60));   // b is new again; a goes
    EXPECT_FALSE(records.SetIfOlder("c", 163, 60));
    EXPECT_EQ(tally.total(), 2u);
    records.Sweep(282, 120);
    EXPECT_EQ(records.size(), 1u);  // c, set at 161, is more than 120 seconds old; b is not
    // At 282, b was exactly 120 seconds old and stayed; at 283 it is 121 and goes.
    records.Sweep(283, 120);
    EXPECT_EQ(records.size(), 0u);
}

TEST(AuthPathDetector, BoundedDetectorStillFiresForAClientThatKeepsFailing) {
    // One address keeps failing while 5,000 others fail once each: with room for 100 keys per
    // map, the others evict each other and the persistent client fires as it would unbounded.
    Recorder rec;
    evictionTally tally;
    authPathDetector d(rec.OnDetection(), nullptr, windowCounter::SweepPolicy::ExpiryOrder, 100, &tally);
    int fired = 0;
    for (int i = 0; i < 5000; ++i) {
        const int64_t s = i / 100;
        // Fifty other addresses come between two failures of this client, so it is seen again
        // before 100 newer keys can push it out. Its tenth failure is step 450 at second 4, its
        // thirtieth step 1450 at second 14. The run ends at second 49, before either detection
        // could fire again.
        if (i % 50 == 0) fired += d.RecordWithEscalation("198.51.100.9", kLogin, At(s)).fired;
        d.RecordWithEscalation("2001:db8:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000) + "::7", kLogin,
                               At(s));
    }
    // Its tenth failure fires brute force, its network's thirtieth credential stuffing.
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "198.51.100.9 /v1/auth/login brivel.auth.brute_force WAF-Log-Brute-Force",
                             "198.51.100.9 /v1/auth/login brivel.auth.credential_stuffing WAF-Log-Credential-Stuffing"}));
    // 5,001 addresses in room for 100 force at least 4,901 evictions, and the networks as many
    // again.
    EXPECT_GT(tally.total(), 2u * 4800u);  // per address and per network
}

TEST(AuthPathRules, IdentitiesAndTrimming) {
    EXPECT_EQ(authPathRuleFor("/v1/auth/login").ID, "brivel.auth.brute_force");
    EXPECT_EQ(authPathRuleFor("/v1/auth/login").Name, "WAF-Log-Brute-Force");
    EXPECT_EQ(authPathRuleFor("/v1/auth/session").ID, "brivel.auth.session_enumeration");
    EXPECT_EQ(authPathRuleFor("/v1/auth/session").Name, "WAF-Log-SessionEnumeration");
    // A path that is not watched yields empty strings rather than an error.
    EXPECT_EQ(authPathRuleFor("/v1/auth/logout").ID, "");
    EXPECT_EQ(authPathRuleFor("/v1/auth/logout").Name, "");
    // ASCII letters are lowered but the two bytes of É are not, and a vertical tab is not trimmed
    // as space, tab, CR and LF are.
    EXPECT_EQ(trimSpaceLower(" \t\r\nAbC-\xC3\x89 \n"), "abc-\xC3\x89");
    EXPECT_EQ(trimSpaceLower("\vX\v"), "\vx\v");
    // Two calls give the same object, so failures recorded through either are counted together.
    EXPECT_EQ(&GetAuthPathDetector(), &GetAuthPathDetector());
}

}  // namespace
}  // namespace brivel::waf
