/*
 * Parses a urlencoded body first and the query string second into one set of values; a parse error
 * is held until both are done, while a failed or oversized read returns at once.
 */
#include "platform/http/form.h"

#include "platform/mime/media_type.h"

namespace platform::http {
namespace {

// Adds to a key's values rather than replacing them: a=1 in the body and a=2 in the query leave a
// with 1, then 2.
void Append(url::Values& into, const url::Values& from) {
    for (const auto& [key, values] : from.map()) {
        for (const auto& v : values) into.Add(key, v);
    }
}

}  // namespace

asio::awaitable<Result<url::Values>> ParseForm(Request& r) {
    url::Values form;
    std::optional<platform::Error> failure;
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        std::string contentType = r.header.Get("Content-Type");
        // A body without a type is opaque bytes, not a form.
        if (contentType.empty()) contentType = "application/octet-stream";
        auto media = mime::ParseMediaType(contentType);
        if (!media) failure = media.error();
        if (media && media->type == "application/x-www-form-urlencoded") {
            std::string body;
            // The extra byte tells a body of exactly 10485760 bytes, which passes, from a longer
            // one.
            if (error_code ec = co_await ReadAll(*r.body, body, kMaxFormBytes + 1)) {
                co_return std::unexpected(platform::Error(ec.message()));
            }
            if (body.size() > kMaxFormBytes) co_return Fail("http: POST too large");
            url::ParsedQuery parsed = url::ParseQuery(body);
            if (parsed.error) failure = std::move(parsed.error);
            form = std::move(parsed.values);
        }
    }
    url::ParsedQuery query = url::ParseQuery(r.raw_query);
    // An error already held from the Content-Type or body wins over the query's.
    if (query.error && !failure) failure = std::move(query.error);
    if (failure) co_return std::unexpected(std::move(*failure));
    Append(form, query.values);
    co_return form;
}

}  // namespace platform::http
