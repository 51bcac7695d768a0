// Verification posts carrying valid answers, answered by HandleVerify (form parsing, token check,
// spent-set mark, proof check, clearance cookie, redirect), against a spent set that already
// holds the given number of live entries: what a burst of solved challenges costs per post.
// Tokens are issued and solved outside the timed part. Single-threaded.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/fake_writer.h"
#include "platform/url.h"
#include "waf/challenge/challenge.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using brivel::waf::challengeManager;
using brivel::waf::RequestFacts;

constexpr std::string_view kUA = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

http::Request ClientRequest(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.request_uri = r.path;
    r.remote_addr = "198.51.100.23:51234";
    r.header.Add("User-Agent", kUA);
    r.header.Add("Accept", "text/html,application/xhtml+xml");
    r.body = std::make_shared<http::EmptyBody>();
    return r;
}

// Form bodies with a fresh token and its answer each.
std::vector<std::string> SolvedPosts(const challengeManager& m, size_t n) {
    const http::Request page = ClientRequest("GET", "/peers");
    std::vector<std::string> bodies;
    bodies.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto issued = m.issueChallengeTokenWithDifficulty(page, RequestFacts::Of(page), 1);
        std::string nonce;
        for (int k = 0; nonce.empty(); ++k) {
            if (brivel::waf::digestString(issued->claims.salt + std::to_string(k)).starts_with('0')) nonce = std::to_string(k);
        }
        platform::url::Values form;
        form.Set("token", issued->token);
        form.Set("nonce", nonce);
        bodies.push_back(form.Encode());
    }
    return bodies;
}

void BM_VerifyValidPost(benchmark::State& state) {
    challengeManager m(std::string(32, 's'), 1);
    const int64_t later = std::chrono::floor<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    for (int64_t i = 0; i < state.range(0); ++i) m.markChallengeSpent("preloaded-" + std::to_string(i), later);

    constexpr size_t kBatch = 4096;
    std::vector<std::string> bodies;
    size_t next = 0;
    asio::io_context io;
    for (auto _ : state) {
        if (next == bodies.size()) {
            state.PauseTiming();
            bodies = SolvedPosts(m, kBatch);
            next = 0;
            state.ResumeTiming();
        }
        http::Request post = ClientRequest("POST", std::string(brivel::waf::kChallengeVerifyPath));
        post.header.Set("Content-Type", "application/x-www-form-urlencoded");
        post.body = testsupport::StringBody(std::move(bodies[next++]));
        testsupport::FakeWriter w;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await m.HandleVerify(w, post, RequestFacts::Of(post)); }, asio::detached);
        io.restart();
        io.run();
        if (w.wire_status != 303) {
            std::fprintf(stderr, "verification answered %d: %s\n", w.wire_status, w.body.c_str());
            std::abort();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["spent_at_end"] = static_cast<double>(m.spentCount());
}
// A fixed number of posts, so that the set preloaded once grows by the same amount in every run.
BENCHMARK(BM_VerifyValidPost)->Arg(0)->Arg(100000)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
