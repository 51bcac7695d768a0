// Fetching the signed-in browser's CSRF token from the coordinator, on the browser's behalf,
// so that the console page can carry it from the first paint.
#include "config/redact.h"
#include "dashboard/handler.h"
#include "platform/http/client.h"
#include "platform/json/tree.h"
#include "platform/text.h"

namespace brivel::dashboard {
namespace {

using namespace std::chrono_literals;

// The limit given to ReadAll for the session answer: 1,048,576 bytes.
constexpr size_t kMaxTokenAnswer = 1 << 20;

// The one client used for token fetches: 1.5 s for the whole exchange, redirects followed,
// no cookie store.
platform::http::Client& csrfHTTPClient() {
    // Built on the first call and shared by later ones. ServeUI waits for the token before it
    // writes the page, so this timeout also bounds how long a slow coordinator can hold the page
    // back.
    static platform::http::Client client(platform::http::ClientOptions{
        .timeout = 1500ms, .follow_redirects = true, .max_redirects = 10});
    return client;
}

const char* KindName(platform::json::Tree::Kind kind) {
    using Kind = platform::json::Tree::Kind;
    // Number leaves the switch by break and shares the final return, which also gives the function
    // a result for a value outside the enumeration.
    switch (kind) {
        case Kind::Array: return "array";
        case Kind::String: return "string";
        case Kind::True:
        case Kind::False: return "bool";
        case Kind::Null: return "null";
        case Kind::Object: return "object";
        case Kind::Number: break;
    }
    return "number";
}

// Reads the first JSON value of the answer (what follows it is ignored) and takes its
// csrf_token member; member names match without regard to case, the last match wins.
platform::Result<std::string> DecodeToken(std::string_view body) {
    using Kind = platform::json::Tree::Kind;
    size_t start = 0;
    while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' || body[start] == '\r')) {
        ++start;
    }
    // An empty or all-blank body ends here, which makes reading body[start] below valid.
    if (start == body.size()) return platform::Fail("EOF");
    platform::json::ParseFailure failure;
    auto tree = platform::json::ParseFirstValue(body.substr(start), nullptr, &failure);
    if (!tree) {
        if (failure.truncated) return platform::Fail("unexpected EOF");
        const char c = body[start];
        // A first character that can begin no JSON value is quoted in the error: an HTML page
        // gives "invalid character '<' looking for beginning of value". Other syntax errors are
        // reported by offset.
        if (c != '{' && c != '[' && c != '"' && c != '-' && !(c >= '0' && c <= '9') && c != 't' && c != 'f' && c != 'n') {
            std::string msg = "invalid character '";
            msg.push_back(c);
            msg += "' looking for beginning of value";
            return platform::Fail(std::move(msg));
        }
        // The parser saw the body without its leading blanks, so they are added back: 2 blanks and
        // a failure at 3 give offset 5.
        std::string msg = "invalid JSON at offset " + std::to_string(start + failure.offset);
        return platform::Fail(std::move(msg));
    }
    const auto& root = tree->root();
    // A bare null counts as an answer without a token, not as an error.
    if (root.kind == Kind::Null) return std::string();
    if (root.kind != Kind::Object) {
        return platform::Fail(std::string("json: cannot unmarshal ") + KindName(root.kind) +
                              " into Go value of type dashboard.csrfTokenResponse");
    }
    std::string token;
    for (auto i = root.firstChild; i != platform::json::Tree::kNone; i = tree->node(i).nextSibling) {
        const auto& member = tree->node(i);
        if (!platform::text::AsciiEqualFold(tree->key(member), "csrf_token")) continue;
        // A null member leaves an earlier value in place: {"csrf_token":"a","CSRF_TOKEN":null}
        // gives "a". A member of another wrong type fails the whole decode, even after a good one.
        if (member.kind == Kind::Null) continue;
        if (member.kind != Kind::String) {
            return platform::Fail(std::string("json: cannot unmarshal ") + KindName(member.kind) +
                                  " into Go struct field csrfTokenResponse.csrf_token of type string");
        }
        token = std::string(tree->text(member));
    }
    return token;
}

// Keeps the first character and lowers the rest, so "GET" becomes "Get" in the logged error. The
// cast to unsigned char is needed because tolower is undefined for negative values.
std::string OpName(std::string_view method) {
    std::string op(method);
    for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    return op;
}

}  // namespace

// Every failure ends in empty text and at most a warning in the log, so ServeUI can still deliver
// the page without a token. Paths under /v1/ are not pages and cause no fetch.
boost::asio::awaitable<std::string> Handler::fetchCSRFTokenForRequest(const platform::http::Request& r) const {
    if (!coordinatorURL || r.path.starts_with("/v1/")) co_return std::string();
    // Trailing slashes go first so that the join has exactly one: a base ending in "/base/" leads
    // to "/base/v1/auth/session".
    std::string base = coordinatorURL->String();
    while (base.ends_with('/')) base.pop_back();
    const std::string target = base + "/v1/auth/session";

    auto url = platform::url::Parse(target);
    if (!url || url->Scheme.empty() || url->Host.empty()) {
        if (logger) {
            const std::string why = url ? "unsupported protocol scheme \"" + url->Scheme + "\"" : url.error().message();
            logger->Warn("dashboard_csrf_request_build_failed", {{"error", config::RedactURLCredentials(why)}});
        }
        co_return std::string();
    }
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = *url;
    // The coordinator can tell whose session is meant only from these credentials, so they are
    // passed on when present.
    if (auto v = r.header.Get("Cookie"); !v.empty()) req.header.Set("Cookie", v);
    if (auto v = r.header.Get("Authorization"); !v.empty()) req.header.Set("Authorization", v);
    req.header.Set("X-Forwarded-Proto", schemeFromRequest(r));
    req.header.Set("X-Forwarded-Host", r.host);
    // A browser that leaves (or a stream the server resets) abandons the fetch with it.
    req.cancel = r.gone;

    auto resp = co_await csrfHTTPClient().Do(std::move(req));
    if (!resp) {
        if (logger) {
            std::string err = resp.error().message();
            // Cuts off whatever follows the phrase, so that timeouts are logged with one uniform
            // text.
            if (err.starts_with("context deadline exceeded")) err = "context deadline exceeded";
            logger->Warn("dashboard_csrf_fetch_failed",
                         {{"error", OpName("GET") + " \"" + config::RedactURLCredentials(target) + "\": " + err}});
        }
        co_return std::string();
    }
    if (resp->status != 200) {
        // A 401 is the ordinary answer for a browser that is not signed in, so it is not logged.
        if (resp->status != 401 && logger) logger->Warn("dashboard_csrf_unexpected_status", {{"status", resp->status}});
        co_return std::string();
    }
    std::string body;
    auto ec = co_await platform::http::ReadAll(*resp->body, body, kMaxTokenAnswer);
    // Decoding comes before the read error is judged: if the first JSON value arrived whole, a
    // later read failure does not matter. The read error replaces the decoder's message only when
    // decoding failed too.
    auto token = DecodeToken(body);
    if (ec && !token) token = platform::Fail(ec == boost::asio::error::timed_out ? "context deadline exceeded" : "unexpected EOF");
    if (!token) {
        if (logger) logger->Warn("dashboard_csrf_decode_failed", {{"error", token.error()}});
        co_return std::string();
    }
    // May still be empty, when the answer held no token; the caller treats that like a failed
    // fetch.
    co_return *token;
}

}  // namespace brivel::dashboard
