// The dashboard's route table with its fixed routes: installers, probes, build information.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "../../support/fake_writer.h"
#include "buildinfo/buildinfo.h"
#include "dashboard/handler.h"
#include "platform/json/encode.h"

namespace {

namespace asio = boost::asio;
using brivel::dashboard::FileTree;
using brivel::dashboard::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::FakeWriter;

// The two scripts differ in their text, so a route that serves the wrong one fails the body
// comparison.
constexpr std::string_view kAgent = "#!/bin/sh\necho agent\n";
constexpr std::string_view kRelay = "#!/bin/sh\necho relay\n";

// Static because a Handler keeps only a pointer to its tree, which therefore has to outlive the
// handlers and can be shared by the tests.
const FileTree& FullTree() {
    static const FileTree tree = FileTree::FromMap({
        {"scripts/agent.sh", std::string(kAgent)},
        {"scripts/relay-setup.sh", std::string(kRelay)},
        {"ui/dist/index.html", "<html>page</html>"},
    });
    return tree;
}

const FileTree& TreeWithoutScripts() {
    static const FileTree tree = FileTree::FromMap({{"ui/dist/index.html", "<html>page</html>"}});
    return tree;
}

// Runs one request through the route table without a network and returns what the handler wrote.
// The query goes into raw_query alone; request_uri stays the bare path. The path must be stored
// before request_uri is copied from it, since the argument has been moved from by then.
FakeWriter Serve(const platform::http::Handler& mux, std::string method, std::string path, std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.request_uri = r.path;
    r.raw_query = std::move(query);
    // An empty body object instead of a null pointer, so a handler that reads the body has
    // something to read.
    r.body = std::make_shared<platform::http::EmptyBody>();
    FakeWriter w;
    testsupport::Serve(mux, w, r);
    return w;
}

// Sets the file tree and leaves the other fields at their defaults.
Handler WithTree(const FileTree& tree) {
    Handler h;
    h.files = &tree;
    return h;
}

TEST(Routes, InstallersServeTheirScript) {
    const Handler h = WithTree(FullTree());
    const auto mux = h.Mux(nullptr);
    struct Case {
        const char* path;
        std::string_view body;
        const char* disposition;
    } cases[] = {
        {"/install.sh", kAgent, "inline; filename=\"install.sh\""},
        {"/agent.sh", kAgent, "inline; filename=\"agent.sh\""},
        {"/install/agent.sh", kAgent, "inline; filename=\"agent.sh\""},
        {"/relay-setup.sh", kRelay, "inline; filename=\"relay-setup.sh\""},
        {"/install/relay-setup.sh", kRelay, "inline; filename=\"relay-setup.sh\""},
    };
    for (const auto& tc : cases) {
        FakeWriter w = Serve(mux, "GET", tc.path);
        EXPECT_EQ(w.wire_status, 200) << tc.path;
        EXPECT_EQ(w.body, tc.body) << tc.path;
        EXPECT_EQ(w.header.Get("Content-Type"), "text/x-shellscript; charset=utf-8") << tc.path;
        EXPECT_EQ(w.header.Get("Content-Disposition"), tc.disposition) << tc.path;
        EXPECT_EQ(w.header.Get("Cache-Control"), "no-store, max-age=0") << tc.path;
        EXPECT_EQ(w.header.Get("Pragma"), "no-cache") << tc.path;
    }
}

TEST(Routes, InstallersAnswerOnlyGet) {
    const Handler h = WithTree(FullTree());
    const auto mux = h.Mux(nullptr);
    // HEAD is refused like the others, and the lower-case "get" shows that methods are matched by
    // exact case.
    for (const char* method : {"HEAD", "POST", "PUT", "get"}) {
        for (const char* path : {"/agent.sh", "/install/relay-setup.sh"}) {
            FakeWriter w = Serve(mux, method, path);
            EXPECT_EQ(w.wire_status, 405) << method << " " << path;
            EXPECT_EQ(w.body, "") << method << " " << path;
            // A refused method must not carry download headers, so the method has to be checked
            // before they are set.
            EXPECT_FALSE(w.header.Has("Content-Disposition")) << method << " " << path;
        }
    }
}

// The tree holds the page but no scripts. The answer has to be an explicit error, because falling
// through to the page would hand HTML with status 200 to whoever asked for a script.
TEST(Routes, MissingInstallerIsAServerError) {
    const Handler h = WithTree(TreeWithoutScripts());
    const auto mux = h.Mux(nullptr);
    struct Case {
        const char* path;
        const char* body;
    } cases[] = {
        {"/install.sh", "Installer not available\n"},
        {"/agent.sh", "Installer not available\n"},
        {"/install/agent.sh", "Installer not available\n"},
        {"/relay-setup.sh", "Relay installer not available\n"},
        {"/install/relay-setup.sh", "Relay installer not available\n"},
    };
    for (const auto& tc : cases) {
        FakeWriter w = Serve(mux, "GET", tc.path);
        EXPECT_EQ(w.wire_status, 500) << tc.path;
        EXPECT_EQ(w.body, tc.body) << tc.path;
        EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << tc.path;
        EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff") << tc.path;
        // The no-store headers belong to a served script, so they must not be set before the
        // script has been found.
        EXPECT_FALSE(w.header.Has("Cache-Control")) << tc.path;
    }
}

TEST(Routes, ProbesAnswerOkForAnyMethod) {
    const Handler h = WithTree(FullTree());
    const auto mux = h.Mux(nullptr);
    for (const char* path : {"/healthz", "/readyz"}) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
            FakeWriter w = Serve(mux, method, path);
            EXPECT_EQ(w.wire_status, 200) << method << " " << path;
            // The fake writer keeps what the handler wrote, so the body is visible for HEAD too.
            EXPECT_EQ(w.body, "ok") << method << " " << path;
        }
    }
}

TEST(Routes, InfoReportsBuildFactsInKeyOrder) {
    const Handler h = WithTree(FullTree());
    const auto mux = h.Mux(nullptr);
    // Values go through the same JSON encoder that the project uses elsewhere, so build strings
    // with quotes or backslashes would still compare correctly.
    auto quoted = [](std::string_view s) {
        std::string out;
        platform::json::AppendString(out, s);
        return out;
    };
    // The comparison is on the full text, which fixes the alphabetical key order, the missing
    // spaces and the final newline.
    const std::string want = "{\"commit\":" + quoted(brivel::buildinfo::Commit) + ",\"date\":" +
                             quoted(brivel::buildinfo::Date) + ",\"service\":\"brivel-dashboard\",\"version\":" +
                             quoted(brivel::buildinfo::Version) + "}\n";
    for (const char* method : {"GET", "POST"}) {
        FakeWriter w = Serve(mux, method, "/info");
        EXPECT_EQ(w.wire_status, 200) << method;
        EXPECT_EQ(w.header.Get("Content-Type"), "application/json") << method;
        EXPECT_EQ(w.body, want) << method;
    }
    // An empty version would match itself in the comparison above, so it is ruled out separately.
    EXPECT_FALSE(brivel::buildinfo::Version.empty());
}

TEST(Routes, MetricsOnlyWhenGiven) {
    const Handler h = WithTree(FullTree());
    const platform::http::Handler metrics = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        co_await w.Write("metrics");
    };
    // The same handler builds both route tables, so the difference comes from the argument to Mux
    // alone.
    EXPECT_EQ(Serve(h.Mux(metrics), "GET", "/metrics").body, "metrics");
    // Without a metrics handler the path belongs to the console.
    EXPECT_EQ(Serve(h.Mux(nullptr), "GET", "/metrics").body, "<html>page</html>");
}

TEST(Routes, ApiSubtreeAndCanonicalPaths) {
    const Handler h = WithTree(FullTree());  // no coordinator proxy
    const auto mux = h.Mux(nullptr);
    {
        // The bare "/v1" is sent to its subtree with the query kept: "/v1" with "limit=5" becomes
        // "/v1/?limit=5".
        FakeWriter w = Serve(mux, "GET", "/v1", "limit=5");
        EXPECT_EQ(w.wire_status, 301);
        EXPECT_EQ(w.header.Get("Location"), "/v1/?limit=5");
    }
    // API paths must not fall back to the page when there is no proxy; a client expecting API data
    // gets a 502 instead of HTML.
    for (const char* path : {"/v1/", "/v1/peers"}) {
        FakeWriter w = Serve(mux, "GET", path);
        EXPECT_EQ(w.wire_status, 502) << path;
        EXPECT_EQ(w.body, "Coordinator proxy unavailable\n") << path;
    }
    struct Case {
        const char* path;
        const char* location;
    } redirects[] = {
        {"/v1//peers", "/v1/peers"},
        {"/x/../agent.sh", "/agent.sh"},
        {"/v1/../../etc/passwd", "/etc/passwd"},
    };
    // Paths are cleaned before routing and the client is redirected to the result. In
    // "/v1/../../etc/passwd" the first ".." removes "v1" and the second has nothing left to
    // remove, so it stays at the root and gives "/etc/passwd".
    for (const auto& tc : redirects) {
        FakeWriter w = Serve(mux, "GET", tc.path);
        EXPECT_EQ(w.wire_status, 301) << tc.path;
        EXPECT_EQ(w.header.Get("Location"), tc.location) << tc.path;
    }
    // Anything else is the console's.
    EXPECT_EQ(Serve(mux, "GET", "/peers/42").body, "<html>page</html>");
    // Unlike "/v1", the bare "/install" is not redirected to a subtree, although installer paths
    // exist below it.
    EXPECT_EQ(Serve(mux, "GET", "/install").body, "<html>page</html>");
}

}  // namespace
