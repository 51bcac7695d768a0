// The console handler: real files, the page on every other path, and the CSRF token written
// into the page from a stand-in coordinator on loopback.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <thread>

#include "../../support/fake_writer.h"
#include "dashboard/handler.h"
#include "platform/http/server.h"
#include "platform/json/tree.h"
#include "platform/log.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using brivel::dashboard::FileTree;
using brivel::dashboard::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::FakeWriter;

// The placeholder stands here twice, the second time inside an HTML comment, so replacing just the
// first match would fail the token test. Other tests compare response bodies with this text byte
// for byte.
constexpr std::string_view kPage =
    "<!doctype html><head><meta name=\"csrf-token\" content=\"\" /></head><body><div id=\"app\"></div>"
    "<!-- again: <meta name=\"csrf-token\" content=\"\" /> --></body>";

// A function-local static is built on the first call and lives until the program ends. Handlers
// keep a bare pointer to the tree, so it has to outlive them.
const FileTree& Tree() {
    // Keys carry the ui/dist/ prefix that request paths lack: /favicon.svg is answered from
    // ui/dist/favicon.svg. The passwd.txt entry sits next to the path /../../etc/passwd once that
    // is cleaned, and must not be taken for it, because the names differ by the extension.
    static const FileTree tree = FileTree::FromMap({
        {"ui/dist/index.html", std::string(kPage)},
        {"ui/dist/assets/index-abc.js", "console.log(1)"},
        {"ui/dist/assets/font.woff2", "wOF2...."},
        {"ui/dist/favicon.svg", "<svg/>"},
        {"ui/dist/etc/passwd.txt", "not the system's"},
    });
    return tree;
}

// The body is set to an EmptyBody object rather than left unset. No header is filled in, so a test
// that needs a session adds the Cookie itself.
Request MakeRequest(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.host = "dash.example";
    r.body = std::make_shared<platform::http::EmptyBody>();
    return r;
}

// Takes the request by value because the handler wants a mutable reference, which leaves the
// caller's copy untouched. The writer is returned straight after Serve, so the handler's coroutine
// must have finished by then.
FakeWriter ServeUI(const Handler& h, Request r) {
    FakeWriter w;
    testsupport::Serve([&h](ResponseWriter& w, Request& r) { return h.ServeUI(w, r); }, w, r);
    return w;
}

// Sets the file tree and nothing else, so there is no coordinator to ask for a token and the page
// is expected with its placeholders still empty. The handler does not own the tree; passing a
// temporary would leave the pointer dangling.
Handler WithTree(const FileTree& tree) {
    Handler h;
    h.files = &tree;
    return h;
}

// Uses EXPECT rather than ASSERT so that one run reports each header that differs, with the label
// naming the request it belongs to.
void ExpectSecurityHeaders(const FakeWriter& w, const std::string& what) {
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(w.header.Get("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(w.header.Get("X-XSS-Protection"), "1; mode=block") << what;
    EXPECT_EQ(w.header.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains; preload") << what;
    // The adjacent literals join into one string, so the space at the end of a piece is part of
    // the expected value, as is the order of the directives.
    EXPECT_EQ(w.header.Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
              "font-src 'self' https://fonts.gstatic.com; img-src 'self' data: blob:; connect-src 'self'; "
              "frame-ancestors 'none'; base-uri 'self'; form-action 'self'")
        << what;
    EXPECT_EQ(w.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin") << what;
    EXPECT_EQ(w.header.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()") << what;
}

// Any path that names no file gets the page with status 200, whatever the method in these cases,
// so client-side routes such as /peers/42 survive a reload.
TEST(ServeUI, PageOnEveryUnclaimedPathAndMethod) {
    const Handler h = WithTree(Tree());
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {
        {"GET", "/"},          {"GET", "/peers/42"}, {"POST", "/"},        {"POST", "/peers/42"},
        {"DELETE", "/settings"}, {"GET", "/../../etc/passwd"},  // cleaned to etc/passwd: not a file
        {"GET", "/assets/"},   // the directory itself is not a file, nor below assets/
    };
    for (const auto& tc : cases) {
        const std::string what = std::string(tc.method) + " " + tc.path;
        FakeWriter w = ServeUI(h, MakeRequest(tc.method, tc.path));
        EXPECT_EQ(w.wire_status, 200) << what;
        EXPECT_EQ(w.body, kPage) << what;
        EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8") << what;
        EXPECT_EQ(w.header.Get("Cache-Control"), "no-store, max-age=0") << what;
        EXPECT_EQ(w.header.Get("Pragma"), "no-cache") << what;
        ExpectSecurityHeaders(w, what);
    }
}

// Compares type and body per file, which shows that a real file wins over the page. The no-store
// headers are the same as for the page, even for a script name like index-abc.js.
TEST(ServeUI, RealFilesAreServedUnchangedAndNeverCached) {
    const Handler h = WithTree(Tree());
    struct Case {
        const char* path;
        const char* type;
        const char* body;
    } cases[] = {
        {"/assets/index-abc.js", "text/javascript; charset=utf-8", "console.log(1)"},
        {"/assets/font.woff2", "font/woff2", "wOF2...."},
        {"/favicon.svg", "image/svg+xml", "<svg/>"},
    };
    for (const auto& tc : cases) {
        FakeWriter w = ServeUI(h, MakeRequest("GET", tc.path));
        EXPECT_EQ(w.wire_status, 200) << tc.path;
        EXPECT_EQ(w.header.Get("Content-Type"), tc.type) << tc.path;
        EXPECT_EQ(w.body, tc.body) << tc.path;
        EXPECT_EQ(w.header.Get("Cache-Control"), "no-store, max-age=0") << tc.path;
        EXPECT_EQ(w.header.Get("Pragma"), "no-cache") << tc.path;
        ExpectSecurityHeaders(w, tc.path);
    }
}

TEST(ServeUI, IndexPageIsRedirectedSoItAlwaysGetsItsToken) {
    // The temporary handler lives until the end of this full expression, which is long enough
    // because ServeUI runs the request before it returns.
    FakeWriter w = ServeUI(WithTree(Tree()), MakeRequest("GET", "/index.html"));
    EXPECT_EQ(w.wire_status, 301);
    EXPECT_EQ(w.header.Get("Location"), "./");  // the directory of /index.html: "/"
    EXPECT_EQ(w.body, "");
}

// Separates two failures: a missing name below assets/ is a 404 instead of the page, and a tree
// without index.html is a 500. The path /assets/x/../y.css cleans to /assets/y.css, still below
// assets/, so it also gets the 404.
TEST(ServeUI, ErrorAnswersAreNotMarkedNoStore) {
    // Holds an asset but no index.html, so both / and /peers fall through to a page that is not
    // there. It is declared outside the loop because the handlers point to it.
    const FileTree noPage = FileTree::FromMap({{"ui/dist/assets/a.js", "x"}});
    struct Case {
        const FileTree* tree;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {&Tree(), "/assets/missing.js", 404, "404 page not found\n"},
        {&Tree(), "/assets/x/../y.css", 404, "404 page not found\n"},
        {&noPage, "/", 500, "Internal server error\n"},
        {&noPage, "/peers", 500, "Internal server error\n"},
    };
    for (const auto& tc : cases) {
        FakeWriter w = ServeUI(WithTree(*tc.tree), MakeRequest("GET", tc.path));
        EXPECT_EQ(w.wire_status, tc.status) << tc.path;
        EXPECT_EQ(w.body, tc.body) << tc.path;
        EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << tc.path;
        // Tests for absence with Has, since a comparison through Get might not tell a missing
        // header from an empty one.
        EXPECT_FALSE(w.header.Has("Cache-Control")) << tc.path;
    }
}

// Two values are in place before the handler runs. Adding DENY would leave three and changing one
// would leave two; the test accepts nothing but the single new value.
TEST(ServeUI, ReplacesSecurityHeadersOfOuterLayers) {
    FakeWriter w;
    w.header.Add("X-Frame-Options", "SAMEORIGIN");
    w.header.Add("X-Frame-Options", "ALLOW-FROM x");
    Request r = MakeRequest("GET", "/");
    const Handler h = WithTree(Tree());
    testsupport::Serve([&h](ResponseWriter& w, Request& r) { return h.ServeUI(w, r); }, w, r);
    // Has to be an ASSERT: the next line dereferences this pointer.
    ASSERT_NE(w.header.Values("X-Frame-Options"), nullptr);
    EXPECT_EQ(*w.header.Values("X-Frame-Options"), (platform::http::FieldValues{"DENY"}));
}

// A stand-in coordinator on loopback that answers the session call.
class Coordinator {
public:
    // Starts the server on its own thread and returns once an address is bound, so the given
    // handler runs on the server's side while the test thread goes on. Whatever the handler
    // captures by reference must outlive this object.
    explicit Coordinator(platform::http::Handler h) {
        platform::http::ServerOptions o;
        // Port 0 lets the system pick a free port, so parallel test runs do not collide and url()
        // has to ask the server for the real one.
        o.addr = "127.0.0.1:0";
        o.handler = std::move(h);
        o.threads = 1;
        server_ = std::make_unique<platform::http::Server>(std::move(o));
        thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
        for (int i = 0; i < 500 && server_->BoundAddress().empty(); ++i) std::this_thread::sleep_for(2ms);
    }
    // Shutdown comes before join, because the thread sits in ListenAndServe until the server
    // stops. The join cannot be dropped: destroying a joinable std::thread ends the program.
    ~Coordinator() {
        (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
        thread_.join();
    }
    std::string url() const { return "http://" + server_->BoundAddress() + "/"; }

private:
    // The thread reaches the server through the captured this, so the object must stay where it
    // was built. The unique_ptr rules out copies and the declared destructor suppresses implicit
    // moves.
    std::unique_ptr<platform::http::Server> server_;
    std::thread thread_;
};

// The coordinator gives a token just for the right path and cookie, so finding it in the page
// shows that the handler called the session endpoint and passed the browser's cookie on.
TEST(ServeUI, WritesTheSessionTokenIntoEveryPlaceholder) {
    Coordinator coordinator([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // The token client is process-wide; no connection of this short-lived event loop may
        // stay in its idle pool.
        w.Header().Set("Connection", "close");
        if (r.path != "/v1/auth/session" || r.header.Get("Cookie") != "session=abc") {
            w.WriteHeader(401);
            co_return;
        }
        w.Header().Set("Content-Type", "application/json");
        // After JSON decoding the token is t"<&'>, made of characters that would break out of an
        // HTML attribute or be misread in it if written unescaped.
        co_await w.Write(R"({"csrf_token":"t\"<&'>","user":"x"})");
    });
    auto h = Handler::NewHandler(nullptr, coordinator.url());
    ASSERT_TRUE(h) << h.error().message();
    (*h)->files = &Tree();

    // Both page loads share one event loop, as they do in the server.
    Request signedIn = MakeRequest("GET", "/peers");
    signedIn.header.Set("Cookie", "session=abc");
    Request anonymous = MakeRequest("GET", "/peers");
    // Both writers and both requests are captured by reference in the coroutine, so they are
    // declared outside it and stay alive until io.run() returns.
    FakeWriter withToken, withoutToken;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await (*h)->ServeUI(withToken, signedIn);
        co_await (*h)->ServeUI(withoutToken, anonymous);
    }, asio::detached);
    io.run();

    EXPECT_EQ(withToken.wire_status, 200);
    const std::string placeholder = R"(<meta name="csrf-token" content="" />)";
    const std::string meta = R"(<meta name="csrf-token" content="t&#34;&lt;&amp;&#39;&gt;"/>)";
    std::string want(kPage);
    // The loop ends because the replacement does not contain the placeholder: its content is
    // filled and it closes with "/>" without the space. With two placeholders in kPage it runs
    // twice.
    for (size_t at; (at = want.find(placeholder)) != std::string::npos;) want.replace(at, placeholder.size(), meta);
    EXPECT_EQ(withToken.body, want);

    // Not signed in: the coordinator says 401 and the page goes out as it is.
    EXPECT_EQ(withoutToken.wire_status, 200);
    EXPECT_EQ(withoutToken.body, kPage);
}

// The token answer is read as a Go service reads it: the first JSON value, member names without
// regard to case (the last match wins), and a clear reason in the warning when it cannot be used.
TEST(ServeUI, TokenAnswersThatCannotBeUsedAreReportedWithTheirReason) {
    // An empty token means the page must go out unchanged. In the last case offset 18 counts from
    // zero: the opening brace, the 12-character quoted name, the colon, the three characters of
    // "a" in quotes and the comma take 0 to 17, so 18 is the closing brace.
    struct Case {
        const char* answer;
        const char* token;
        const char* error;  // empty: no warning
    } cases[] = {
        {R"({"CSRF_Token":"a","csrf_token":"b"})", "b", ""},
        {R"({"csrf_token":"x"} and then anything)", "x", ""},
        {R"({"csrf_token":null})", "", ""},
        {"null", "", ""},
        {" \n", "", "EOF"},
        {R"({"csrf_token":"a")", "", "unexpected EOF"},
        {"tr", "", "unexpected EOF"},
        {"<html>", "", "invalid character '<' looking for beginning of value"},
        {"[1]", "", "json: cannot unmarshal array into Go value of type dashboard.csrfTokenResponse"},
        {R"({"csrf_token":5})", "", "json: cannot unmarshal number into Go struct field csrfTokenResponse.csrf_token of type string"},
        {R"({"csrf_token":"a",})", "", "invalid JSON at offset 18"},
    };
    // Declared before the coordinator, whose handler reads it by reference, so it is destroyed
    // after the server thread has been joined. Each round sets it before sending its request.
    std::string answer;
    Coordinator coordinator([&answer](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.Header().Set("Connection", "close");
        co_await w.Write(answer);
    });
    std::vector<std::string> lines;
    auto logger = std::make_shared<platform::Logger>("dashboard", [&lines](std::string_view l) { lines.emplace_back(l); });
    auto h = Handler::NewHandler(logger, coordinator.url());
    ASSERT_TRUE(h) << h.error().message();
    (*h)->files = &Tree();
    // One handler serves the whole table, so a token kept from an earlier answer would show: "x"
    // in the second case must be gone when the third answers null.
    for (const auto& tc : cases) {
        answer = tc.answer;
        lines.clear();
        Request r = MakeRequest("GET", "/peers");
        r.header.Set("Cookie", "session=abc");
        FakeWriter w = ServeUI(**h, r);
        // Without a token the complete original page is searched for; with one, just the filled
        // attribute, for example content="b".
        const std::string want = std::string(tc.token).empty() ? std::string(kPage) : "content=\"" + std::string(tc.token) + "\"";
        EXPECT_NE(w.body.find(want), std::string::npos) << tc.answer;
        if (std::string(tc.error).empty()) {
            EXPECT_TRUE(lines.empty()) << tc.answer << ": " << (lines.empty() ? "" : lines[0]);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << tc.answer;
        auto record = platform::json::ParseValue(lines[0]);
        ASSERT_TRUE(record) << lines[0];
        std::string msg, error;
        // Walks the members of the log record by sibling links, so their order does not matter. A
        // missing "error" leaves the string empty, which fails the comparison because this point
        // is reached only when a reason is expected.
        for (auto i = record->root().firstChild; i != platform::json::Tree::kNone; i = record->node(i).nextSibling) {
            const auto& n = record->node(i);
            if (record->key(n) == "msg") msg = record->text(n);
            if (record->key(n) == "error") error = record->text(n);
        }
        EXPECT_EQ(msg, "dashboard_csrf_decode_failed") << tc.answer;
        EXPECT_EQ(error, tc.error) << tc.answer;
    }
}

}  // namespace
