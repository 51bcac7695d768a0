/*
 * Wraps a handler so that a request is checked before it reaches the inner one.
 * ProtectMetricsWithIPAllowlist turns the settings into a Guard once; from then on the Guard is
 * read-only and shared between requests, so it needs no lock. Per request, Serve asks Refusal for
 * a status and either answers with it or awaits the inner handler.
 */
#include "server/metrics_guard.h"
#include "platform/text.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>

#include "server/server.h"

namespace brivel::server {
namespace {

namespace http = platform::http;
namespace net = platform::net;
namespace asio = boost::asio;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view s) {
    Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
}


struct Guard {
    http::Handler next;
    bool isPublic = false;
    bool hasToken = false;
    // Digest of the one accepted Authorization value. Comparing digests takes the same time
    // whatever the presented value is, and does not reveal the token's length either.
    Digest expected{};
    std::vector<net::Addr> addresses;
    std::vector<net::Prefix> networks;

    bool TokenMatches(const http::Request& r) const {
        const Digest got = Sha256(r.header.Get("Authorization"));
        return CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
    }

    bool AddressAllowed(const http::Request& r) const {
        const auto ip = extractRemoteIP(r.remote_addr);
        if (!ip) return false;
        return std::any_of(addresses.begin(), addresses.end(), [&](const net::Addr& a) { return a.Unmap() == *ip; }) ||
               std::any_of(networks.begin(), networks.end(), [&](const net::Prefix& n) { return n.Contains(*ip); });
    }

    // The status to refuse with, or 0 to let the request through.
    int Refusal(const http::Request& r) const {
        // The first rule that applies decides alone. With a token set, an allowlisted or loopback
        // client still gets 401 without the right header.
        if (isPublic) return 0;
        if (hasToken) return TokenMatches(r) ? 0 : 401;
        if (!addresses.empty() || !networks.empty()) return AddressAllowed(r) ? 0 : 403;
        return IsLoopbackRemote(r.remote_addr) ? 0 : 403;
    }
};

// The pointer is taken by value so that the coroutine frame keeps the Guard alive while next is
// suspended; w and r are references and must outlive the await.
asio::awaitable<void> Serve(std::shared_ptr<const Guard> g, http::ResponseWriter& w, http::Request& r) {
    if (const int status = g->Refusal(r); status != 0) {
        w.WriteHeader(status);
        co_return;
    }
    co_await g->next(w, r);
}

}  // namespace

std::optional<net::Addr> extractRemoteIP(std::string_view remoteAddr) {
    std::string host(remoteAddr);
    // "[::1]:9090" splits into the host ::1 and a port. Text that does not split is used whole,
    // and the loops below strip any brackets left on it.
    if (auto split = net::SplitHostPort(remoteAddr)) host = std::move(split->first);
    std::string_view h = platform::text::TrimChars(host, platform::text::kCSpace);
    while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
    auto ip = net::ParseIP(h);
    if (!ip) return std::nullopt;
    return ip->Unmap();
}

http::Handler ProtectMetricsWithIPAllowlist(http::Handler next, std::string apiToken, bool isPublic,
                                            std::vector<std::string> allowed) {
    auto g = std::make_shared<Guard>();
    g->next = std::move(next);
    g->isPublic = isPublic;
    g->hasToken = !apiToken.empty();
    if (g->hasToken) g->expected = Sha256("Bearer " + apiToken);
    for (const auto& raw : allowed) {
        const std::string_view entry = platform::text::TrimChars(raw, platform::text::kCSpace);
        if (entry.empty()) continue;
        if (auto network = net::ParseCIDR(entry)) {
            g->networks.push_back(*network);
        } else if (auto addr = net::ParseIP(entry)) {
            g->addresses.push_back(*addr);
        }
    }
    return [g = std::shared_ptr<const Guard>(std::move(g))](http::ResponseWriter& w, http::Request& r) {
        return Serve(g, w, r);
    };
}

}  // namespace brivel::server
