// Fetching the signed-in browser's CSRF token from the coordinator, on the browser's behalf,
// so that the console page can carry it from the first paint.
#include <boost/json.hpp>

#include "config/redact.h"
#include "dashboard/handler.h"
#include "platform/http/client.h"

namespace brivel::dashboard {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxTokenAnswer = 1 << 20;

// The one client used for token fetches: 1.5 s for the whole exchange, redirects followed,
// no cookie store.
platform::http::Client& csrfHTTPClient() {
    static platform::http::Client client(platform::http::ClientOptions{
        .timeout = 1500ms, .follow_redirects = true, .max_redirects = 10});
    return client;
}

bool FoldEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

const char* KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::array: return "array";
        case boost::json::kind::string: return "string";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::null: return "null";
        case boost::json::kind::object: return "object";
        default: return "number";
    }
}

// Reads the first JSON value of the answer (what follows it is ignored) and takes its
// csrf_token member; member names match without regard to case, the last match wins.
platform::Result<std::string> DecodeToken(std::string_view body) {
    size_t start = 0;
    while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' || body[start] == '\r')) {
        ++start;
    }
    if (start == body.size()) return platform::Fail("EOF");
    boost::json::stream_parser p;
    boost::system::error_code ec;
    p.write_some(body.data() + start, body.size() - start, ec);
    if (ec) {
        const char c = body[start];
        if (c != '{' && c != '[' && c != '"' && c != '-' && !(c >= '0' && c <= '9') && c != 't' && c != 'f' && c != 'n') {
            std::string msg = "invalid character '";
            msg.push_back(c);
            msg += "' looking for beginning of value";
            return platform::Fail(std::move(msg));
        }
        return platform::Fail("invalid character in JSON: " + ec.message());
    }
    if (!p.done()) {
        p.finish(ec);
        if (ec || !p.done()) return platform::Fail("unexpected EOF");
    }
    boost::json::value v = p.release();
    if (v.is_null()) return std::string();
    if (!v.is_object()) {
        return platform::Fail(std::string("json: cannot unmarshal ") + KindName(v) +
                              " into Go value of type dashboard.csrfTokenResponse");
    }
    std::string token;
    for (const auto& member : v.as_object()) {
        if (!FoldEquals(member.key(), "csrf_token")) continue;
        if (member.value().is_null()) continue;
        if (!member.value().is_string()) {
            return platform::Fail(std::string("json: cannot unmarshal ") + KindName(member.value()) +
                                  " into Go struct field csrfTokenResponse.csrf_token of type string");
        }
        token = std::string(member.value().as_string());
    }
    return token;
}

std::string OpName(std::string_view method) {
    std::string op(method);
    for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
    return op;
}

}  // namespace

boost::asio::awaitable<std::string> Handler::fetchCSRFTokenForRequest(const platform::http::Request& r) const {
    if (!coordinatorURL || r.path.starts_with("/v1/")) co_return std::string();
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
            if (err.starts_with("context deadline exceeded")) err = "context deadline exceeded";
            logger->Warn("dashboard_csrf_fetch_failed",
                         {{"error", OpName("GET") + " \"" + config::RedactURLCredentials(target) + "\": " + err}});
        }
        co_return std::string();
    }
    if (resp->status != 200) {
        if (resp->status != 401 && logger) logger->Warn("dashboard_csrf_unexpected_status", {{"status", resp->status}});
        co_return std::string();
    }
    std::string body;
    auto ec = co_await platform::http::ReadAll(*resp->body, body, kMaxTokenAnswer);
    auto token = DecodeToken(body);
    if (ec && !token) token = platform::Fail(ec == boost::asio::error::timed_out ? "context deadline exceeded" : "unexpected EOF");
    if (!token) {
        if (logger) logger->Warn("dashboard_csrf_decode_failed", {{"error", token.error()}});
        co_return std::string();
    }
    co_return *token;
}

}  // namespace brivel::dashboard
