// challenge-gate: a test-only server that puts every page behind the browser challenge, the way
// the WAF middleware does when a rule asks for one: the verification endpoint first, then pages
// pass with a clearance, are challenged when a browser can solve the challenge, and are refused
// otherwise. End-to-end tests drive a real browser through it. Never shipped.
//
// Usage: challenge-gate --listen HOST:PORT [--tls-cert FILE --tls-key FILE]
// The manager reads BRIVEL_WAF_CHALLENGE_SECRET, BRIVEL_WAF_CHALLENGE_SECRET_FILE and
// BRIVEL_WAF_CHALLENGE_DIFFICULTY as the service does.
#include <iostream>
#include <string>
#include <vector>

#include "platform/flags.h"
#include "platform/html_escape.h"
#include "platform/http/server.h"
#include "waf/challenge.h"

namespace {

namespace http = platform::http;
namespace asio = boost::asio;

// The page behind the gate names the request it answered, so a test can tell where it landed.
asio::awaitable<void> ProtectedPage(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    co_await w.Write("<!DOCTYPE html><html><head><title>protected</title></head><body><p id=\"target\">" +
                     platform::html::EscapeString(r.request_uri) + "</p></body></html>\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, certFile, keyFile;
    platform::flags::FlagSet flags("challenge-gate");
    flags.StringVar(&listen, "listen", "127.0.0.1:8099", "address to listen on");
    flags.StringVar(&certFile, "tls-cert", "", "PEM certificate: serve HTTPS");
    flags.StringVar(&keyFile, "tls-key", "", "PEM private key for --tls-cert");
    if (!flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &std::cerr)) return 2;

    brivel::waf::challengeManager& challenge = brivel::waf::GetChallengeManager();
    http::ServerOptions options;
    options.addr = listen;
    options.threads = 1;
    if (!certFile.empty()) options.tls = http::TLSFiles{certFile, keyFile, ""};
    options.handler = [&challenge](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (co_await challenge.HandleVerify(w, r)) co_return;
        if (challenge.HasClearance(r)) {
            co_await ProtectedPage(w, r);
        } else if (brivel::waf::challengeEligibleRequest(r)) {
            co_await challenge.ServeChallenge(w, r, "");
        } else {
            co_await http::Error(w, "403 Forbidden - Challenge required but this request cannot complete browser verification",
                                 403);
        }
    };
    http::Server server(std::move(options));
    const platform::Status served = server.ListenAndServe();
    std::cerr << "challenge-gate: " << (served ? "stopped" : served.error().message()) << "\n";
    return served ? 0 : 1;
}
