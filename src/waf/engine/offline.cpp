/*
 * Turns one JSON line into a request plus its body, runs it through an engine and writes the
 * verdict or an error as JSON. parseOfflineRequest fills the request and settles content_length,
 * which capturedBodyOf then reads to choose the body prefix that inspectOffline passes on. The
 * body bytes stay in OfflineRequest, so it must outlive any view taken of them.
 */
#include "waf/engine/offline.h"

#include <memory>

#include "platform/http/target.h"
#include "platform/json/encode.h"
#include "platform/strconv.h"
#include "waf/engine/base64.h"
#include "waf/engine/json_decode.h"

namespace brivel::waf {
namespace {

using json::Value;

// The last member named exactly `name`, or null.
const Value* Member(const Value& obj, std::string_view name) {
    // The scan runs to the end so that a later duplicate wins. The pointer leads into obj and is
    // valid only while obj lives unchanged.
    const Value* found = nullptr;
    for (const auto& [key, value] : obj.members)
        if (key == name) found = &value;
    return found;
}

platform::Result<std::string> StringMember(const Value& obj, std::string_view name, std::string fallback = {}) {
    const Value* found = Member(obj, name);
    // Absent and null both give the fallback, but an empty string is returned as it is: "method":
    // "" does not become GET and is refused by parseOfflineRequest.
    if (found == nullptr || found->kind == Value::Kind::Null) return fallback;
    if (found->kind != Value::Kind::String) return platform::Fail("\"" + std::string(name) + "\" must be a string");
    return found->text;
}

// Needs r.host to be filled in already, because a Host header is used only while it is empty. One
// malformed pair fails the whole list.
platform::Status ReadHeaders(const Value* headers, OfflineRequest& out, bool hostGiven) {
    if (headers == nullptr || headers->kind == Value::Kind::Null) return {};
    if (headers->kind != Value::Kind::Array) return platform::Fail("\"headers\" must be an array of [name, value] pairs");
    platform::http::Request& r = out.request;
    for (const Value& pair : headers->items) {
        if (pair.kind != Value::Kind::Array || pair.items.size() != 2 || pair.items[0].kind != Value::Kind::String ||
            pair.items[1].kind != Value::Kind::String)
            return platform::Fail("\"headers\" must be an array of [name, value] pairs");
        const std::string& name = pair.items[0].text;
        const std::string& value = pair.items[1].text;
        const std::string canonical = platform::http::CanonicalHeaderKey(name);
        if (canonical == "Host") {
            // The first non-empty Host header wins. It is also ignored when an absolute target has
            // already supplied the host, and in no case does it enter the header map.
            if (!hostGiven && r.host.empty()) r.host = value;
            continue;
        }
        if (canonical == "Transfer-Encoding") {
            r.transfer_encoding.push_back(value);
            continue;
        }
        r.header.Add(name, value);
    }
    return {};
}

}  // namespace

platform::Result<OfflineRequest> parseOfflineRequest(std::string_view line) {
    auto doc = json::Parse(line);
    if (!doc) return platform::Fail(platform::Error::Wrap("invalid JSON", doc.error()));
    if (doc->kind != Value::Kind::Object) return platform::Fail("a request must be a JSON object");

    OfflineRequest out;
    platform::http::Request& r = out.request;
    auto method = StringMember(*doc, "method", "GET");
    auto target = StringMember(*doc, "target", "/");
    auto host = StringMember(*doc, "host");
    auto remote = StringMember(*doc, "remote_addr");
    auto body = StringMember(*doc, "body");
    auto body64 = StringMember(*doc, "body_b64");
    // Checked in list order, not document order, so a bad "method" is reported before a bad
    // "body". The dereferences below rely on this loop having passed.
    for (auto* field : {&method, &target, &host, &remote, &body, &body64})
        if (!*field) return platform::Fail(field->error());
    if (method->empty()) return platform::Fail("\"method\" must not be empty");

    auto parsed = platform::http::ParseRequestTarget(*method, *target);
    if (!parsed) return platform::Fail(platform::Error::Wrap("invalid target", parsed.error()));
    r.method = *method;
    r.request_uri = *target;
    r.path = parsed->path;
    r.raw_path = parsed->raw_path;
    r.raw_query = parsed->raw_query;
    // An empty "host" counts as not given, so the host found in the target is next in line and a
    // Host header last.
    r.host = !host->empty() ? *host : parsed->host;
    r.remote_addr = *remote;

    if (auto st = ReadHeaders(Member(*doc, "headers"), out, !host->empty()); !st) return platform::Fail(st.error());

    if (const Value* tls = Member(*doc, "tls"); tls != nullptr && tls->kind != Value::Kind::Null) {
        if (tls->kind != Value::Kind::Bool) return platform::Fail("\"tls\" must be a boolean");
        if (tls->boolean) r.tls = platform::http::TLSState{};
    }

    // An empty string counts as absent here. Text in "body" has passed through JSON decoding,
    // which replaces invalid UTF-8, so arbitrary bytes have to come as "body_b64".
    if (!body->empty() && !body64->empty()) return platform::Fail("give \"body\" or \"body_b64\", not both");
    out.body = *body;
    if (!body64->empty()) {
        auto decoded = decodeBase64(*body64, Base64Alphabet::Standard, Base64Padding::Required);
        if (!decoded) return platform::Fail("\"body_b64\" is not valid base64");
        out.body = std::move(*decoded);
    }

    r.content_length = static_cast<int64_t>(out.body.size());
    // Transfer-Encoding takes precedence, and Content-Length is then not even parsed. Otherwise a
    // declared length is kept even if it differs from the body: "Content-Length: 0" with body
    // "abc" gives 0, and capturedBodyOf returns nothing.
    if (!r.transfer_encoding.empty()) {
        r.content_length = -1;
    } else if (const std::string declared = r.header.Get("Content-Length"); !declared.empty()) {
        auto n = platform::strconv::ParseInt(declared, 10);
        if (!n || *n < 0) return platform::Fail("invalid Content-Length " + platform::strconv::Quote(declared));
        r.content_length = *n;
    }
    // The bytes travel in out.body and reach the engine through capturedBodyOf, so the request's
    // own stream is left empty.
    r.body = std::make_shared<platform::http::EmptyBody>();
    return out;
}

std::string_view capturedBodyOf(const OfflineRequest& req, int64_t bodyLimit) {
    if (req.request.content_length == 0) return {};
    // The extra byte lets a body over the limit be told from one that just fits: with a limit of
    // 10, a 25-byte body yields 11 bytes and a 10-byte body yields 10. A length of -1 also gets
    // here.
    return std::string_view(req.body).substr(0, static_cast<size_t>(bodyLimit) + 1);
}

MatchResult inspectOffline(Engine& engine, const OfflineRequest& req, int64_t bodyLimit) {
    return engine.InspectCaptured(req.request, capturedBodyOf(req, bodyLimit));
}

std::string formatMatchResult(const MatchResult& result) {
    std::string out;
    platform::json::ObjectWriter o(out);
    o.Bool("matched", result.Matched);
    o.Text("rule_id", result.rule.ID);
    o.Text("rule_name", result.rule.Name);
    o.Text("category", result.rule.Category);
    o.Int("severity", result.rule.Severity);
    // Without a match the action is written as an empty string, while the other rule fields are
    // written as the result holds them.
    o.Text("action", result.Matched ? std::string_view(result.rule.Action) : std::string_view());
    o.Close();
    return out;
}

std::string formatOfflineError(size_t lineNumber, std::string_view message) {
    std::string out;
    platform::json::ObjectWriter o(out);
    o.Uint("line", lineNumber);
    o.Text("error", message);
    o.Close();
    return out;
}

}  // namespace brivel::waf
