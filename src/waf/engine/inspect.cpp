/*
 * Picks out of a request the texts that pattern rules are matched against. The body is read up to
 * a limit and put back for the next handler, header texts come from fixed name lists chosen by
 * rule category, and forgery vectors come from parameters, headers and JSON fields. Texts go to a
 * visitor one at a time, and header texts share one buffer, so a visitor must be done with a text
 * before it returns.
 */
#include "waf/engine/inspect.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>

#include "platform/strconv.h"
#include "platform/text.h"
#include "waf/engine/body_sanitize.h"
#include "waf/engine/metrics.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::IsOneOf;
using platform::text::TrimSpace;

constexpr int64_t kDefaultBodyInspectionLimit = 1 << 20;
constexpr int kSSRFJSONDepth = 5;

// The spelling in these lists is what appears in the header texts, so changing the case of a name
// changes what the patterns see. A name that stands in several lists must be spelled alike in
// each, because kListedHeaders merges them by exact comparison.
constexpr std::array<std::string_view, 9> kSmugglingHeaders = {
    "Transfer-Encoding", "TE", "Content-Length", "Content-Type", "Connection",
    "Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "HTTP2-Settings",
};
constexpr std::array<std::string_view, 7> kAuthHeaders = {
    "Authorization", "Cookie", "X-Api-Key", "X-Auth-Token", "Proxy-Authorization", "Host", "X-Forwarded-Host",
};
constexpr std::array<std::string_view, 11> kDefaultHeaders = {
    "User-Agent", "Referer", "X-Original-URL", "Host", "Origin", "X-Forwarded-Host",
    "Content-Type", "Accept", "X-Forwarded-For", "X-Real-IP", "Spring-Cloud-Function-Routing-Expression",
};

constexpr std::array<std::string_view, 4> kSSRFHeaders = {"Referer", "X-Original-URL", "Host", "X-Forwarded-Host"};

constexpr std::array<std::string_view, 35> kSSRFParamNames = {
    "url", "redirect", "next", "callback", "target", "dest", "return", "returnurl", "goto",
    "link", "site", "from", "page", "rurl", "redirect_uri", "redir", "imageurl", "feed",
    "to", "out", "view", "dir", "show", "navigation", "open", "uri", "fetch",
    "proxy", "load", "webhook", "endpoint", "target_uri", "src", "dst", "continue",
};

}  // namespace

// A null, unparsable, zero or negative setting gives the default, so "0" and "-5" both yield
// 1048576.
int64_t bodyInspectionLimitFrom(const char* envValue) {
    if (envValue == nullptr) return kDefaultBodyInspectionLimit;
    auto n = platform::strconv::ParseInt(envValue, 10);
    return n && *n > 0 ? *n : kDefaultBodyInspectionLimit;
}

boost::asio::awaitable<std::string> captureBodyForInspection(platform::http::Request& r, int64_t limit) {
    std::string captured;
    // A declared length of 0 ends here, while a negative (unknown) one goes on to read with
    // nothing announced.
    if (!r.body || r.content_length == 0) co_return captured;
    // limit + 1 bytes at most, so that a body just over the limit is recognised as such; the
    // room grows with what arrives (or is the announced length) instead of being allocated at
    // full size up front. A read error ends the capture with what arrived.
    const size_t announced = r.content_length > 0 ? static_cast<size_t>(r.content_length) : 0;
    (void)co_await platform::http::ReadAll(*r.body, captured, static_cast<size_t>(limit) + 1, announced);
    // A body of exactly the limit is not counted. With a limit of 1048576, the count rises when
    // 1048577 bytes arrive or a greater length is declared.
    if (r.content_length > limit || static_cast<int64_t>(captured.size()) > limit) Metrics().BodyTruncatedTotal->Inc();
    // Done after a read error too, so that bytes already taken off the stream still reach the next
    // handler.
    if (!captured.empty()) r.body = std::make_shared<platform::http::PrefixedReader>(captured, std::move(r.body));
    co_return captured;
}

std::string inspectedBody(const platform::http::Request& r, std::string_view captured,
                          std::optional<platform::json::Tree>* bodyJSON) {
    if (captured.empty()) return {};
    return sanitizeRequestBodyForInspection(r.header.GetView("Content-Type"), captured, bodyJSON);
}

QueryParams queryParams(const platform::http::Request& r) { return platform::url::ParseQuery(r.raw_query).values; }

HeaderGroup headerGroupFor(std::string_view category) {
    if (CategoryIs(category, "smuggling")) return HeaderGroup::Smuggling;
    if (CategoryIs(category, "auth")) return HeaderGroup::Auth;
    return HeaderGroup::Default;
}

std::span<const std::string_view> suspiciousHeadersForRule(HeaderGroup group) {
    switch (group) {
        case HeaderGroup::Smuggling: return kSmugglingHeaders;
        case HeaderGroup::Auth: return kAuthHeaders;
        case HeaderGroup::Default: break;
    }
    return kDefaultHeaders;
}

namespace {

// The texts of one header: "Name: value" for each non-empty value, then all values joined
// when there are several. True when the visitor stopped the walk.
template <class Visit>
bool visitTextsOf(std::string_view name, const platform::http::FieldValues& values, std::string& text, Visit&& visit) {
    // Rewrites the shared buffer, so the view from the previous call is no longer valid.
    const auto prefixed = [&](std::string_view value) -> std::string_view {
        text.assign(name);
        text += ": ";
        text += value;
        return text;
    };
    for (const std::string& value : values) {
        if (!value.empty() && visit(prefixed(value))) return true;
    }
    // The joined form lets a pattern match across values. Empty values are skipped above but kept
    // here: "a", "" and "b" join to "a, , b".
    if (values.size() > 1) {
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += values[i];
        }
        if (visit(prefixed(joined))) return true;
    }
    return false;
}

// Every name of the three lists once, spelled as the lists spell it, with the groups that
// list it (unused places at the end stay empty, in no group).
constexpr size_t kListedCapacity = kDefaultHeaders.size() + kSmugglingHeaders.size() + kAuthHeaders.size();
struct ListedHeaders {
    std::array<std::string_view, kListedCapacity> names{};
    std::array<unsigned, kListedCapacity> groups{};
    size_t count = 0;
};
// Worked out at compile time. Host, for example, gets bit 1 from the default list and bit 4 from
// the auth list, so it has one entry with groups 5.
constexpr ListedHeaders kListedHeaders = [] {
    ListedHeaders out;
    const auto add = [&](std::span<const std::string_view> list, HeaderGroup group) {
        for (std::string_view name : list) {
            size_t at = 0;
            while (at < out.count && out.names[at] != name) ++at;
            // Here at equals the old count, so the group bit set below lands on the entry just
            // added.
            if (at == out.count) out.names[out.count++] = name;
            out.groups[at] |= 1u << static_cast<unsigned>(group);
        }
    };
    add(kDefaultHeaders, HeaderGroup::Default);
    add(kSmugglingHeaders, HeaderGroup::Smuggling);
    add(kAuthHeaders, HeaderGroup::Auth);
    return out;
}();
// Must be built over this same array, since its indexes are used directly on the names and groups
// of kListedHeaders.
constexpr platform::text::FoldedNames<kListedCapacity> kListedNames(kListedHeaders.names);

}  // namespace

bool visitHeaderTexts(const platform::http::Headers& headers, HeaderGroup group, const TextVisitor& visit) {
    std::string text;
    for (std::string_view name : suspiciousHeadersForRule(group)) {
        const platform::http::FieldValues* values = headers.Values(name);
        if (values != nullptr && visitTextsOf(name, *values, text, visit)) return true;
    }
    return false;
}

void visitHeaderTextsOfGroups(const platform::http::Headers& headers, unsigned groups, const GroupedTextVisitor& visit) {
    std::string text;
    for (const platform::http::Headers::Field& field : headers.fields()) {
        const int at = kListedNames.IndexOf(field.name);
        if (at < 0) continue;
        // Keeps the groups that are both asked for and list this header. Asking for Smuggling
        // alone (2) meets 5 for Host and leaves 0, so Host is skipped.
        const unsigned of = kListedHeaders.groups[at] & groups;
        if (of == 0) continue;
        visitTextsOf(kListedHeaders.names[at], field.values, text, [&](std::string_view t) {
            visit(t, of);
            // A constant false keeps the walk going through the remaining values and the joined
            // text.
            return false;
        });
    }
}

bool isSSRFParamName(std::string_view name) {
    // Most names are short ASCII: compare them without building a lowered copy.
    constexpr size_t kLongest = std::max_element(kSSRFParamNames.begin(), kSSRFParamNames.end(),
                                                 [](std::string_view a, std::string_view b) {
                                                     return a.size() < b.size();
                                                 })->size();
    // As long as the longest listed name, redirect_uri, which has 12 characters.
    char buf[kLongest];
    // A name that TrimLowerASCII turns down is still judged, by the general comparison below.
    if (std::string_view key; TrimLowerASCII(name, buf, key)) return IsOneOf(key, kSSRFParamNames);
    return IsOneOf(ToLower(TrimSpace(name)), kSSRFParamNames);
}

bool visitSSRFVectors(const requestContext& ctx, const QueryParams& params, const TextVisitor& visit) {
    for (const auto& [name, values] : params.map()) {
        if (!isSSRFParamName(name)) continue;
        // Empty values are handed over as well, unlike the empty header values further down.
        for (const std::string& value : values)
            if (visit(value)) return true;
    }
    if (ctx.Headers != nullptr) {
        for (std::string_view header : kSSRFHeaders) {
            // These values go to the visitor bare, without the "Name: " prefix of the header
            // texts.
            const std::string_view value = ctx.Headers->GetView(header);
            if (!value.empty() && visit(value)) return true;
        }
    }
    const std::string_view contentType = ctx.Headers != nullptr ? ctx.Headers->GetView("Content-Type") : std::string_view();
    if (isJSONContentType(contentType) && !ctx.Body.empty()) {
        std::optional<platform::json::Tree> parsed;
        // Parses only when the context carries no tree. The result is declared outside this
        // statement because tree may point into it during the walk below.
        if (!ctx.BodyJSON) parsed = platform::json::ParseFirstValue(ctx.Body);
        const platform::json::Tree* tree = ctx.BodyJSON ? &*ctx.BodyJSON : parsed ? &*parsed : nullptr;
        NameVerdicts forgeryName;
        // The name is tested first, so the visitor sees only values of fields named like a URL
        // target.
        const auto forgeryField = [&](std::string_view name, std::string_view value) {
            return forgeryName.Of(name, [](std::string_view n) { return isSSRFParamName(n); }) && visit(value);
        };
        if (tree != nullptr && visitJSONFields(*tree, kSSRFJSONDepth, forgeryField)) return true;
    }
    return false;
}

}  // namespace brivel::waf
