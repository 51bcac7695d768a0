// Inspect of typical and hostile requests, through the indexed evaluation the service runs
// and through the rule-by-rule evaluation it replaces, in the same run. Single-threaded.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/unit/waf/engine/request_corpus.h"
#include "waf/engine/engine.h"
#include "waf/engine/offline.h"

namespace {

using brivel::waf::Engine;
using brivel::waf::OfflineRequest;

// Built on the first call and then shared by every benchmark, so both evaluation paths run over
// the same rule list and construction happens once.
Engine& BenchEngine() {
    static Engine engine(std::make_shared<const brivel::waf::RuleList>(brivel::waf::BaselineRules()), nullptr);
    return engine;
}

// Stops the whole program on a malformed line, so no figure is ever reported for a request that
// failed to parse. The move is needed because *req is an lvalue and would otherwise be copied into
// the return value.
OfflineRequest Parse(const std::string& line) {
    auto req = brivel::waf::parseOfflineRequest(line);
    if (!req) {
        std::fprintf(stderr, "bad request line: %s\n", req.error().message().c_str());
        std::abort();
    }
    return std::move(*req);
}

std::string ConsoleGET() {
    return R"({"method":"GET","target":"/v1/projects?page=2&sort=name","remote_addr":"127.0.0.1:51234","headers":[)"
           R"(["Host","mesh.example.com"],)"
           R"(["User-Agent","Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"],)"
           R"(["Accept","application/json, text/plain, */*"],["Accept-Language","en-US,en;q=0.5"],)"
           R"(["Accept-Encoding","gzip, deflate, br"],["Referer","https://mesh.example.com/console/projects"],)"
           R"(["Connection","keep-alive"],["Cookie","brivel_session=3f9a1c2b7d; theme=dark"],)"
           R"(["Sec-Fetch-Dest","empty"],["Sec-Fetch-Mode","cors"],["Sec-Fetch-Site","same-origin"],)"
           R"(["X-Forwarded-For","198.51.100.23"],["X-Request-Id","b6f0c1d2e3"]]})";
}

std::string JSONPost() {
    std::string body = R"({"name":"edge-gateway-01","description":"Primary ingress gateway for the eu-west region",)"
                       R"("tags":["prod","eu-west","ingress"],"settings":{"mtu":1420,"keepalive":25,"dns":["10.0.0.53"],)"
                       R"("routes":[)";
    for (int i = 0; body.size() < 900; ++i) {
        if (i > 0) body += ",";
        body += R"({"cidr":"10.)" + std::to_string(i) + R"(.0.0/16","via":"relay-)" + std::to_string(i) + R"("})";
    }
    body += R"(]},"password":"s3cret-value","enabled":true})";
    std::string line = R"({"method":"POST","target":"/v1/nodes","remote_addr":"127.0.0.1:51234","headers":[)"
                       R"(["User-Agent","Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"],)"
                       R"(["Accept","application/json"],["Content-Type","application/json"],["Origin","https://mesh.example.com"]],"body":)";
    // The body is JSON inside a JSON line, so it has to go in as an escaped string. The text
    // before it stops right after the colon, which leaves the quotes to this call.
    platform::json::AppendString(line, body);
    return line + "}";
}

std::string MultipartUpload() {
    std::string file;
    uint32_t x = 12345;
    while (file.size() < 64 * 1024) {
        // A linear congruential step whose unsigned product wraps modulo 2^32. The fixed start
        // value gives the same file in every run, and the letter comes from the upper bits because
        // the low bits of such a generator repeat quickly.
        x = x * 1103515245 + 12345;
        file += static_cast<char>('a' + (x >> 16) % 26);
        // The size includes the line breaks already added: the first break comes after 80 letters
        // and makes the size 82, so the next comes at 160, after 78 more letters.
        if (file.size() % 80 == 0) file += "\r\n";
    }
    const std::string body = "--BOUNDARYxyz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nquarterly report\r\n"
                             "--BOUNDARYxyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n" + file + "\r\n--BOUNDARYxyz--\r\n";
    std::string line = R"({"method":"POST","target":"/v1/uploads","remote_addr":"127.0.0.1:51234","headers":[)"
                       R"(["Content-Type","multipart/form-data; boundary=BOUNDARYxyz"]],"body":)";
    platform::json::AppendString(line, body);
    return line + "}";
}

std::vector<OfflineRequest> AttackMix() {
    brivel::waf::corpus::Generator gen(7);
    std::vector<OfflineRequest> out;
    for (int i = 0; i < 256; ++i) out.push_back(Parse(gen.Next()));
    return out;
}

// Both variants share this loop and differ only in the engine call picked by the template
// argument, so their times can be compared directly.
template <bool Indexed>
void Run(benchmark::State& state, const std::vector<OfflineRequest>& requests) {
    Engine& engine = BenchEngine();
    size_t i = 0;
    size_t matched = 0;
    for (auto _ : state) {
        // Cycles through the set: with 256 requests, iteration 256 returns to index 0. The set
        // must not be empty, since the remainder would then divide by zero.
        const OfflineRequest& req = requests[i++ % requests.size()];
        const std::string_view body = brivel::waf::capturedBodyOf(req, 1 << 20);
        const brivel::waf::MatchResult r =
            Indexed ? engine.InspectCaptured(req.request, body) : engine.InspectRuleByRule(req.request, body);
        matched += r.Matched;
        benchmark::DoNotOptimize(r);
    }
    // A share of iterations, not of distinct requests. For the 256-request mix it can shift
    // slightly when the iteration count is not a multiple of 256.
    state.counters["matched_ratio"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}

void Register(const char* name, std::vector<OfflineRequest> requests) {
    // The benchmarks run long after this function has returned, so each lambda holds a share of
    // the requests. A reference to the parameter would dangle, and sharing spares a second copy of
    // the set.
    auto shared = std::make_shared<std::vector<OfflineRequest>>(std::move(requests));
    benchmark::RegisterBenchmark((std::string(name) + "/indexed").c_str(),
                                 [shared](benchmark::State& s) { Run<true>(s, *shared); });
    benchmark::RegisterBenchmark((std::string(name) + "/rule_by_rule").c_str(),
                                 [shared](benchmark::State& s) { Run<false>(s, *shared); });
}

}  // namespace

// Registration happens at run time here, so it must be finished before RunSpecifiedBenchmarks. All
// requests are built and parsed up front, outside any timing, even those a command-line filter
// then leaves out.
int main(int argc, char** argv) {
    std::vector<OfflineRequest> get;
    get.push_back(Parse(ConsoleGET()));
    Register("Inspect_ConsoleGET", std::move(get));
    std::vector<OfflineRequest> json;
    json.push_back(Parse(JSONPost()));
    Register("Inspect_JSONPost1KiB", std::move(json));
    std::vector<OfflineRequest> multipart;
    multipart.push_back(Parse(MultipartUpload()));
    Register("Inspect_Multipart64KiB", std::move(multipart));
    Register("Inspect_AttackMix", AttackMix());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
