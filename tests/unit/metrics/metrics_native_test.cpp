/*
 * Tests the metric catalogue, the request-counting wrapper, the limits on label values and the
 * endpoint that exposes the registry. Most tests build a fresh set with NewWithRegistry, so counts
 * start at zero and do not leak between tests. Requests run through a wrapped handler into a
 * FakeWriter, and the results are read back from the metric vectors or from the rendered text. The
 * label tests also drive RequestLabels directly, where a small limit makes the overflow easy to
 * reach.
 */
#include "metrics/metrics_native.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../../support/fake_writer.h"
#include "metrics/request_labels.h"

namespace {

using namespace brivel;
using testsupport::FakeWriter;
using testsupport::MakeRequest;
using testsupport::RunSync;
namespace http = platform::http;
namespace asio = boost::asio;

// Moves on by one character after a match, so overlapping matches count too. The needle should not
// be empty: that would match at each position and at the end, giving size + 1.
size_t Count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string Render(const observability::MetricsRegistry& r) {
    std::string out;
    r.AppendPrometheus(out);
    return out;
}

// Equal HELP and TYPE counts show that each of the 61 families has both lines. Adding a family to
// the catalogue means changing this number here and in the taken-name test.
TEST(Catalogue, FreshExpositionHoldsEveryFamilyAtZero) {
    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    ASSERT_TRUE(m->Registry);
    EXPECT_EQ(m->Registry->Service(), "dashboard");
    const std::string text = Render(*m->Registry);
    EXPECT_EQ(Count(text, "# HELP brivel_"), 61u);
    EXPECT_EQ(Count(text, "# TYPE brivel_"), 61u);
    EXPECT_NE(text.find("# HELP brivel_http_requests_total Total number of HTTP requests.\n"
                        "# TYPE brivel_http_requests_total counter\n\n"),
              std::string::npos)
        << "a vector without children shows only its comment lines";
    EXPECT_NE(text.find("\nbrivel_enrolls_total 0\n\n"), std::string::npos);
    EXPECT_NE(text.find("\nbrivel_peers_online 0\n\n"), std::string::npos);
    EXPECT_NE(text.find("brivel_quic_connection_duration_seconds_bucket{le=\"86400\"} 0\n"
                        "brivel_quic_connection_duration_seconds_bucket{le=\"+Inf\"} 0\n"
                        "brivel_quic_connection_duration_seconds_sum 0.0000\n"
                        "brivel_quic_connection_duration_seconds_count 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("# HELP brivel_relay_rate_limit_violations_total Total rate limit violations (datagrams "
                        "dropped due to rate limiting).\n"),
              std::string::npos);
    // Every non-empty line is a comment or a zero sample; vectors contribute no sample lines.
    EXPECT_EQ(Count(text, "{"), Count(text, "_bucket{le="));
}

TEST(Catalogue, BoundSetsAndLabels) {
    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    // An empty list on the histogram vector stands for the registry's default bounds, not for a
    // histogram without buckets.
    EXPECT_TRUE(m->HTTPRequestDuration->Buckets().empty()) << "set A is the registry default";
    EXPECT_EQ(m->HeartbeatLatency->Buckets().back(), 30);
    EXPECT_EQ(m->CertificateRenewalDuration->Buckets().front(), 0.05);
    EXPECT_EQ(m->TCPRelayEnded->Buckets(), (std::vector<double>{0.1, 1, 10, 60, 300, 3600}));
    EXPECT_EQ(m->UDPRelayEnded->Buckets(), m->TCPRelayEnded->Buckets());
    EXPECT_EQ(m->QuicConnectionDuration->GetSnapshot().Buckets.size(), 10u);
    EXPECT_EQ(m->TCPRelayRejected->LabelNames(), (std::vector<std::string>{"resource_id", "host", "mode", "reason"}));
    EXPECT_EQ(m->IngressRequestDuration->LabelNames(), (std::vector<std::string>{"resource_id", "host", "mode"}));
}

// The older counter holds the name first, so the catalogue's own EnrollsTotal remains usable but
// is not exposed. Its 5 does not appear in the text: the sample is 1, from the older counter, and
// the help text stays "older".
TEST(Catalogue, TakenNameKeepsTheRegisteredFamily) {
    auto registry = observability::NewMetricsRegistry("dashboard");
    auto existing = observability::NewCounter("brivel_enrolls_total", "older");
    registry->MustRegister(existing);
    auto m = metrics::NewWithRegistry("ignored", registry);
    EXPECT_EQ(m->Registry, registry);
    m->EnrollsTotal->Add(5);
    existing->Add(1);
    const std::string text = Render(*registry);
    EXPECT_NE(text.find("# HELP brivel_enrolls_total older\n# TYPE brivel_enrolls_total counter\nbrivel_enrolls_total 1\n"),
              std::string::npos);
    EXPECT_EQ(Count(text, "# TYPE brivel_"), 61u);
}

// Copies status and body into the lambda, because it runs after this function has returned. The
// captures live in the lambda object and not in the coroutine frame, so the handler must stay
// alive until the coroutine ends. With status 0 the first Write sends the header.
http::Handler Answer(int status, std::string body = "ok") {
    return [status, body](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        if (status != 0) w.WriteHeader(status);
        co_await w.Write(body);
    };
}

// Looks a label set up by walking the children, which creates none on the way, so the later Size
// checks stay valid. A set that is absent reads as 0.
uint64_t Requests(const metrics::Metrics& m, const observability::Labels& l) {
    uint64_t n = 0;
    m.HTTPRequestsTotal->ForEach([&](const observability::Labels& got, const observability::Counter& c) {
        if (got == l) n = c.Get();
    });
    return n;
}

// The histogram counterpart of Requests: the snapshot's Count is the number of timed requests, not
// their duration.
uint64_t Observations(const metrics::Metrics& m, const observability::Labels& l) {
    uint64_t n = 0;
    m.HTTPRequestDuration->ForEach([&](const observability::Labels& got, const observability::Histogram& h) {
        if (got == l) n = h.GetSnapshot().Count;
    });
    return n;
}

TEST(RequestMetrics, CountsAndTimesByMethodPathStatus) {
    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    struct Case {
        int set;  // 0: the handler never calls WriteHeader
        const char* method;
        const char* path;
        const char* query;
        const char* status;
    };
    // Six requests make five label sets: the two /v1/peers calls with different queries share one,
    // while the trailing slash makes a separate one. A handler that sets no status is counted as
    // 200.
    const Case cases[] = {
        {0, "GET", "/assets/app.js", "", "200"},
        {404, "GET", "/missing", "", "404"},
        {200, "GET", "/v1/peers", "a=1", "200"},
        {200, "GET", "/v1/peers", "b=2", "200"},
        {200, "GET", "/v1/peers/", "", "200"},
        {502, "POST", "/v1/peers", "", "502"},
    };
    for (const auto& c : cases) {
        // Wrapped anew in each round, yet the counts add up because they are kept in m and not in
        // the wrapper.
        auto handler = m->WrapHandler(Answer(c.set));
        FakeWriter w;
        auto r = MakeRequest(c.method, c.path);
        r.raw_query = c.query;
        RunSync(handler(w, r));
        EXPECT_EQ(w.body, "ok") << "the response is unchanged";
    }
    const observability::Labels app{{"method", "GET"}, {"path", "/assets/app.js"}, {"status", "200"}};
    EXPECT_EQ(Requests(*m, app), 1u);
    EXPECT_EQ(Observations(*m, app), 1u);
    EXPECT_EQ(Requests(*m, {{"method", "GET"}, {"path", "/missing"}, {"status", "404"}}), 1u);
    EXPECT_EQ(Requests(*m, {{"method", "GET"}, {"path", "/v1/peers"}, {"status", "200"}}), 2u)
        << "the query string is not part of the path";
    EXPECT_EQ(Requests(*m, {{"method", "GET"}, {"path", "/v1/peers/"}, {"status", "200"}}), 1u);
    EXPECT_EQ(Observations(*m, {{"method", "POST"}, {"path", "/v1/peers"}, {"status", "502"}}), 1u);
    EXPECT_EQ(m->HTTPRequestsTotal->Size(), 5u);
    EXPECT_EQ(m->HTTPRequestDuration->Size(), 5u);
}

TEST(RequestMetrics, FailingHandlerIsNotCounted) {
    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    auto handler = m->WrapHandler([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Not reached, but it makes the lambda a coroutine, so the exception comes out when the
        // handler is awaited and not when it is called.
        co_return;
    });
    FakeWriter w;
    auto r = MakeRequest("GET", "/");
    EXPECT_THROW(RunSync(handler(w, r)), std::runtime_error);
    // Size 0 is stronger than a zero count: not even a label set was created for the failed
    // request.
    EXPECT_EQ(m->HTTPRequestsTotal->Size(), 0u);
    EXPECT_EQ(m->HTTPRequestDuration->Size(), 0u);
}

// Fills the path table to its limit and then sends more, so the order of the calls matters. Paths
// 0 to limit - 1 get their own value and the following 50 share "other".
TEST(RequestMetrics, ClientChosenLabelValuesAreBounded) {
    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    auto handler = m->WrapHandler(Answer(200));
    auto hit = [&](std::string method, std::string path) {
        FakeWriter w;
        auto r = MakeRequest(std::move(method), std::move(path));
        RunSync(handler(w, r));
    };
    const size_t limit = metrics::RequestLabels::kDefaultPathLimit;
    for (size_t i = 0; i < limit + 50; ++i) hit("GET", "/scan/" + std::to_string(i));
    hit("GET", "/healthz");
    // Sent after the table is full: /scan/0 was admitted earlier, so its count goes to 2 instead
    // of adding to "other".
    hit("GET", "/scan/0");
    // Method and path are bounded separately. An unknown method becomes OTHER, while /scan/1 and
    // /scan/2 keep the values they already had.
    hit("PROPFIND", "/scan/1");
    hit("X-" + std::string(100, 'A'), "/scan/2");

    EXPECT_EQ(Requests(*m, {{"method", "GET"}, {"path", "/healthz"}, {"status", "200"}}), 1u)
        << "a fixed route keeps its value after the limit";
    EXPECT_EQ(Requests(*m, {{"method", "GET"}, {"path", "/scan/0"}, {"status", "200"}}), 2u)
        << "a path admitted before the limit keeps its value";
    EXPECT_EQ(Requests(*m, {{"method", "GET"}, {"path", "other"}, {"status", "200"}}), 50u);
    EXPECT_EQ(Requests(*m, {{"method", "OTHER"}, {"path", "/scan/1"}, {"status", "200"}}), 1u);
    EXPECT_EQ(Requests(*m, {{"method", "OTHER"}, {"path", "/scan/2"}, {"status", "200"}}), 1u);
    EXPECT_EQ(m->HTTPRequestsTotal->Size(), limit + 1 /*other*/ + 1 /*healthz*/ + 2 /*OTHER*/);
}

// With a limit of 2, eleven fixed routes go first and /a and /b still find room, so the fixed ones
// took no slot. Once /c overflows, known paths keep their values.
TEST(RequestLabels, FixedRoutesNeverCountTowardTheLimit) {
    metrics::RequestLabels labels(2);
    for (const char* route : {"/", "/metrics", "/healthz", "/readyz", "/info", "/v1/", "/install.sh", "/agent.sh",
                              "/install/agent.sh", "/relay-setup.sh", "/install/relay-setup.sh"})
        EXPECT_EQ(labels.Path(route), route);
    EXPECT_EQ(labels.Path("/a"), "/a");
    EXPECT_EQ(labels.Path("/b"), "/b");
    EXPECT_EQ(labels.Path("/c"), "other");
    EXPECT_EQ(labels.Path("/a"), "/a");
    EXPECT_EQ(labels.Path("/metrics"), "/metrics");
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"})
        EXPECT_EQ(metrics::RequestLabels::Method(method), method);
    // The match is case-sensitive.
    EXPECT_EQ(metrics::RequestLabels::Method("get"), "OTHER");
}

TEST(RequestLabels, OverlongPathsShareTheOverflowValueWithoutTakingASlot) {
    metrics::RequestLabels labels(1);
    const std::string longest(metrics::RequestLabels::kMaxPathBytes, 'a');
    // One byte over the limit because of the leading slash. It must come before the next line: had
    // it taken the single slot, the path of exactly kMaxPathBytes would be turned into "other".
    EXPECT_EQ(labels.Path("/" + longest), "other");
    EXPECT_EQ(labels.Path(longest), longest);  // exactly at the limit: its own value
    EXPECT_EQ(labels.Path("/b"), "other");     // the one slot went to the path above
}

TEST(MetricsEndpoint, ServesTheRegistry) {
    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    m->PeersTotal->Set(3);
    for (const char* method : {"GET", "POST"}) {
        FakeWriter w;
        auto r = MakeRequest(method, "/metrics");
        // The temporary handler lives until the end of this statement, so its coroutine can use it
        // for the whole run.
        RunSync(m->Handler()(w, r));
        EXPECT_EQ(w.wire_status, 200);
        EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        // Rendering again gives the same text, which also shows that serving the endpoint does not
        // change a metric.
        EXPECT_EQ(w.body, Render(*m->Registry));
        EXPECT_NE(w.body.find("\nbrivel_peers_total 3\n"), std::string::npos);
    }
}

// Covers a failure before anything is sent, where a proper 503 is still possible, and one during
// the write, where the status can no longer change.
TEST(MetricsEndpoint, FailureAnswers) {
    metrics::Metrics bare;  // no registry
    FakeWriter w;
    auto r = MakeRequest("GET", "/metrics");
    RunSync(bare.Handler()(w, r));
    EXPECT_EQ(w.wire_status, 503);
    EXPECT_EQ(w.body, "metrics unavailable\n");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");

    auto m = metrics::NewWithRegistry("dashboard", nullptr);
    FakeWriter broken;
    broken.fail_writes = true;
    RunSync(m->Handler()(broken, r));
    EXPECT_EQ(broken.wire_status, 200) << "the header had gone out before the failure";
    // The header map was changed after the failed write, which shows that the handler went through
    // its error answer although 200 had already been sent.
    EXPECT_EQ(broken.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
