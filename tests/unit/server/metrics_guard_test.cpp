#include "server/metrics_guard.h"

#include <gtest/gtest.h>

#include "../../support/fake_writer.h"

namespace {

using namespace brivel;
using testsupport::FakeWriter;
using testsupport::MakeRequest;
using testsupport::RunSync;
namespace http = platform::http;
namespace asio = boost::asio;

struct Case {
    const char* name;
    bool isPublic;
    std::string token;
    std::vector<std::string> allowed;
    std::string remote;
    std::vector<std::string> authorization;  // values of the Authorization header, in order
    int want;                                // 200 passes to the metrics handler
};

int Status(const Case& c) {
    auto guarded = server::ProtectMetricsWithIPAllowlist(
        [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write("metrics"); }, c.token,
        c.isPublic, c.allowed);
    FakeWriter w;
    auto r = MakeRequest("GET", "/metrics", c.remote);
    for (const auto& v : c.authorization) r.header.Add("Authorization", v);
    RunSync(guarded(w, r));
    EXPECT_EQ(w.body, w.wire_status == 200 ? "metrics" : "") << c.name << ": refusals have an empty body";
    return w.wire_status;
}

TEST(MetricsGuard, Rules) {
    const Case cases[] = {
        {"public passes anyone", true, "tok", {}, "203.0.113.9:1", {}, 200},
        {"token without header", false, "tok", {}, "127.0.0.1:5000", {}, 401},
        {"token matches", false, "tok", {}, "203.0.113.9:1", {"Bearer tok"}, 200},
        {"first header counts", false, "tok", {}, "127.0.0.1:1", {"Bearer bad", "Bearer tok"}, 401},
        {"scheme spelled exactly", false, "tok", {}, "127.0.0.1:1", {"bearer tok"}, 401},
        {"one space only", false, "tok", {}, "127.0.0.1:1", {"Bearer  tok"}, 401},
        {"token prefix is not enough", false, "tok", {}, "127.0.0.1:1", {"Bearer to"}, 401},
        {"allowlist ignored with token", false, "tok", {"10.0.0.0/8"}, "10.1.2.3:1", {}, 401},
        {"network allows member", false, "", {"10.0.0.0/8"}, "10.1.2.3:4000", {}, 200},
        {"network refuses loopback", false, "", {"10.0.0.0/8"}, "127.0.0.1:4000", {}, 403},
        {"mapped client matches IPv4 entry", false, "", {"10.0.0.5"}, "[::ffff:10.0.0.5]:4000", {}, 200},
        {"IPv4 client matches mapped entry", false, "", {"::ffff:10.0.0.5"}, "10.0.0.5:4000", {}, 200},
        {"address entry exact", false, "", {" 192.0.2.7 ", ""}, "192.0.2.8:1", {}, 403},
        {"IPv6 network", false, "", {"2001:db8::/32"}, "[2001:db8::1]:443", {}, 200},
        {"zoned client has no address", false, "", {"fe80::/10"}, "[fe80::1%eth0]:80", {}, 403},
        {"remote without port", false, "", {"10.0.0.0/8"}, "10.9.9.9", {}, 200},
        {"garbage remote", false, "", {"10.0.0.0/8"}, "not-an-address", {}, 403},
        {"unusable entries fall back to loopback", false, "", {"localhost", "10.0.0.0/33"}, "127.0.0.1:1", {}, 200},
        {"fallback refuses others", false, "", {"localhost"}, "192.0.2.1:1", {}, 403},
        {"no allowlist: IPv6 loopback", false, "", {}, "[::1]:5000", {}, 200},
        {"no allowlist: empty remote", false, "", {}, "", {}, 200},
        {"no allowlist: remote host", false, "", {}, "10.0.0.1:5000", {}, 403},
    };
    for (const auto& c : cases) EXPECT_EQ(Status(c), c.want) << c.name;
}

TEST(MetricsGuard, ExtractRemoteIP) {
    struct IPCase {
        const char* remote;
        const char* want;  // nullptr: no address
    };
    const IPCase cases[] = {
        {"127.0.0.1:5000", "127.0.0.1"},
        {"[::1]:80", "::1"},
        {"[::ffff:10.0.0.5]:4000", "10.0.0.5"},
        {" 10.0.0.1 ", "10.0.0.1"},
        {"[[10.0.0.1]]", "10.0.0.1"},
        {"::1", "::1"},
        {"[fe80::1%eth0]:80", nullptr},
        {"example.com:80", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = server::extractRemoteIP(c.remote);
        if (!c.want) {
            EXPECT_FALSE(got) << c.remote;
        } else {
            ASSERT_TRUE(got) << c.remote;
            EXPECT_EQ(got->String(), c.want) << c.remote;
        }
    }
}

}  // namespace
