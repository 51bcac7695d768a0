// The WAF layer in front of a stand-in handler: stage order, bypasses, pressure and rule
// verdicts, own answers, reports, security event lines, per-host stages with fakes, and the
// after-response hooks.
#include "waf/middleware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "../../support/fake_writer.h"
#include "platform/netaddr.h"
#include "platform/url.h"
#include "waf/detectors/abuse_pressure.h"
#include "waf/reports/audit_log.h"
#include "waf/reports/block_logger.h"
#include "waf/challenge/challenge.h"
#include "waf/engine/engine.h"
#include "waf/hosts/ip_allowlist.h"
#include "waf/engine/metrics.h"
#include "waf/engine/regexp.h"
#include "waf/hosts/vhost.h"
#include "waf/hosts/vhost_anomaly.h"
#include "waf/hosts/vhost_ratelimit.h"

namespace brivel::waf {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::FakeWriter;
namespace asio = boost::asio;

// Sends hand-made requests through the WAF layer and checks the answer, whether the inner handler
// ran, and what reached the fake reporters. A test sets the options on a Harness, Send builds the
// layer from them and runs one request to its end, and the assertions then read the recorded calls
// and log lines. The layer is built anew for each Send, yet rules, pressure counts, metrics and
// failed logins live on in the process. Tests therefore use their own client addresses or paths,
// compare counters with an earlier reading, and put the baseline rules back.
struct Reports final : BlockLogger, PressureReporter {
    void LogBlock(std::string_view ip, const Rule& rule, const Request*) override {
        std::lock_guard lock(mu);
        blocks.emplace_back(std::string(ip), rule);
    }
    void ReportPressure(const PressureEvent& e) override {
        std::lock_guard lock(mu);
        pressure.push_back(e);
    }
    std::mutex mu;
    std::vector<std::pair<std::string, Rule>> blocks;
    std::vector<PressureEvent> pressure;
};

struct Audits final : AuditLogger {
    void Record(AuditEvent e) override { events.push_back(std::move(e)); }
    std::vector<AuditEvent> events;
};

struct Bans final : BanEnforcer {
    platform::Status AddBan(std::string_view ip, std::chrono::nanoseconds d, std::string_view reason) override {
        // The call is recorded before the failure is chosen, so a ban that fails can still be
        // counted.
        calls.push_back({std::string(ip), std::string(reason), d});
        if (fail) return platform::Fail("firewall unavailable");
        return {};
    }
    struct Call {
        std::string ip, reason;
        std::chrono::nanoseconds duration;
    };
    std::vector<Call> calls;
    bool fail = false;
};

// Hands out its own config and not a copy, so a test can rewrite it between requests and the next
// lookup sees the change. A Host matches only when it equals the configured name exactly.
struct StaticVHosts final : VHostStore {
    std::shared_ptr<const VHostConfig> Lookup(std::string_view host) override {
        return host == cfg->Host ? cfg : nullptr;
    }
    std::shared_ptr<VHostConfig> cfg = std::make_shared<VHostConfig>();
};

struct Countries final : IPCountryResolver {
    std::string Resolve(std::string_view) override { return "de"; }
};

// The layer around a handler that answers with `status` and counts its calls.
struct Harness {
    std::vector<std::string> lines;
    std::mutex mu;
    // The log sink keeps a pointer to this Harness. That holds because the mutex member makes the
    // Harness impossible to copy or move.
    platform::LoggerPtr logger = std::make_shared<platform::Logger>("dashboard", [this](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
    });
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    int inner_status = 200;
    int reached = 0;
    MiddlewareOptions opts;

    platform::http::Handler Build() {
        auto next = [this](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            ++reached;
            w.WriteHeader(inner_status);
            co_await w.Write("inner");
        };
        return MiddlewareWithOptions(next, logger, reports, opts);
    }

    FakeWriter Send(Request r) {
        FakeWriter w;
        // The temporary handler lives until Serve returns. The inner coroutine needs that, because
        // it reads its captured pointer from the closure after it has started.
        testsupport::Serve(Build(), w, r);
        return w;
    }

    // Searches for a part of a line, so callers need to give only the fields they care about.
    bool Logged(std::string_view text) {
        std::lock_guard lock(mu);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// A request from a client on the public internet (its socket address is its identity).
Request Make(std::string method, std::string target, std::string remote = "198.51.100.7:40000",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.request_uri = target;
    const size_t q = target.find('?');
    // Without a question mark q is npos and substr takes the whole target. The path is stored
    // unescaped while request_uri keeps the raw form; the dereference requires every test target
    // to have valid escapes.
    r.path = *platform::url::PathUnescape(target.substr(0, q));
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = "dash.example";
    r.remote_addr = std::move(remote);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    r.body = std::make_shared<platform::http::EmptyBody>();
    return r;
}

// Trips a baseline SQL injection rule when it stands in the query, so a request that carries it
// and still gets 200 was let through before the rules could act.
constexpr const char* kAttack = "q=1%20UNION%20SELECT%20password%20FROM%20users";

// Installs extra rules on the process-wide engine for one test; the baseline comes back after.
struct ExtraRules {
    explicit ExtraRules(std::vector<Rule> rules) { GetEngine().UpdateRules(BuildManagedRuleSet(rules)); }
    // Runs even when an ASSERT leaves the test early, which keeps the extra rules from leaking
    // into later tests.
    ~ExtraRules() { GetEngine().UpdateRules(BaselineRules()); }
};

Rule MarkerRule(std::string id, std::string category, std::string action, std::string marker = "zzmarker") {
    Rule rule;
    rule.ID = std::move(id);
    rule.Name = "Marker";
    rule.Category = std::move(category);
    rule.Severity = 5;
    rule.Action = std::move(action);
    rule.Priority = 1;  // before the baseline
    rule.Pattern = *compilePattern(marker);
    // Only the query is searched, so the marker must come after the question mark in a test's
    // target.
    rule.Fields = {"query"};
    return rule;
}

TEST(WafMiddleware, CheapStagesPassRequestsARuleWouldBlock) {
    struct Case {
        std::string method, target;
        bool internalBypass;
        bool passes;
    } cases[] = {
        {"GET", "/.well-known/acme-challenge/tok?", true, true},
        {"GET", "/metrics?", true, true},
        {"GET", "/health?", true, true},
        {"GET", "/HEALTH?", true, false},  // exact, case-sensitive
        {"POST", "/V1/Enroll?", true, true},
        {"GET", "/v1/enroll?", true, false},
        {"POST", "/v1/heartbeat?", true, true},
        {"GET", "/v1/stream/events?", true, true},
        {"GET", "/v1/stream/events?", false, false},
        {"GET", "/v1/quic/x?", true, true},
        {"GET", "/v1/ingress/services/7?", true, true},
        {"GET", "/repo.git/info/refs?service=git-upload-pack&", false, true},
        {"GET", "/assets/app.js?", false, true},
        {"GET", "/install.sh?", false, true},
        {"GET", "/v1/install/start?", false, true},
        {"GET", "/v1/auth/device/poll?", false, true},
        {"GET", "/search?", true, false},
        // Calls forwarded to the coordinator never pass on how their path ends.
        {"GET", "/v1/peers.js?", true, false},
        {"GET", "/V1/peers/x.MAP?", true, false},
        {"GET", " /v1/dns/zones/a.css?", true, false},
        {"GET", "/v1/x.git/info/refs?service=git-upload-pack&", true, false},
        {"GET", "/v1x/app.js?", true, true},
        {"GET", "/assets/v1/app.js?", true, true},
    };
    for (const auto& tc : cases) {
        Harness h;
        // With the option off, the stream path is checked by the rules, while static files,
        // install scripts, device login and git reads outside /v1/ pass without it. Under /v1/ a
        // file ending does not help, even with capitals or a leading space; /v1x/app.js passes
        // because the prefix includes the slash.
        h.opts.BypassCoordinatorInternalAPI = tc.internalBypass;
        FakeWriter w = h.Send(Make(tc.method, tc.target + kAttack));
        EXPECT_EQ(h.reached, tc.passes ? 1 : 0) << tc.method << " " << tc.target;
        EXPECT_EQ(w.wire_status, tc.passes ? 200 : 403) << tc.method << " " << tc.target;
    }
}

TEST(WafMiddleware, RateLimitedRangeLabelsAreCapped) {
    observability::LabelLimit ranges(2);
    EXPECT_EQ(subnetRateLabel("203.0.113.7", ranges), "203.0.113.0/24");
    EXPECT_EQ(subnetRateLabel("2001:db8:0:12:abcd::1", ranges), "2001:db8:0:12::/64");
    EXPECT_EQ(subnetRateLabel("198.51.100.1", ranges), kOtherRange);
    EXPECT_EQ(subnetRateLabel("203.0.113.200", ranges), "203.0.113.0/24");  // admitted before the cap
    EXPECT_EQ(subnetRateLabel("not an address", ranges), kOtherRange);
}

TEST(WafMiddleware, RuleBlockIsAnsweredReportedAndCounted) {
    Harness h;
    auto& blocked = *Metrics().RequestsBlockedTotal;
    // Metrics are shared by the whole process, so only the increase over this reading tells what
    // the request did.
    const double before = Metrics().SQLInjectionAttempts->Get();
    FakeWriter w = h.Send(Make("GET", std::string("/search?") + kAttack, "198.51.100.8:4000"));
    EXPECT_EQ(h.reached, 0);
    EXPECT_EQ(w.wire_status, 403);
    EXPECT_EQ(w.body, "403 Forbidden - Request blocked by WAF\n");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_EQ(h.reports->blocks.size(), 1u);
    const Rule& rule = h.reports->blocks[0].second;
    EXPECT_EQ(h.reports->blocks[0].first, "198.51.100.8");
    EXPECT_EQ(rule.Category, "sqli");
    EXPECT_EQ(Metrics().SQLInjectionAttempts->Get(), before + 1);
    EXPECT_GE(blocked.WithLabelValues({"sqli", rule.ID}).Get(), 1);
    EXPECT_TRUE(h.Logged("security_event event=waf_block ip=198.51.100.8 rule=" + rule.Name + " category=sqli severity=" +
                         std::to_string(rule.Severity) + " action=block path=/search method=GET host_ban=false component=waf"));
    EXPECT_FALSE(h.Logged("http_request"));
}

TEST(WafMiddleware, RuleActionsAreTrimmedAndCaseFolded) {
    // An empty action counts as block, and spaces and capitals are dropped before the action is
    // compared; log and skip only leave an event and let the request through.
    ExtraRules rules({MarkerRule("t.challenge", "test", " Challenge ", "zzchallenge"), MarkerRule("t.empty", "test", "", "zzempty"),
                      MarkerRule("t.log", "test", "LOG", "zzlog"), MarkerRule("t.skip", "test", "skip", "zzskip")});
    const std::vector<std::pair<std::string, std::string>> browser = {{"Accept", "text/html"}, {"User-Agent", "Mozilla/5.0"}};
    // The same challenge rule gives two answers with status 403: an HTML page for a browser and
    // plain text for a scripted request that could not complete it. The blocks after the loop tell
    // them apart by body.
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        bool reached;
        std::string event;
    } cases[] = {
        {"/p?zzchallenge", browser, 403, false, ""},  // the challenge page
        {"/p?zzchallenge", {{"X-Requested-With", "XMLHttpRequest"}}, 403, false, ""},
        {"/p?zzempty", {}, 403, false, "event=waf_block"},
        {"/p?zzlog", {}, 200, true, "event=waf_log"},
        {"/p?zzskip", {}, 200, true, "event=waf_skip"},
    };
    for (const auto& tc : cases) {
        Harness h;
        FakeWriter w = h.Send(Make("GET", tc.target, "198.51.100.9:1", tc.headers));
        EXPECT_EQ(w.wire_status, tc.status) << tc.target;
        EXPECT_EQ(h.reached == 1, tc.reached) << tc.target;
        if (!tc.event.empty()) {
            EXPECT_TRUE(h.Logged(tc.event)) << tc.target;
        }
    }
    Harness page;
    FakeWriter w = page.Send(Make("GET", "/p?zzchallenge", "198.51.100.9:1", browser));
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body.find("challenge-form"), std::string::npos);
    Harness xhr;
    w = xhr.Send(Make("GET", "/p?zzchallenge", "198.51.100.9:1", {{"X-Requested-With", "XMLHttpRequest"}}));
    EXPECT_EQ(w.body, "403 Forbidden - Challenge required but this request cannot complete browser verification\n");
}

TEST(WafMiddleware, BotAndLoopbackExemptions) {
    // The two bot markers differ only in the capital letter of the category. The third rule
    // borrows the ID of one that is waived for loopback clients.
    ExtraRules rules({MarkerRule("t.bot", "bot", "block", "zzbot"), MarkerRule("t.Bot", "Bot", "block", "zzcapbot"),
                      MarkerRule("brivel.auth.host_poisoning", "auth", "block", "zzpoison")});
    struct Case {
        std::string target, remote;
        bool passes;
    } cases[] = {
        {"/healthz?zzbot", "198.51.100.10:1", true},    // monitoring path
        {"/other?zzbot", "127.0.0.1:1", true},          // trusted internal
        {"/other?zzbot", "198.51.100.10:1", false},
        {"/healthz?zzcapbot", "198.51.100.10:1", false},  // the category comparison is exact
        {"/x?zzpoison", "127.0.0.9:1", true},            // loopback client, loopback-bypass rule
        {"/x?zzpoison", "198.51.100.10:1", false},
    };
    for (const auto& tc : cases) {
        Harness h;
        FakeWriter w = h.Send(Make("GET", tc.target, tc.remote));
        EXPECT_EQ(h.reached == 1, tc.passes) << tc.target << " from " << tc.remote;
    }
    Harness h;
    h.Send(Make("GET", "/x?zzpoison", "127.0.0.9:1"));
    EXPECT_TRUE(h.Logged("\"msg\":\"waf_host_pattern_loopback_bypass\""));
}

TEST(WafMiddleware, DirectBansFollowHostBanEligibility) {
    // Whether a block leads to a ban is decided with case and spaces in the category ignored, but
    // the reason is picked by exact comparison. That is why Scanner with a leading space still
    // bans, with the general reason waf_block. A rule that only logs does not ban, even in the
    // scanner category.
    ExtraRules rules({MarkerRule("t.scan", "scanner", "block", "zzscan"), MarkerRule("t.Scan", " Scanner", "block", "zzcapscan"),
                      MarkerRule("t.abuse", "abuse", "block", "zzabuse"), MarkerRule("t.sql", "sqli", "block", "zzsql"),
                      MarkerRule("t.logscan", "scanner", "log", "zzlogscan")});
    struct Case {
        std::string marker;
        std::string reason;  // empty: no ban
    } cases[] = {
        {"zzscan", "waf_scanner"}, {"zzcapscan", "waf_block"}, {"zzabuse", "waf_abuse_pressure"}, {"zzsql", ""}, {"zzlogscan", ""},
    };
    for (const auto& tc : cases) {
        Harness h;
        auto bans = std::make_shared<Bans>();
        h.opts.BanEnforcer = bans;
        h.Send(Make("GET", "/b?" + tc.marker, "198.51.100.11:1"));
        if (tc.reason.empty()) {
            EXPECT_TRUE(bans->calls.empty()) << tc.marker;
            continue;
        }
        ASSERT_EQ(bans->calls.size(), 1u) << tc.marker;
        EXPECT_EQ(bans->calls[0].reason, tc.reason);
        EXPECT_EQ(bans->calls[0].ip, "198.51.100.11");
        EXPECT_EQ(bans->calls[0].duration, std::chrono::hours(24));
        EXPECT_TRUE(h.Logged("host_ban=true"));
    }
    Harness h;
    auto bans = std::make_shared<Bans>();
    // A failed ban must not change the answer: the request still gets 403 and the failure only
    // leaves a warning.
    bans->fail = true;
    h.opts.BanEnforcer = bans;
    FakeWriter w = h.Send(Make("GET", "/b?zzscan", "198.51.100.11:1"));
    EXPECT_EQ(w.wire_status, 403);
    EXPECT_TRUE(h.Logged("\"error\":\"firewall unavailable\",\"level\":\"warn\",\"msg\":\"waf_direct_ban_failed\""));
}

// One client hammering one path climbs through every verdict: score 2 (allowed), 4
// (challenge), 6 (throttle), then a block past 160 requests in ten seconds. Each test uses its
// own /24, since the subnet counts are shared by every test in the process.
TEST(WafMiddleware, PressureVerdictsAreCarriedOut) {
    Harness h;
    std::vector<FakeWriter> answers;
    // answers[n - 1] holds the reply to request n, and all 165 must fall within the ten-second
    // window for the counts to add up.
    for (int i = 1; i <= 165; ++i) {
        answers.push_back(h.Send(Make("GET", "/pressure-ladder", "10.0.0.1:1",
                                      {{"X-Forwarded-For", "203.0.113.50"},
                                       {"Cookie", "a=1"},
                                       {"Accept", "text/html"},
                                       {"User-Agent", "Mozilla/5.0 ladder"}})));
    }
    EXPECT_EQ(answers[79].wire_status, 200);  // 80th: same ip/path fired, score 2
    EXPECT_EQ(answers[80].wire_status, 403);  // 81st: score 4, challenge page
    EXPECT_EQ(answers[80].header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answers[120].wire_status, 429);  // 121st: score 6, throttled
    EXPECT_EQ(answers[120].body, "429 Too Many Requests - Request throttled by WAF pressure controls\n");
    EXPECT_EQ(answers[120].header.Get("Retry-After"), "15");
    EXPECT_EQ(answers[160].wire_status, 403);  // 161st: blocked
    EXPECT_EQ(answers[160].body, "403 Forbidden - Request blocked by WAF pressure controls\n");
    // The signal starts earlier than any refusal: 41 requests to one path within ten seconds give
    // score 2, which is logged but still allowed.
    EXPECT_TRUE(h.Logged("security_event event=waf_pressure_signal ip=203.0.113.50 score=2 reason=same ip/path 41/10s"));
    EXPECT_TRUE(h.Logged("security_event event=waf_pressure_challenge ip=203.0.113.50 score=4 "));
    EXPECT_TRUE(h.Logged("security_event event=waf_pressure_block ip=203.0.113.50 score="));
    EXPECT_TRUE(h.Logged("host_ban=true component=waf"));
    std::lock_guard lock(h.reports->mu);
    ASSERT_FALSE(h.reports->blocks.empty());
    EXPECT_EQ(h.reports->blocks[0].first, "203.0.113.50");
    // A pressure block comes from no rule in the engine, so it is reported under a fixed name with
    // an empty ID.
    EXPECT_EQ(h.reports->blocks[0].second.Name, "Abuse-Pressure-Block");
    EXPECT_TRUE(h.reports->blocks[0].second.ID.empty());
    // Requests 1 to 80 passed and are not reported as pressure; each of the 85 from the 81st on
    // is.
    ASSERT_EQ(h.reports->pressure.size(), 165u - 80u);
    EXPECT_EQ(h.reports->pressure.front().Action, "challenge");
    EXPECT_EQ(h.reports->pressure.front().Status, 401);
    EXPECT_EQ(h.reports->pressure.front().UserAgent, "Mozilla/5.0 ladder");
    EXPECT_EQ(h.reports->pressure.back().Action, "block");
    EXPECT_EQ(h.reports->pressure.back().Subnet, "203.0.113.0/24");
}

// A challenge that a client cannot solve in a browser is answered with 429.
TEST(WafMiddleware, IneligiblePressureChallengeIsThrottled) {
    Harness h;
    FakeWriter w;
    // The 81st request is the first to reach score 4. This client sends neither Accept nor a
    // browser's User-Agent, so it gets the throttle answer in place of the page.
    for (int i = 1; i <= 81; ++i) {
        w = h.Send(Make("GET", "/pressure-api", "10.0.0.1:1", {{"X-Forwarded-For", "192.0.2.51"}, {"Cookie", "a=1"}}));
    }
    EXPECT_EQ(w.wire_status, 429);
    EXPECT_EQ(w.body, "429 Too Many Requests - Suspicious traffic requires browser verification or backoff\n");
    EXPECT_EQ(w.header.Get("Retry-After"), "15");
}

// A clearance excuses a pressure challenge of score 3 or 4, not one of 5.
TEST(WafMiddleware, ClearanceExcusesOnlyMildPressure) {
    auto browser = [](const std::string& ip, const std::string& path) {
        return Make("GET", path, "10.0.0.1:1", {{"X-Forwarded-For", ip}, {"Accept", "text/html"}, {"User-Agent", "Mozilla/5.0"}});
    };
    // Has the challenge manager issue a cookie on a scratch writer, then sends back the part
    // before the first semicolon, as a browser would: name and value without the attributes.
    auto withClearance = [](Request r) {
        FakeWriter w;
        GetChallengeManager().setClearanceCookie(w, r, RequestFacts::Of(r));
        const std::string cookie = w.header.Get("Set-Cookie");
        r.header.Set("Cookie", cookie.substr(0, cookie.find(';')));
        return r;
    };
    Harness h;
    // Score 4 (address burst and same address/path): the clearance lets it through.
    const Request mild = withClearance(browser("198.18.0.60", "/clearance-mild"));
    int status = 0;
    // 85 requests go past the 81 at which the same load without a clearance is challenged.
    for (int i = 1; i <= 85; ++i) status = h.Send(mild).wire_status;
    EXPECT_EQ(status, 200);
    // Score 5: a neighbour in the same /24 has pushed the network past its burst as well.
    for (int i = 1; i <= 100; ++i) h.Send(browser("198.18.1.7", "/clearance-neighbour"));
    const Request strong = withClearance(browser("198.18.1.61", "/clearance-strong"));
    FakeWriter w;
    for (int i = 1; i <= 85; ++i) w = h.Send(strong);
    EXPECT_EQ(w.wire_status, 403);
    // A pressure block also has status 403 but a one-line text body, so the HTML type shows that
    // this is the challenge page again.
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(WafMiddleware, PerHostStagesRefuseInOrder) {
    auto store = std::make_shared<StaticVHosts>();
    store->cfg->Host = "dash.example";
    // Each row but the last breaks exactly one setting, so status, body and audit event can be
    // tied to a single stage.
    struct Case {
        std::string name;
        std::function<void(VHostConfig&)> configure;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
        std::string audit;
    } cases[] = {
        {"country", [](VHostConfig& c) { c.CountryDenylist = {"DE"}; }, "GET", {}, 403, "403 Forbidden - country not allowed\n",
         "vhost_country_block"},
        {"address", [](VHostConfig& c) { c.IPAllowlist = {"10.9.0.0/16"}; }, "GET", {}, 403,
         "403 Forbidden - source IP not in vhost allowlist\n", "vhost_ip_allowlist_block"},
        {"method", [](VHostConfig& c) { c.AllowedMethods = {"GET"}; }, "DELETE", {}, 405,
         "405 Method Not Allowed - vhost allowlist\n", "vhost_method_block"},
        {"content type", [](VHostConfig& c) { c.AllowedContentTypes = {"application/json"}; }, "POST",
         {{"Content-Type", "text/xml"}, {"Content-Length", "3"}}, 415, "415 Unsupported Media Type - vhost allowlist\n",
         "vhost_content_type_block"},
        {"none applies", [](VHostConfig&) {}, "GET", {}, 200, "inner", ""},
    };
    for (const auto& tc : cases) {
        *store->cfg = VHostConfig{};
        // The reset above also cleared the Host, and without a matching name the lookup would find
        // no settings at all.
        store->cfg->Host = "dash.example";
        tc.configure(*store->cfg);
        Harness h;
        auto audits = std::make_shared<Audits>();
        h.opts.VHostStore = store;
        h.opts.CountryResolver = std::make_shared<Countries>();
        h.opts.AuditLogger = audits;
        Request r = Make(tc.method, "/vh", "198.51.100.20:1", tc.headers);
        // The type check looks at this field and passes a request with length 0, so the POST must
        // state 3 here as well as in its header.
        r.content_length = tc.method == "POST" ? 3 : 0;
        FakeWriter w = h.Send(std::move(r));
        EXPECT_EQ(w.wire_status, tc.status) << tc.name;
        EXPECT_EQ(w.body, tc.body) << tc.name;
        if (tc.audit.empty()) {
            EXPECT_TRUE(audits->events.empty()) << tc.name;
        } else {
            ASSERT_EQ(audits->events.size(), 1u) << tc.name;
            EXPECT_EQ(audits->events[0].Action, tc.audit) << tc.name;
            EXPECT_EQ(audits->events[0].VHost, "dash.example") << tc.name;
        }
    }
}

TEST(WafMiddleware, PerHostRateLimitAndAnomalyHook) {
    auto store = std::make_shared<StaticVHosts>();
    store->cfg->Host = "dash.example";
    store->cfg->RateLimitPerSecond = 1;
    store->cfg->RateLimitBurst = 1;
    store->cfg->AnomalyEnabled = true;
    Harness h;
    h.opts.VHostStore = store;
    h.opts.PerVHostRateLimiter = std::make_shared<PerVHostRateLimiter>(store);
    auto anomaly = std::make_shared<VHostAnomalyDetector>(store);
    h.opts.VHostAnomalyDetector = anomaly;
    EXPECT_EQ(h.Send(Make("GET", "/rl", "198.51.100.21:1")).wire_status, 200);
    // The first request took the only token. No manual clock is passed to this limiter, so the
    // second must follow within a second to be refused.
    FakeWriter w = h.Send(Make("GET", "/rl", "198.51.100.21:1"));
    EXPECT_EQ(w.wire_status, 429);
    EXPECT_EQ(w.body, "429 Too Many Requests - per-vhost rate limit\n");
    EXPECT_EQ(w.header.Get("Retry-After"), "2");  // at least one second left, fraction dropped, plus one
    EXPECT_TRUE(h.Logged("\"msg\":\"waf_vhost_rate_limited\""));
    // Both outcomes were recorded for the Host after the answers.
    auto stats = anomaly->Stats("dash.example");
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->samples, 2u);
}

TEST(WafMiddleware, FailedLoginsFeedTheBruteForceDetectorAfterTheAnswer) {
    Harness h;
    auto audits = std::make_shared<Audits>();
    h.opts.AuditLogger = audits;
    h.inner_status = 401;
    // Each Send builds a new layer, so the ten failures add up only because the detector keeps its
    // count outside it. They produce one event, and the action stays at logging.
    for (int i = 0; i < 10; ++i) h.Send(Make("POST", "/v1/auth/login", "198.51.100.30:1"));
    ASSERT_EQ(audits->events.size(), 1u);
    EXPECT_EQ(audits->events[0].Action, "waf_log");
    EXPECT_EQ(audits->events[0].Reason, "auth_path_401_threshold");
    EXPECT_EQ(audits->events[0].RuleID, "brivel.auth.brute_force");
    // A trusted internal client is not counted.
    Harness local;
    auto none = std::make_shared<Audits>();
    local.opts.AuditLogger = none;
    local.inner_status = 401;
    // Twelve is more than the ten that raised an event above, so silence here is due to the
    // loopback address.
    for (int i = 0; i < 12; ++i) local.Send(Make("POST", "/v1/auth/login", "127.0.0.1:1"));
    EXPECT_TRUE(none->events.empty());
}

TEST(WafMiddleware, GlobalAllowlistSkipsEverything) {
    Harness h;
    auto audits = std::make_shared<Audits>();
    h.opts.AuditLogger = audits;
    h.opts.IPAllowlist = std::make_shared<IPAllowlist>(std::vector{*platform::net::ParseCIDR("198.51.100.0/24")});
    // The status 401 marks the answer as the inner handler's own: neither a default 200 nor the
    // WAF's 403 could be mistaken for it.
    h.inner_status = 401;
    FakeWriter w = h.Send(Make("GET", std::string("/search?") + kAttack, "198.51.100.40:1"));
    EXPECT_EQ(w.wire_status, 401);
    ASSERT_EQ(audits->events.size(), 1u);
    EXPECT_EQ(audits->events[0].Action, "ip_allowlist_bypass");
}

// An upgrade through the layer: the connection take-over reaches the inner handler.
TEST(WafMiddleware, ConnectionTakeOverPassesThrough) {
    struct HijackableWriter final : FakeWriter {
        // Returning null means no connection changes hands; the counter shows that the call came
        // through the layer's wrapper.
        std::unique_ptr<platform::http::Conn> Hijack() override {
            ++hijacks;
            return nullptr;
        }
        int hijacks = 0;
    };
    // Starts at -1 so that a handler that never ran cannot be taken for the expected 0.
    int status = -1;
    auto next = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.Hijack();
        status = w.record().first_status;
        co_return;
    };
    auto handler = MiddlewareWithOptions(next, nullptr, nullptr, {});
    HijackableWriter w;
    Request r = Make("GET", "/v1/ws", "198.51.100.50:1", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
    testsupport::Serve(handler, w, r);
    EXPECT_EQ(w.hijacks, 1);
    EXPECT_EQ(status, 0);  // nothing was taken over, so nothing is recorded
}

}  // namespace
}  // namespace brivel::waf
