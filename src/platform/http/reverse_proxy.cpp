#include "platform/http/reverse_proxy.h"
#include "platform/http/copy_buffer.h"
#include "platform/text.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace platform::http {
namespace {

constexpr text::FoldedNames<9> kHopHeaders({"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"});
// What a client says about earlier hops is not passed on: the proxy states its own.
constexpr text::FoldedNames<4> kForwardingHeaders({"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"});

bool OneOf(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::any_of(names, [name](std::string_view n) { return text::AsciiEqualFold(n, name); });
}

template <class F>
void ForEachToken(const FieldValues* values, F&& f) {
    if (!values) return;
    for (const auto& v : *values) {
        std::string_view rest = v;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            std::string_view tok = text::TrimChars(rest.substr(0, comma), " \t");
            if (!tok.empty()) f(tok);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

// The names a Connection field lists, held as views into its values, which must outlive this
// and stay unchanged. The usual handful sit in place; a field listing more also gets a hash set,
// so that checking every field of a message against them stays linear.
class ConnectionNames {
public:
    explicit ConnectionNames(const FieldValues* values) {
        ForEachToken(values, [this](std::string_view t) {
            if (count_ < kInline) {
                few_[count_++] = t;
                return;
            }
            if (many_.empty()) many_.insert(few_.begin(), few_.end());
            many_.insert(t);
        });
    }

    bool Contains(std::string_view name) const {
        if (!many_.empty()) return many_.contains(name);
        return OneOf(std::span(few_.data(), count_), name);
    }

private:
    struct Hash {
        size_t operator()(std::string_view s) const { return HeaderNameHash(s); }
    };
    struct Equal {
        bool operator()(std::string_view a, std::string_view b) const { return text::AsciiEqualFold(a, b); }
    };
    static constexpr size_t kInline = 8;
    std::array<std::string_view, kInline> few_{};
    size_t count_ = 0;
    std::unordered_set<std::string_view, Hash, Equal> many_;
};

bool HasToken(const FieldValues* values, std::string_view token) {
    bool found = false;
    ForEachToken(values, [&](std::string_view t) { found = found || text::AsciiEqualFold(t, token); });
    return found;
}

// The protocol a request or response asks to switch to, or empty.
std::string UpgradeType(const Headers& h) {
    if (!HasToken(h.Values("Connection"), "upgrade")) return {};
    return h.Get("Upgrade");
}

bool PrintableAscii(std::string_view s) {
    for (unsigned char c : s) {
        if (c < ' ' || c > '~') return false;
    }
    return true;
}

std::string StatusLine(int status, std::string_view reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? StatusText(status) : reason) + "\r\n";
}

// Copies one direction of an upgraded connection until either side ends.
asio::awaitable<void> Pipe(Reader& from, Conn& to) {
    char buf[32768];
    for (;;) {
        auto rr = co_await from.Read(std::span<char>(buf, sizeof buf));
        if (rr.n > 0) {
            auto wr = co_await to.Write(std::string_view(buf, rr.n));
            if (wr.ec) co_return;
        }
        if (rr.ec) co_return;
    }
}

}  // namespace

void RemoveHopByHopHeaders(Headers& h) {
    // Connection is removed with the rest: its values move out first so that the names it lists
    // stay readable while the fields shift.
    FieldValues connection;
    if (auto* values = h.MutableValues("Connection")) connection = std::move(*values);
    const ConnectionNames named(&connection);
    h.DelIf([&named](std::string_view name) { return kHopHeaders.Contains(name) || named.Contains(name); });
}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
    ClientRequest out;
    out.method = r.method;
    out.content_length = r.content_length;
    if (r.content_length != 0) out.body = r.body;

    const std::string upgrade = UpgradeType(r.header);
    if (!upgrade.empty() && !PrintableAscii(upgrade)) {
        co_await error_handler(w, r, platform::Error("client tried to switch to invalid protocol \"" + upgrade + "\""));
        co_return;
    }
    // The inbound fields go out from the request's own map, which stays as it is for the layers
    // around the proxy and lives in the caller until this returns; out.header carries only what
    // replaces or adds to them. `named` lives in this frame for as long as the exchange.
    const ConnectionNames named(r.header.Values("Connection"));
    out.inherited = &r.header;
    out.inherited_skip = [&named](std::string_view name) {
        return kHopHeaders.Contains(name) || named.Contains(name) || kForwardingHeaders.Contains(name);
    };
    // "Te: trailers" tells the backend the client understands trailers; it is safe to pass on.
    if (HasToken(r.header.Values("Te"), "trailers")) out.header.Set("Te", "trailers");
    if (!upgrade.empty()) {
        out.header.Set("Connection", "Upgrade");
        out.header.Set("Upgrade", upgrade);
    }
    if (rewrite) rewrite(out, r);

    out.cancel = r.gone;
    auto result = co_await transport->Do(std::move(out));
    if (!result) {
        // The client left (or the server's write limit passed) while the backend was still
        // answering: the call was abandoned.
        if (r.gone && r.gone->fired()) result = platform::Fail(r.gone->reason());
        co_await error_handler(w, r, result.error());
        co_return;
    }
    ClientResponse& resp = *result;

    if (resp.status == 101) {
        const std::string answered = UpgradeType(resp.header);
        if (!text::AsciiEqualFold(answered, upgrade)) {
            co_await error_handler(w, r, platform::Error("backend tried to switch protocol \"" + answered + "\" when \"" + upgrade +
                                               "\" was requested"));
            co_return;
        }
        auto backend = std::move(resp.upgraded);
        auto client = w.Hijack();
        if (!client) {
            co_await error_handler(w, r, platform::Error("can't switch protocols using non-Hijacker ResponseWriter type"));
            co_return;
        }
        Headers merged = w.Header();
        for (const auto& f : resp.header.fields()) {
            for (const auto& v : f.values) merged.Add(f.name, v);
        }
        std::string head = StatusLine(101, resp.reason);
        for (const auto& f : merged.fields()) {
            for (const auto& v : f.values) head += f.name + ": " + v + "\r\n";
        }
        head += "\r\n";
        auto wr = co_await client->Write(head);
        if (wr.ec) co_return;
        using namespace asio::experimental::awaitable_operators;
        co_await (Pipe(*client, *backend) || Pipe(*backend, *client));
        client->Close();
        backend->Close();
        co_return;
    }

    RemoveHopByHopHeaders(resp.header);
    w.Header().AddAll(std::move(resp.header));
    w.WriteHeader(resp.status);

    CopyBuffer buf(resp.content_length);
    for (;;) {
        // A client that leaves closes the backend connection under this read (see the request's
        // cancel), so a silent backend does not hold it.
        auto rr = co_await resp.body->Read(buf.Span());
        if (rr.n > 0) {
            auto wr = co_await w.Write(std::string_view(buf.data(), rr.n));
            // The client went away: drop the backend connection with the response.
            if (wr.ec || co_await w.Flush()) {
                w.Abort();
                co_return;
            }
        }
        buf.Used(rr.n);
        if (rr.ec == asio::error::eof) break;
        // The backend failed mid-answer: the client must not mistake the cut for the end.
        if (rr.ec) {
            w.Abort();
            co_return;
        }
    }
}

}  // namespace platform::http
